// Opening a name that someone else may have planted: a link is never followed, nothing but a
// regular file is opened and the open never waits, and a file written must have no other name.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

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
bool LinkMayBeFollowed(const std::string &dirPath, const struct stat &link)
{
    struct stat dir;
    if (stat(dirPath.c_str(), &dir) != 0)
        return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == dir.st_uid || link.st_uid == geteuid();
}

// As many links as the kernel follows on one path.
constexpr int kMaxLinkHops = 40;

// Puts the names of path in front of what is still to be walked, "" and "." left out.
void PushNames(std::deque<std::string> &pending, const std::string &path)
{
    std::vector<std::string> names;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// The target of the link at path; false with errno.
bool ReadLink(const std::string &path, std::string &target)
{
    char szTarget[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), szTarget, sizeof(szTarget));
    if (length < 0)
        return false;
    if (static_cast<size_t>(length) >= sizeof(szTarget))
        return Refuse(ENAMETOOLONG);
    target.assign(szTarget, static_cast<size_t>(length));
    return true;
}

// Walks szPath name by name as the kernel does and follows every link on it, those naming a
// directory on the way included, each one only if it passes the protected_symlinks rule in the
// directory where it lies. The path without links ("" standing for "/" while walking), or false
// with errno: EACCES for a link the rule refuses, ELOOP after too many links.
bool ResolveLinks(const char *szPath, std::string &resolved)
{
    resolved.clear();
    if (szPath[0] != '/') {
        VLIBCHeapPtr<char> pCwd(getcwd(nullptr, 0));
        if (!pCwd)
            return false;
        resolved = strcmp(pCwd.get(), "/") == 0 ? "" : pCwd.get();
    }
    std::deque<std::string> pending;
    PushNames(pending, szPath);
    for (int hops = 0; !pending.empty();) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            resolved.erase(std::min(resolved.rfind('/'), resolved.size()));
            continue;
        }
        const std::string next = resolved + "/" + name;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
            return false;
        if (!S_ISLNK(st.st_mode)) {
            if (!pending.empty() && !S_ISDIR(st.st_mode))
                return Refuse(ENOTDIR);
            resolved = next;
            continue;
        }
        std::string target;
        if (++hops > kMaxLinkHops)
            return Refuse(ELOOP);
        if (!LinkMayBeFollowed(resolved.empty() ? "/" : resolved, st))
            return Refuse(EACCES);
        if (!ReadLink(next, target))
            return false;
        if (target.rfind('/', 0) == 0)
            resolved.clear();
        PushNames(pending, target);
    }
    if (resolved.empty())
        resolved = "/";
    return true;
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
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (szPath[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // A link that leads nowhere reads as a missing file (ENOENT). A name ending in "/" asks for
    // a directory, which the open then refuses, as it would refuse the name itself.
    std::string resolved;
    if (!ResolveLinks(szPath, resolved))
        return -1;
    if (szPath[strlen(szPath) - 1] == '/')
        resolved += "/";
    return VLIBCFileOpenRegular(resolved.c_str(), O_RDONLY, 0, pStat);
}
