#include <errno.h>
#include <unistd.h>

#include "vlibc_file.h"

extern "C" int VLIBCFileWriteAll(int fd, const void *pData, size_t cbData)
{
    if (fd < 0 || (pData == nullptr && cbData != 0)) {
        errno = EINVAL;
        return -1;
    }
    const auto *p = static_cast<const unsigned char *>(pData);
    while (cbData > 0) {
        const ssize_t written = write(fd, p, cbData);
        if (written < 0 && errno == EINTR)
            continue;
        // A write that stores nothing on a file means there is no room left for more.
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return -1;
        p += written;
        cbData -= static_cast<size_t>(written);
    }
    return 0;
}
