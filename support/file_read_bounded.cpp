/*
 * Fills pBuf from fd until cbBuf bytes are in or the file ends, retrying any read a signal
 * interrupts.
 */
#include <errno.h>
#include <unistd.h>

#include "vlibc_file.h"

extern "C" ssize_t VLIBCFileReadBounded(int fd, void *pBuf, size_t cbBuf)
{
    if (fd < 0 || (pBuf == nullptr && cbBuf != 0)) {
        errno = EINVAL;
        return -1;
    }
    auto *p = static_cast<unsigned char *>(pBuf);
    size_t got = 0;
    while (got < cbBuf) {
        const ssize_t length = read(fd, p + got, cbBuf - got);
        if (length < 0 && errno == EINTR)
            continue;
        // A failed read returns -1, even after some bytes were already read.
        if (length < 0)
            return -1;
        if (length == 0)
            break;
        got += static_cast<size_t>(length);
    }
    return static_cast<ssize_t>(got);
}
