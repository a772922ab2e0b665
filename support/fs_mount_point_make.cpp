#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "quor_fs.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

// Removes a link or another user's empty directory at the name; anything else stays for the
// mkdir to accept or refuse.
void RemovePlanted(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return;
    if (S_ISLNK(st.st_mode) && unlink(szPath) == 0)
        syslog(LOG_ERR, "%s:%d mount point [%s] was a symbolic link: removed", VLIBC_MODULE, __LINE__, szPath);
    else if (S_ISDIR(st.st_mode) && st.st_uid != geteuid() && rmdir(szPath) == 0)
        syslog(LOG_ERR, "%s:%d mount point [%s] belonged to user %u: removed", VLIBC_MODULE, __LINE__, szPath,
               static_cast<unsigned>(st.st_uid));
}

} // namespace

extern "C" int QUORFSMountPointMake(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    RemovePlanted(szPath);
    if (VLIBCProcExeclQuiet("/bin/mkdir", "-p", "--", szPath, nullptr) != 0)
        return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        syslog(LOG_ERR, "%s:%d mount point [%s] is no directory of this user's own", VLIBC_MODULE, __LINE__, szPath);
        errno = EPERM;
        return -1;
    }
    return 0;
}
