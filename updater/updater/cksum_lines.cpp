// Lines of a checksum list picked by file name, for the lists that travel with the images
// (the System-Migration copy, the boot partition). Selected here rather than by grep, so that a
// name from the patch is never a pattern or a shell word, and "zImage" never takes "zImage.old".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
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

// getline's buffer, released on every way out.
struct LineBuffer {
    char *sz = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { free(sz); }
};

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

bool WriteAll(int fd, const char *pData, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, pData, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        pData += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Every line taken ends with a newline, so that lines appended after it stay lines of their own.
bool WriteLine(int fd, const char *szLine, size_t length)
{
    if (!WriteAll(fd, szLine, length))
        return false;
    return (length > 0 && szLine[length - 1] == '\n') || WriteAll(fd, "\n", 1);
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
    LineBuffer line;
    int taken = 0;
    ssize_t length;
    while ((length = getline(&line.sz, &line.capacity, list.get())) >= 0) {
        if (!NameMatches(NameField(line.sz), rgszNames, nameCount))
            continue;
        if (!WriteLine(fd, line.sz, static_cast<size_t>(length)))
            return -1;
        ++taken;
    }
    return ferror(list.get()) ? -1 : taken;
}

int UPDTCksumLinesInstall(int fd, const char *szTarget)
{
    const UpdtFdScope target(VLIBCFileOpenRegular(szTarget, O_WRONLY | O_CREAT | O_TRUNC, 0644, nullptr));
    if (target.Get() < 0)
        return -1;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t length = pread(fd, buffer, sizeof(buffer), offset);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return length;
        if (!WriteAll(target.Get(), buffer, static_cast<size_t>(length)))
            return -1;
        offset += length;
    }
}
