#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "quor_fs.h"
#include "vlibc_file.h"
#include "vlibc_heap.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

constexpr mode_t kMountPointMode = 0755;

// The directories above the mount point, made as "mkdir -p" makes them when they are missing.
int MakeParents(const char *szPath)
{
    VLIBCHeapPtr<char> pCopy(strdup(szPath));
    if (!pCopy) {
        errno = ENOMEM;
        return -1;
    }
    const char *szParent = dirname(pCopy.get());
    struct stat st;
    if (stat(szParent, &st) == 0)
        return 0;
    return VLIBCProcExeclQuiet("/bin/mkdir", "-p", "--", szParent, nullptr) == 0 ? 0 : -1;
}

// szAside: where what stood there was moved, "" when it was removed.
void LogReplaced(const char *szPath, const struct stat &planted, const char *szAside)
{
    const std::string gone =
        szAside[0] == '\0' ? std::string("removed") : std::string("moved aside into [") + szAside + "]";
    if (S_ISLNK(planted.st_mode))
        syslog(LOG_ERR, "%s:%d mount point [%s] was a symbolic link: %s", VLIBC_MODULE, __LINE__, szPath,
               gone.c_str());
    else
        syslog(LOG_ERR, "%s:%d mount point [%s] was %s of user %u: %s", VLIBC_MODULE, __LINE__, szPath,
               S_ISDIR(planted.st_mode) ? "a directory" : "no directory", static_cast<unsigned>(planted.st_uid),
               gone.c_str());
}

} // namespace

extern "C" int QUORFSMountPointMake(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The caller's own directory stays: something may be mounted there already, and no one else
    // can take its name from it.
    struct stat st;
    const bool taken = lstat(szPath, &st) == 0;
    if (taken && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return 0;
    // What stands there is taken away first, so that the log can say where it went: what cannot be
    // emptied is only moved aside.
    char szAside[PATH_MAX] = "";
    if (MakeParents(szPath) != 0 || (taken && VLIBCFileRemovePlantedAside(szPath, szAside, sizeof(szAside)) != 0) ||
        VLIBCFileReplaceDirectory(szPath, kMountPointMode) != 0) {
        syslog(LOG_ERR, "%s:%d mount point [%s] cannot be made a directory of this user's own [%m]", VLIBC_MODULE,
               __LINE__, szPath);
        return -1;
    }
    if (taken)
        LogReplaced(szPath, st, szAside);
    return 0;
}
