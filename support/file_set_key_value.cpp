#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"
#include "vlibc_key_value_internal.h"

namespace {
constexpr char kDefaultFormat[] = "%s=%s\n";
constexpr size_t kFileNameMax = 4095;
constexpr char kTempSuffix[] = ".XXXXXX";

// Creates the absent file holding the one line. Whatever appears at the name meanwhile, a link
// planted there above all, is refused; a file that cannot be completed is removed again.
int CreateWithLine(const char *szFile, const char *szKey, const char *szValue,
                   const char *szFormat)
{
    int fd = VLIBCFileOpenRegular(szFile, O_WRONLY | O_CREAT | O_EXCL, 0666, nullptr);
    if (fd < 0) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    FILE *pStream = fdopen(fd, "w");
    if (pStream == nullptr) {
        close(fd);
        unlink(szFile);
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    bool written = fprintf(pStream, szFormat, szKey, szValue) >= 0 && fflush(pStream) == 0 &&
                   fsync(fd) == 0;
    bool closed = fclose(pStream) == 0;
    if (!written || !closed) {
        unlink(szFile);
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}

// The temporary file beside the target: closed and removed on every way out unless it has
// been renamed into place.
struct TempFile {
    char szName[kFileNameMax + sizeof(kTempSuffix)] = "";
    FILE *pStream = nullptr;
    bool placed = false;

    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (pStream != nullptr)
            fclose(pStream);
        if (szName[0] != '\0' && !placed)
            unlink(szName);
    }
};

bool OpenTemp(TempFile &temp, const char *szFile)
{
    if (strlen(szFile) > kFileNameMax)
        return false;
    snprintf(temp.szName, sizeof(temp.szName), "%s%s", szFile, kTempSuffix);
    int fd = mkostemp(temp.szName, O_CLOEXEC);
    if (fd < 0) {
        // Nothing was created: the template must not be unlinked later.
        temp.szName[0] = '\0';
        return false;
    }
    temp.pStream = fdopen(fd, "w");
    if (temp.pStream == nullptr) {
        close(fd);
        return false;
    }
    return true;
}

// The key piece of a matching line as written, blanks and quotes kept; cuts the line after it.
const char *KeyAsWritten(char *szLine)
{
    char *pKey = KeyValueKeyBegin(szLine);
    pKey[KeyValueKeyLength(pKey)] = '\0';
    return pKey;
}

// Copies pIn to pOut with the first line of szKey rewritten and its later lines dropped, or
// the new line appended when no line matched.
bool CopyReplacing(FILE *pIn, FILE *pOut, const char *szKey, const char *szValue,
                   const char *szFormat)
{
    VLIBCLineBuffer line;
    bool replaced = false;
    bool endsWithLineEnd = true;
    ssize_t cbLine;
    while ((cbLine = line.Read(pIn)) > 0) {
        endsWithLineEnd = line.sz[cbLine - 1] == '\n';
        bool ok = true;
        if (!KeyValueLineHasKey(line.sz, szKey)) {
            ok = fwrite(line.sz, 1, cbLine, pOut) == static_cast<size_t>(cbLine);
        } else if (!replaced) {
            ok = fprintf(pOut, szFormat, KeyAsWritten(line.sz), szValue) >= 0;
            replaced = true;
        }
        if (!ok) {
            VLIBC_RECORD(VLIBC_ERR_WRITE);
            return false;
        }
    }
    if (ferror(pIn)) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return false;
    }
    if (replaced)
        return true;
    if ((!endsWithLineEnd && fputc('\n', pOut) == EOF) ||
        fprintf(pOut, szFormat, szKey, szValue) < 0) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return false;
    }
    return true;
}

// Puts the written text on disk and gives it the target's owner, group and mode bits.
bool FinishTemp(TempFile &temp, const struct stat &target)
{
    FILE *pStream = temp.pStream;
    temp.pStream = nullptr;
    int fd = fileno(pStream);
    bool ok = fflush(pStream) == 0 && fsync(fd) == 0 &&
              fchown(fd, target.st_uid, target.st_gid) == 0 &&
              fchmod(fd, target.st_mode & 07777) == 0;
    return fclose(pStream) == 0 && ok;
}
} // namespace

extern "C" int VLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                                    const char *szFormat)
{
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szFormat == nullptr)
        szFormat = kDefaultFormat;
    // Callers link configuration files on purpose, so a link is followed, but not one that
    // someone else planted in a shared directory; and a FIFO or device in the file's place is
    // refused without waiting for a peer.
    struct stat target;
    VLIBCStreamPtr pIn(KeyValueOpenForReading(szFile, &target));
    if (pIn == nullptr) {
        // Only a file that is not there is created; any other failure leaves it alone.
        if (errno == ENOENT)
            return CreateWithLine(szFile, szKey, szValue, szFormat);
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    TempFile temp;
    if (!OpenTemp(temp, szFile)) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    if (!CopyReplacing(pIn.get(), temp.pStream, szKey, szValue, szFormat))
        return -1;
    if (!FinishTemp(temp, target)) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    if (rename(temp.szName, szFile) != 0) {
        VLIBC_RECORD(VLIBC_ERR_RENAME);
        return -1;
    }
    temp.placed = true;
    return 1;
}
