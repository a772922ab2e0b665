// Opening a name that someone else may have planted: a link is never followed, nothing but a
// regular file is opened and the open never waits, and a file written must have no other name.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_heap.h"

namespace {

constexpr int kAcceptedFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND;
// Every open of the rule: no link followed, no wait for a FIFO's peer, no controlling terminal.
constexpr int kRuleFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool ForWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// The errno with which the rule refuses a file of this status, or 0 when it passes.
int Refusal(const struct stat &st, bool writing)
{
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EPERM;
    if (writing && st.st_nlink != 1)
        return EMLINK;
    return 0;
}

bool Refuse(int err)
{
    errno = err;
    return false;
}

// The name as it stands: false (errno) when it holds something the rule refuses, or nothing and
// the caller does not create. A FIFO or device is refused here, before any open could wait for
// a peer or act on the device.
bool NamePasses(const char *szPath, int flags, bool &absent)
{
    struct stat st;
    absent = lstat(szPath, &st) != 0;
    if (absent)
        return errno == ENOENT && (flags & O_CREAT) != 0;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return Refuse(EEXIST);
    const int err = Refusal(st, ForWriting(flags));
    return err == 0 || Refuse(err);
}

// The file opened, checked again: the name may have changed hands since it was looked at. Its
// O_NONBLOCK only guarded the open; reads and writes wait as usual.
bool OpenedPasses(int fd, int flags, struct stat &st)
{
    if (fstat(fd, &st) != 0)
        return false;
    const int err = Refusal(st, ForWriting(flags));
    if (err != 0)
        return Refuse(err);
    const int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// The kernel's protected_symlinks rule: a link in a sticky directory that everyone may write is
// followed only when it belongs to that directory's owner or to the caller.
bool LinkMayBeFollowed(const char *szPath, const struct stat &link)
{
    VLIBCHeapPtr<char> pCopy(strdup(szPath));
    struct stat dir;
    if (!pCopy || stat(dirname(pCopy.get()), &dir) != 0)
        return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == dir.st_uid || link.st_uid == geteuid();
}

} // namespace

extern "C" int VLIBCFileOpenRegular(const char *szPath, int flags, mode_t mode, struct stat *pStat)
{
    if (szPath == nullptr || (flags & ~kAcceptedFlags) != 0) {
        errno = EINVAL;
        return -1;
    }
    bool absent = false;
    if (!NamePasses(szPath, flags, absent))
        return -1;
    const int openFlags = (flags & (O_ACCMODE | O_APPEND)) | kRuleFlags | (absent ? O_CREAT | O_EXCL : 0);
    VLIBCFd file(open(szPath, openFlags, mode));
    struct stat st;
    if (file.fd < 0 || !OpenedPasses(file.fd, flags, st))
        return -1;
    if ((flags & O_TRUNC) != 0 && st.st_size != 0) {
        if (ftruncate(file.fd, 0) != 0)
            return -1;
        st.st_size = 0;
    }
    if (pStat != nullptr)
        *pStat = st;
    const int fd = file.fd;
    file.fd = -1;
    return fd;
}

extern "C" int VLIBCFileOpenRegularFollow(const char *szPath, struct stat *pStat)
{
    const int fd = VLIBCFileOpenRegular(szPath, O_RDONLY, 0, pStat);
    struct stat link;
    if (fd >= 0 || errno != ELOOP || lstat(szPath, &link) != 0 || !S_ISLNK(link.st_mode))
        return fd;
    if (!LinkMayBeFollowed(szPath, link)) {
        errno = EACCES;
        return -1;
    }
    // A link that leads nowhere reads as a missing file (ENOENT).
    VLIBCHeapPtr<char> pTarget(realpath(szPath, nullptr));
    return pTarget ? VLIBCFileOpenRegular(pTarget.get(), O_RDONLY, 0, pStat) : -1;
}
