// Writing an image to a flash device and comparing it with what the device holds, in chunks,
// with the flash progress that both report.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "flash_internal.h"
#include "platform.h"
#include "updater.h"
#include "vlibc.h"

uint64_t gProgressTotal = 0;
uint64_t gProgressDone = 0;
uint64_t gProgressErased = 0;

namespace {

using Buffer = std::unique_ptr<unsigned char[]>;

// The writing's progress runs from 60 to 100.
constexpr uint64_t kProgressBase = 60;
constexpr uint64_t kProgressSpan = 40;

enum class Transfer { Copy, Compare };

const char *OperationName(Transfer mode) { return mode == Transfer::Copy ? "UPDTCopyFile" : "UPDTVerifyFile"; }

Buffer AllocateChunk(size_t cbChunk, Transfer mode)
{
    Buffer buffer(new (std::nothrow) unsigned char[cbChunk]);
    if (!buffer)
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode),
               static_cast<ssize_t>(cbChunk), errno, strerror(errno));
    return buffer;
}

void LogOpenFailed(const char *szPath, Transfer mode)
{
    syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode), szPath, errno,
           strerror(errno));
}

// The image: only a regular file of the patch's own (a FIFO would hold the run up, a link to a
// device never end), whose size the caller takes from st.
int OpenSource(const char *szPath, struct stat &st, Transfer mode)
{
    const int fd = VLIBCFileOpenRegular(szPath, O_RDONLY, 0, &st);
    if (fd < 0)
        LogOpenFailed(szPath, mode);
    return fd;
}

int OpenDevice(const char *szPath, Transfer mode)
{
    const int fd = open(szPath, (mode == Transfer::Copy ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        LogOpenFailed(szPath, mode);
    return fd;
}

void LogLength(const char *szSrc, int64_t count, int64_t expected, Transfer mode)
{
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", VLIBC_MODULE, __LINE__,
           OperationName(mode), szSrc, static_cast<long long>(count), static_cast<long long>(expected), errno,
           strerror(errno));
}

// Reads one chunk of the source: its length, 0 at the end, -1 on failure (logged).
ssize_t ReadSourceChunk(int fd, unsigned char *p, size_t cbChunk, const char *szSrc, Transfer mode)
{
    errno = 0;
    const ssize_t got = read(fd, p, cbChunk);
    if (got < 0 || (got > 0 && errno > 0)) {
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode), szSrc,
               errno, strerror(errno));
        return -1;
    }
    return got;
}

// Copies or compares one chunk of cb bytes at offset with the destination.
bool TransferChunk(int fdDst, unsigned char *pData, unsigned char *pDevice, size_t cb, int64_t offset,
                   const char *szSrc, const char *szDst, Transfer mode)
{
    if (mode == Transfer::Copy) {
        if (PlatFlashWrite(fdDst, pData, cb) != static_cast<ssize_t>(cb)) {
            syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode),
                   szDst, errno, strerror(errno));
            return false;
        }
        return true;
    }
    if (PlatFlashRead(fdDst, pDevice, cb) != static_cast<ssize_t>(cb)) {
        syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode), szDst,
               errno, strerror(errno));
        return false;
    }
    if (memcmp(pData, pDevice, cb) != 0) {
        syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", VLIBC_MODULE, __LINE__,
               OperationName(mode), szSrc, szDst, static_cast<long long>(offset));
        return false;
    }
    return true;
}

// Copies the source to the flash device from its byte deviceOffset on, or compares them, chunk by
// chunk, never reading more than the source held when it was opened. The source must hold exactly
// the expected bytes: a partition whose image is shorter or longer than its table says is not what
// the table describes.
int TransferFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk, Transfer mode,
                 bool countProgress, off_t deviceOffset = 0)
{
    if (szSrc == nullptr || szDst == nullptr || cbChunk == 0 || expected <= 0)
        return -1;
    struct stat st;
    UpdtFdScope src(OpenSource(szSrc, st, mode));
    if (src.Get() < 0)
        return -1;
    UpdtFdScope dst(OpenDevice(szDst, mode));
    if (dst.Get() < 0)
        return -1;
    if (deviceOffset != 0 && lseek(dst.Get(), deviceOffset, SEEK_SET) != deviceOffset) {
        syslog(LOG_ERR, "%s:%d(%s) seek [%s] to 0x%llx error: (%d) %s.", VLIBC_MODULE, __LINE__, OperationName(mode),
               szDst, static_cast<long long>(deviceOffset), errno, strerror(errno));
        return -1;
    }
    Buffer data = AllocateChunk(cbChunk, mode);
    Buffer device = mode == Transfer::Compare ? AllocateChunk(cbChunk, mode) : Buffer();
    if (!data || (mode == Transfer::Compare && !device))
        return -1;

    const int64_t size = st.st_size;
    int64_t count = 0;
    while (count < size) {
        const auto cbWanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cbChunk), size - count));
        const ssize_t got = ReadSourceChunk(src.Get(), data.get(), cbWanted, szSrc, mode);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        if (!TransferChunk(dst.Get(), data.get(), device.get(), static_cast<size_t>(got), count, szSrc, szDst, mode))
            return -1;
        count += got;
        if (countProgress) {
            gProgressDone += static_cast<uint64_t>(got);
            UPDTReportFlashProgress();
        }
    }
    if (count != expected) {
        LogLength(szSrc, count, expected, mode);
        return -1;
    }
    return 0;
}

} // namespace

void UPDTReportFlashProgress(void)
{
    // Nothing to write means no measure of the work: no report rather than a division by 0.
    if (gProgressTotal == 0)
        return;
    const uint64_t value = kProgressBase + gProgressDone * kProgressSpan / gProgressTotal;
    UPDTSetProgress('P', value > 100 ? 100 : static_cast<int>(value));
}

int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk)
{
    return TransferFile(szSrc, szDst, expected, cbChunk, Transfer::Copy, true);
}

int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk)
{
    return FlashCompareFile(szSrc, szDst, expected, cbChunk, true);
}

int FlashWriteFile(const char *szSrc, const char *szDevice, int64_t expected, size_t cbChunk, off_t deviceOffset)
{
    return TransferFile(szSrc, szDevice, expected, cbChunk, Transfer::Copy, false, deviceOffset);
}

int FlashCompareFile(const char *szSrc, const char *szDevice, int64_t expected, size_t cbChunk, bool countProgress,
                     off_t deviceOffset)
{
    return TransferFile(szSrc, szDevice, expected, cbChunk, Transfer::Compare, countProgress, deviceOffset);
}
