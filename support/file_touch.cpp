#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc_file.h"
#include "vlibc_internal.h"

extern "C" int VLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileIsRegular(szPath))
        return 0;
    // Markers live at fixed names in shared directories: whatever else holds the name there (a
    // link, a FIFO) is refused, never written through or waited on.
    int fd = VLIBCFileOpenRegular(szPath, O_WRONLY | O_CREAT, 0666, nullptr);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", VLIBC_MODULE, __LINE__, szPath);
        return -1;
    }
    close(fd);
    return 0;
}
