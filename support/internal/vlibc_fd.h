/* Owner of a file descriptor, so that every way out of a function closes it. */
#ifndef VLIBC_FD_H
#define VLIBC_FD_H

#include <unistd.h>

struct VLIBCFd {
    int fd;
    explicit VLIBCFd(int fdOpened) : fd(fdOpened) {}
    VLIBCFd(const VLIBCFd &) = delete;
    VLIBCFd &operator=(const VLIBCFd &) = delete;
    ~VLIBCFd()
    {
        if (fd >= 0)
            close(fd);
    }
};

#endif
