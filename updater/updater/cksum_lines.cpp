// Lines of a checksum list picked by file name, for the lists that travel with the images
// (the System-Migration copy, the boot partition). Selected here rather than by grep, so that a
// name from the patch is never a pattern or a shell word, and "zImage" never takes "zImage.old".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "updater.h"
#include "vlibc.h"

namespace {

// The list comes from the patch: a FIFO planted there must not block the run.
UpdtStreamPtr OpenList(const char *szListPath)
{
    const int fd = VLIBCFileOpenRegular(szListPath, O_RDONLY, 0, nullptr);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr)
        close(fd);
    return UpdtStreamPtr(stream);
}

// The longest line a list holds, without its newline; the list comes from the patch, so a line
// is never read further than this, whatever the file's size.
constexpr size_t kMaxLineLength = 511;

enum class LineRead { Line, End, TooLong, Failed };

// The next line of list into line, its newline (when it has one) included.
LineRead ReadLine(FILE *list, std::string &line)
{
    line.clear();
    for (int c; (c = getc(list)) != EOF;) {
        line += static_cast<char>(c);
        if (c == '\n')
            return LineRead::Line;
        if (line.size() > kMaxLineLength)
            return LineRead::TooLong;
    }
    if (ferror(list))
        return LineRead::Failed;
    return line.empty() ? LineRead::End : LineRead::Line;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsField(char c) { return c == '\0' || c == '\n' || c == '\r' || IsBlank(c); }

// The third field of a list line (the file name), or an empty view when the line has none.
std::string_view NameField(const char *szLine)
{
    const char *p = szLine;
    for (int field = 0;; ++field) {
        while (IsBlank(*p))
            ++p;
        const char *pBegin = p;
        while (!EndsField(*p))
            ++p;
        if (p == pBegin || field == 2)
            return std::string_view(pBegin, static_cast<size_t>(p - pBegin));
    }
}

bool NameMatches(std::string_view name, const char *const *rgszNames, int nameCount)
{
    for (int i = 0; i < nameCount; ++i) {
        if (rgszNames[i] != nullptr && strlen(rgszNames[i]) == name.size() &&
            strncasecmp(rgszNames[i], name.data(), name.size()) == 0)
            return true;
    }
    return false;
}

// Every line taken ends with a newline, so that lines appended after it stay lines of their own.
bool WriteLine(int fd, const char *szLine, size_t length)
{
    if (VLIBCFileWriteAll(fd, szLine, length) != 0)
        return false;
    return (length > 0 && szLine[length - 1] == '\n') || VLIBCFileWriteAll(fd, "\n", 1) == 0;
}

} // namespace


int UPDTCksumLinesCreate(const char *szPath) { return VLIBCFileReplaceRegular(szPath, O_RDWR, 0644); }

int UPDTCksumLinesWrite(int fd, const char *szLine)
{
    return WriteLine(fd, szLine, strlen(szLine)) ? 0 : -1;
}

int UPDTCksumLinesAppend(int fd, const char *szListPath, const char *const *rgszNames, int nameCount)
{
    UpdtStreamPtr list = OpenList(szListPath);
    if (!list)
        return -1;
    std::string line;
    int taken = 0;
    for (LineRead read; (read = ReadLine(list.get(), line)) != LineRead::End;) {
        if (read == LineRead::TooLong) {
            syslog(LOG_ERR, "%s:%d [%s] holds a line longer than %zu characters: not read", VLIBC_MODULE, __LINE__,
                   szListPath, kMaxLineLength);
            errno = EOVERFLOW;
            return -1;
        }
        if (read == LineRead::Failed)
            return -1;
        if (!NameMatches(NameField(line.c_str()), rgszNames, nameCount))
            continue;
        if (!WriteLine(fd, line.data(), line.size()))
            return -1;
        ++taken;
    }
    return taken;
}

bool UPDTCopyData(int fromFd, int toFd, off_t length)
{
    char buffer[16 * 1024];
    for (off_t offset = 0; offset < length;) {
        const auto wanted = static_cast<size_t>(std::min<off_t>(length - offset, sizeof(buffer)));
        const ssize_t got = pread(fromFd, buffer, wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (VLIBCFileWriteAll(toFd, buffer, static_cast<size_t>(got)) != 0)
            return false;
        offset += got;
    }
    return true;
}

int UPDTCksumLinesInstall(int fd, const char *szTarget)
{
    const UpdtFdScope target(VLIBCFileOpenRegular(szTarget, O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr));
    struct stat st;
    if (target.Get() < 0 || fstat(fd, &st) != 0)
        return -1;
    return UPDTCopyData(fd, target.Get(), st.st_size) ? 0 : -1;
}
