/* Owners of descriptors, streams, directories, pipe children and the mount table, so that every
 * way out of a function closes them. One set for the whole library. */
#ifndef VLIBC_FD_H
#define VLIBC_FD_H

#include <dirent.h>
#include <mntent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "vlibc_proc.h"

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

// A stream from fopen or fdopen.
struct VLIBCStreamCloser {
    void operator()(FILE *p) const noexcept { fclose(p); }
};
using VLIBCStreamPtr = std::unique_ptr<FILE, VLIBCStreamCloser>;

// A stream from VLIBCProcPopen: closing it also waits for the child.
struct VLIBCPipeCloser {
    void operator()(FILE *p) const noexcept { VLIBCProcPclose(p); }
};
using VLIBCPipePtr = std::unique_ptr<FILE, VLIBCPipeCloser>;

struct VLIBCDirCloser {
    void operator()(DIR *p) const noexcept { closedir(p); }
};
using VLIBCDirPtr = std::unique_ptr<DIR, VLIBCDirCloser>;

// A table from setmntent.
struct VLIBCMountTableCloser {
    void operator()(FILE *p) const noexcept { endmntent(p); }
};
using VLIBCMountTablePtr = std::unique_ptr<FILE, VLIBCMountTableCloser>;

#endif
