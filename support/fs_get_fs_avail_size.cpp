/*
 * Reports how many bytes of szPath's file system an unprivileged caller may still use, or 0 on a
 * null path or statfs failure.
 */
#include <stdint.h>
#include <sys/statfs.h>

#include "quor_fs.h"
#include "vlibc_internal.h"

extern "C" uint64_t QUORFSGetFSAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", VLIBC_MODULE, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
