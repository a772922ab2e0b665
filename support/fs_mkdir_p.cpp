/*
 * Creates a directory path with its missing parents by walking a private copy of the path and
 * cutting it at each slash in turn, so that each prefix names one directory for MakeOneDirectory
 * to find or make. The caller's arguments become one MkdirOptions before the walk. While an
 * explicit mode is given, UmaskScope keeps the umask at 0 for the whole walk and puts it back on
 * return. The place where the walk stopped is given back as the same offset into the caller's
 * text.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor_fs.h"
#include "vlibc_heap.h"
#include "vlibc_internal.h"

namespace {

// Applies an explicit mode exactly: umask 0 for the length of the call.
class UmaskScope {
public:
    // umask returns the mask it replaces, so saved_ holds the caller's mask only when clear_ is
    // set.
    explicit UmaskScope(bool clear) : clear_(clear), saved_(clear ? umask(0) : 0) {}
    ~UmaskScope()
    {
        if (clear_)
            umask(saved_);
    }
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    bool clear_;
    mode_t saved_;
};

struct MkdirOptions {
    bool replaceNonDir;
    bool changeOwner;
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

bool IsDirectory(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory of the walk; 0, or -1 with errno and the error state set.
int MakeOneDirectory(const char *szPrefix, bool isLast, const MkdirOptions &options)
{
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory that is already there.
    if (stat(szPrefix, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        if (!options.replaceNonDir) {
            // A non-directory as the final component is reported as EEXIST, and one standing in a
            // parent's place as ENOTDIR.
            errno = isLast ? EEXIST : ENOTDIR;
            VLIBC_RECORD(isLast ? VLIBC_ERR_EXISTS_NOT_DIR : VLIBC_ERR_NOT_DIR);
            return -1;
        }
        unlink(szPrefix);
    }
    if (mkdir(szPrefix, options.mode) == 0) {
        if (options.changeOwner && chown(szPrefix, options.uid, options.gid) != 0) {
            // The directory stands; an owner that cannot be given is not a failure here.
        }
        return 0;
    }
    // Another process may make the same prefix between the stat and mkdir, so EEXIST on a
    // directory is treated as success.
    if (errno == EEXIST && IsDirectory(szPrefix)) // made meanwhile by another process
        return 0;
    VLIBC_RECORD(VLIBC_ERR_MKDIR);
    return -1;
}

} // namespace

extern "C" int QUORFSMkdirP(const char *szPath, char **pszFailedAt, int replaceNonDir, int uid, int gid, int mode)
{
    if (szPath == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szPath", 0);
        return -1;
    }
    if (*szPath == '\0') {
        VLIBC_LOG_BAD_ARGUMENT("0 != *szPath", 0);
        return -1;
    }
    VLIBCHeapPtr<char> pCopy(strdup(szPath));
    if (!pCopy) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const MkdirOptions options = {
        replaceNonDir != 0,
        uid != -1 || gid != -1,
        uid == -1 ? geteuid() : static_cast<uid_t>(uid),
        gid == -1 ? getegid() : static_cast<gid_t>(gid),
        mode == -1 ? static_cast<mode_t>(0777) : static_cast<mode_t>(mode),
    };
    UmaskScope umaskScope(mode != -1);

    char *szCopy = pCopy.get();
    // The leading slash is skipped as a component but kept in szCopy, so for "/a/b" the prefixes
    // are "/a" and then "/a/b".
    char *pComponent = szCopy + (*szCopy == '/' ? 1 : 0);
    char *pEnd = pComponent;
    int result = 0;
    while (*pComponent != '\0') {
        pEnd = pComponent + strcspn(pComponent, "/");
        // A single trailing slash also ends the walk: for "a/b/", at "b" pEnd[1] is '\0'.
        const bool isLast = *pEnd == '\0' || pEnd[1] == '\0';
        const char saved = *pEnd;
        *pEnd = '\0';
        result = MakeOneDirectory(szCopy, isLast, options);
        *pEnd = saved;
        if (result != 0 || isLast)
            break;
        pComponent = pEnd + 1;
    }
    // The copy and the caller's text have the same layout.
    if (pszFailedAt != nullptr)
        *pszFailedAt = const_cast<char *>(szPath) + (pEnd - szCopy);
    return result;
}
