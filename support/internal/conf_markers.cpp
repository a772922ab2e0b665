#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "conf_markers.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {

bool MadeByRoot(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

} // namespace

int ConfMarkerPresent(const char *szMarker, int regularOnly)
{
    struct stat st;
    if (lstat(szMarker, &st) != 0)
        return 0;
    if (!MadeByRoot(st)) {
        syslog(LOG_ERR, "%s:%d marker [%s] belongs to user %u, not root: ignored", VLIBC_MODULE, __LINE__, szMarker,
               static_cast<unsigned>(st.st_uid));
        return 0;
    }
    // Root's link: what it names decides, as for any marker of root's.
    if (S_ISLNK(st.st_mode) && stat(szMarker, &st) != 0)
        return 0;
    return !regularOnly || S_ISREG(st.st_mode) ? 1 : 0;
}

int ConfMarkerMake(const char *szMarker)
{
    struct stat st;
    if (lstat(szMarker, &st) != 0 || MadeByRoot(st))
        return VLIBCFileTouch(szMarker);
    const int fd = VLIBCFileReplaceRegular(szMarker, O_WRONLY, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    syslog(LOG_ERR, "%s:%d marker [%s] of user %u replaced by root's", VLIBC_MODULE, __LINE__, szMarker,
           static_cast<unsigned>(st.st_uid));
    return 0;
}
