// Unmounting all that is stacked at a mount point, a busy mount tried again: what the program
// mounted must not be left behind.
#include <errno.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include "quor_fs.h"
#include "vlibc_internal.h"

namespace {

// A mount kept busy for a moment (a child that has not yet let go of it) is tried again.
constexpr int kBusyAttempts = 3;
constexpr unsigned kBusyPauseSeconds = 1;
// Mounts stacked at one place that are taken away before the call gives up.
constexpr int kMaxStacked = 16;

// 0 unmounted, 1 nothing mounted there, -1 a mount stays.
int UnmountTop(const char *szMountPoint)
{
    for (int attempt = 1;; ++attempt) {
        if (umount2(szMountPoint, UMOUNT_NOFOLLOW) == 0)
            return 0;
        if (errno == EINVAL || errno == ENOENT)
            return 1;
        if (errno != EBUSY || attempt == kBusyAttempts)
            break;
        syslog(LOG_ERR, "%s:%d [%s] is busy: unmount tried again", VLIBC_MODULE, __LINE__, szMountPoint);
        sleep(kBusyPauseSeconds);
    }
    const int err = errno;
    syslog(LOG_ERR, "%s:%d [%s] cannot be unmounted [%m]", VLIBC_MODULE, __LINE__, szMountPoint);
    errno = err;
    return -1;
}

} // namespace

extern "C" int QUORFSUnmountAll(const char *szMountPoint)
{
    if (szMountPoint == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int count = 0;
    for (; count < kMaxStacked; ++count) {
        const int result = UnmountTop(szMountPoint);
        if (result < 0)
            return -1;
        if (result > 0)
            return count;
    }
    syslog(LOG_ERR, "%s:%d [%s] keeps being mounted again", VLIBC_MODULE, __LINE__, szMountPoint);
    errno = EBUSY;
    return -1;
}
