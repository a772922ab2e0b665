// Claiming a name in a directory that others may write: whatever stands there goes (a link
// itself, a directory with everything in it, nothing followed), and a file or directory made
// exclusively by the caller takes its place in one rename, so that nobody can slip in between.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_heap.h"
#include "vlibc_internal.h"

namespace {

// How often a name that another process keeps taking is claimed before the call gives up.
constexpr int kClaimAttempts = 16;
// How deep a planted directory is emptied; a deeper one is moved out of the way whole.
constexpr int kRemoveDepth = 32;
constexpr const char *kTempSuffix = ".XXXXXX";

// How many entries one removal takes away at most (all the folders moved aside share one such
// count at the end): a tree made too large to remove in a moment holds up neither a claim nor
// the program's end.
constexpr long kRemoveEntries = 4096;

// One removal of planted things: the file system it keeps to, how many entries it may still
// take away, and why it first failed (errno; 0 while nothing has; EFBIG: no entry left to take).
struct Removal {
    dev_t device = 0;
    long entriesLeft = kRemoveEntries;
    int err = 0;
};

int Failed(Removal &removal, int err)
{
    if (removal.err == 0)
        removal.err = err;
    errno = err;
    return -1;
}

// A planted directory is made the caller's, for the caller alone, before it is emptied: a
// descriptor of it that its owner keeps open can then no longer fill it again as fast as it is
// emptied.
void TakeFromOwner(int fd)
{
    if (fchown(fd, geteuid(), getegid()) == 0)
        fchmod(fd, S_IRWXU);
}

// Removes the entry name of dirFd, a directory with all it holds; never follows a link and never
// goes into another file system (a mount). Errors inside are passed over, the first noted in
// removal: what stays makes the last rmdir fail, and that is the answer.
int RemoveEntry(int dirFd, const char *szName, Removal &removal, int depth)
{
    if (removal.entriesLeft <= 0)
        return Failed(removal, EFBIG);
    --removal.entriesLeft;
    if (unlinkat(dirFd, szName, 0) == 0 || errno == ENOENT)
        return 0;
    const int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM)
        return Failed(removal, unlinkErr);
    if (unlinkat(dirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return 0;
    // No directory after all: why the file would not go is the answer.
    if (errno == ENOTDIR)
        return Failed(removal, unlinkErr);
    if ((errno != ENOTEMPTY && errno != EEXIST) || depth >= kRemoveDepth)
        return Failed(removal, errno);
    const int fd = openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Failed(removal, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != removal.device) {
        close(fd);
        return Failed(removal, EBUSY);
    }
    TakeFromOwner(fd);
    VLIBCDirPtr dir(fdopendir(fd));
    if (!dir) {
        const int err = errno;
        close(fd);
        return Failed(removal, err);
    }
    while (const struct dirent *pEntry = readdir(dir.get())) {
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
            continue;
        if (RemoveEntry(dirfd(dir.get()), pEntry->d_name, removal, depth + 1) != 0 && errno == EFBIG)
            break;
    }
    dir.reset();
    return unlinkat(dirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : Failed(removal, errno);
}

// The first directory in dirFd (not a link, on device), open, with its name; -1 when there is none.
int OpenFirstSubdirectory(int dirFd, dev_t device, std::string &name)
{
    const int fd = dup(dirFd);
    if (fd < 0)
        return -1;
    VLIBCDirPtr dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return -1;
    }
    rewinddir(dir.get());
    while (const struct dirent *pEntry = readdir(dir.get())) {
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0)
            continue;
        const int sub = openat(dirFd, pEntry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (sub >= 0 && fstat(sub, &st) == 0 && st.st_dev == device) {
            name = pEntry->d_name;
            return sub;
        }
        if (sub >= 0)
            close(sub);
    }
    return -1;
}

// Moves a directory that lies as deep below folderFd as one removal reaches up into the folder
// itself (as "liftedN"), so that the next removal reaches what it holds: false when nothing is
// that deep.
bool LiftDeepPart(int folderFd, dev_t device, int serial)
{
    VLIBCFd parent(dup(folderFd));
    std::string name;
    VLIBCFd child(OpenFirstSubdirectory(parent.fd, device, name));
    for (int depth = 1; child.fd >= 0 && depth < kRemoveDepth; ++depth) {
        std::string deeper;
        const int next = OpenFirstSubdirectory(child.fd, device, deeper);
        if (next < 0)
            return false;
        close(parent.fd);
        parent.fd = child.fd;
        child.fd = next;
        name = deeper;
    }
    const std::string lifted = "lifted" + std::to_string(serial);
    return child.fd >= 0 && renameat(parent.fd, name.c_str(), folderFd, lifted.c_str()) == 0;
}

// Removes a folder of the caller's own (a fresh name that no one else can enter) with all it
// holds, however deep that goes, within what removal may still take away: 0, or -1 with the
// reason in removal.
int RemoveOwnFolder(const std::string &folder, Removal &removal)
{
    constexpr int kMaxLifts = 256;
    const VLIBCFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        removal.err = errno;
        return -1;
    }
    removal.device = st.st_dev;
    for (int lift = 0; lift < kMaxLifts; ++lift) {
        removal.err = 0;
        if (RemoveEntry(AT_FDCWD, folder.c_str(), removal, 0) == 0)
            return 0;
        if ((errno != ENOTEMPTY && errno != EEXIST) || removal.entriesLeft <= 0)
            return -1;
        if (!LiftDeepPart(fd.fd, st.st_dev, lift))
            return -1;
    }
    return Failed(removal, ENOTEMPTY);
}

// Why a folder stayed, for the log.
std::string RemovalFault(const Removal &removal)
{
    if (removal.err == EFBIG)
        return "it holds more than the " + std::to_string(kRemoveEntries) + " entries one removal takes away";
    return std::string("[") + strerror(removal.err) + "]";
}

// The folders this process moved planted things aside into. Nothing in them is the program's,
// so they go when the process ends, when no claim of it can need them any more. A forked child
// that ends leaves its parent's alone.
class AsideFolders {
public:
    void Add(const std::string &folder)
    {
        if (owner_ != getpid()) {
            owner_ = getpid();
            folders_.clear();
        }
        folders_.push_back(folder);
    }
    AsideFolders() = default;
    AsideFolders(const AsideFolders &) = delete;
    AsideFolders &operator=(const AsideFolders &) = delete;
    ~AsideFolders()
    {
        if (owner_ != getpid())
            return;
        Removal removal;
        for (const std::string &folder : folders_) {
            if (RemoveOwnFolder(folder, removal) != 0)
                syslog(LOG_ERR, "%s:%d [%s] cannot be removed: %s", VLIBC_MODULE, __LINE__, folder.c_str(),
                       RemovalFault(removal).c_str());
        }
    }

private:
    pid_t owner_ = 0;
    std::vector<std::string> folders_;
};

AsideFolders gAsideFolders;

// The directory that holds szPath, open, and the name within it.
struct Place {
    VLIBCFd dir{-1};
    std::string name;
};

bool OpenPlace(const char *szPath, Place &place)
{
    VLIBCHeapPtr<char> pDir(strdup(szPath));
    VLIBCHeapPtr<char> pBase(strdup(szPath));
    if (!pDir || !pBase) {
        errno = ENOMEM;
        return false;
    }
    place.name = basename(pBase.get());
    place.dir.fd = open(dirname(pDir.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return place.dir.fd >= 0;
}

// Takes away what stands at szPath. What cannot be emptied (too deep, or filled again as fast as
// it is emptied) is moved whole into a fresh directory of the caller's own beside it, where its
// owner can no longer reach it by name; pAside, when given, receives that directory ("" when
// nothing was moved).
int RemoveAt(const char *szPath, std::string *pAside = nullptr)
{
    if (pAside != nullptr)
        pAside->clear();
    Place place;
    if (!OpenPlace(szPath, place))
        return -1;
    // The directory's own file system: a mount met below it is never entered.
    struct stat st;
    if (fstat(place.dir.fd, &st) != 0)
        return -1;
    Removal removal{st.st_dev};
    if (RemoveEntry(place.dir.fd, place.name.c_str(), removal, 0) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    std::string aside = std::string(szPath) + kTempSuffix;
    if (mkdtemp(aside.data()) == nullptr)
        return -1;
    const std::string target = aside + "/planted";
    if (rename(szPath, target.c_str()) != 0) {
        rmdir(aside.c_str());
        return errno == ENOENT ? 0 : -1;
    }
    syslog(LOG_ERR, "%s:%d [%s] cannot be emptied: moved aside into [%s]", VLIBC_MODULE, __LINE__, szPath,
           aside.c_str());
    gAsideFolders.Add(aside);
    if (pAside != nullptr)
        *pAside = aside;
    return 0;
}

// A fresh file or directory of the caller's own beside szPath, of exactly mode (no umask: the
// name's readers rely on it), made exclusively (mkostemp, mkdtemp): its descriptor, with its
// temporary name in temp.
int MakeFresh(const char *szPath, bool directory, int flags, mode_t mode, std::string &temp)
{
    temp = std::string(szPath) + kTempSuffix;
    int fd;
    if (directory) {
        if (mkdtemp(temp.data()) == nullptr)
            return -1;
        fd = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // Open for reading too, whatever the caller asked: what it wrote, it reads back here.
        fd = mkostemp(temp.data(), (flags & O_APPEND) | O_CLOEXEC);
    }
    if (fd < 0) {
        if (directory)
            rmdir(temp.c_str());
        return -1;
    }
    // A file system without modes (FAT) keeps the temporary's own: the owner's alone.
    if (fchmod(fd, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
        const int err = errno;
        close(fd);
        directory ? rmdir(temp.c_str()) : unlink(temp.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// rename(2) refused because of what stands at the name: another kind, or a directory that holds
// something.
bool StandsInTheWay(int err) { return err == EISDIR || err == ENOTDIR || err == ENOTEMPTY || err == EEXIST; }

// A regular file comes with content when it is to hold it from the moment it takes the name.
int Claim(const char *szPath, bool directory, int flags, mode_t mode, std::string_view content = {})
{
    std::string temp;
    VLIBCFd fresh(MakeFresh(szPath, directory, flags, mode, temp));
    if (fresh.fd < 0)
        return -1;
    if (VLIBCFileWriteAll(fresh.fd, content.data(), content.size()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    int err = EBUSY; // what is left when others keep taking the name
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (rename(temp.c_str(), szPath) == 0) {
            const int fd = fresh.fd;
            fresh.fd = -1;
            return fd;
        }
        if (!StandsInTheWay(errno) || RemoveAt(szPath) != 0) {
            err = StandsInTheWay(errno) ? EBUSY : errno;
            break;
        }
    }
    directory ? rmdir(temp.c_str()) : unlink(temp.c_str());
    syslog(LOG_ERR, "%s:%d [%s] cannot be claimed as the program's own: refused [%s]", VLIBC_MODULE, __LINE__,
           szPath, strerror(err));
    errno = err;
    return -1;
}

bool ValidReplaceFlags(int flags)
{
    const int access = flags & O_ACCMODE;
    return (access == O_WRONLY || access == O_RDWR) && (flags & ~(O_ACCMODE | O_APPEND)) == 0;
}

} // namespace

extern "C" int VLIBCFileReplaceRegular(const char *szPath, int flags, mode_t mode)
{
    if (szPath == nullptr || !ValidReplaceFlags(flags) || (mode & ~07777) != 0) {
        errno = EINVAL;
        return -1;
    }
    return Claim(szPath, false, flags, mode);
}

extern "C" int VLIBCFileReplaceRegularWith(const char *szPath, const char *szText, size_t cbText, mode_t mode)
{
    if (szPath == nullptr || (szText == nullptr && cbText != 0) || (mode & ~07777) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = Claim(szPath, false, O_WRONLY, mode, std::string_view(szText != nullptr ? szText : "", cbText));
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

extern "C" int VLIBCFileReplaceDirectory(const char *szPath, mode_t mode)
{
    if (szPath == nullptr || (mode & ~07777) != 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = Claim(szPath, true, 0, mode);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

extern "C" int VLIBCFileRemovePlanted(const char *szPath) { return VLIBCFileRemovePlantedAside(szPath, nullptr, 0); }

extern "C" int VLIBCFileRemovePlantedAside(const char *szPath, char *szAside, size_t cbAside)
{
    if (szPath == nullptr || (szAside == nullptr && cbAside != 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string aside;
    if (RemoveAt(szPath, &aside) != 0)
        return -1;
    if (cbAside != 0)
        snprintf(szAside, cbAside, "%s", aside.c_str());
    return 0;
}
