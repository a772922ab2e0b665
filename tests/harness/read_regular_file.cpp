#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {
namespace {

// What a file of this mode is, in the words of a report: "a FIFO", "a directory", ...
std::string KindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "a file of unknown type";
    }
}

// Reads an open regular file to its end; false on a read error.
bool ReadAll(int fd, std::string &content)
{
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof(buffer));
        if (length == 0)
            return true;
        if (length < 0 && errno != EINTR)
            return false;
        if (length > 0)
            content.append(buffer, static_cast<size_t>(length));
    }
}

} // namespace

bool ReadRegularFile(const std::string &hostPath, std::string &content, std::string *pWhatElse)
{
    std::string whatElse;
    struct stat st;
    // Looked at before it is opened: opening a FIFO or a device can wait, or act on a device.
    if (lstat(hostPath.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            whatElse = std::string("a file that cannot be looked at (") + strerror(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        whatElse = KindOf(st.st_mode);
    } else {
        // Non-blocking and not through a link, in case another file took its place meanwhile.
        const int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP)
            whatElse = KindOf(S_IFLNK);
        else if (fd < 0 || fstat(fd, &st) != 0)
            whatElse = std::string("a file that cannot be opened (") + strerror(errno) + ")";
        else if (!S_ISREG(st.st_mode))
            whatElse = KindOf(st.st_mode);
        else if (!ReadAll(fd, content))
            whatElse = std::string("a file that cannot be read (") + strerror(errno) + ")";
        if (fd >= 0)
            close(fd);
        if (whatElse.empty())
            return true;
    }
    if (pWhatElse != nullptr)
        *pWhatElse = whatElse;
    return false;
}

} // namespace sandbox
