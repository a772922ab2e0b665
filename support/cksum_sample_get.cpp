#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "cksum_internal.h"
#include "quor_cksum.h"
#include "vlibc_error.h"
#include "vlibc_proc.h"

namespace {

struct Sample {
    int position; // offset sampled
    int sum;
    int size;
};

// Devices, FIFOs and empty files have no content to sample; they get fixed values.
constexpr Sample kBlockDevice = {117, 2552, 0};
constexpr Sample kCharDevice = {130, 1814, 0};
constexpr Sample kFifo = {51, 1824, 0};
constexpr Sample kEmptyFile = {0, 2767, 0};

bool FixedSample(mode_t mode, Sample &sample)
{
    if (S_ISBLK(mode))
        sample = kBlockDevice;
    else if (S_ISCHR(mode))
        sample = kCharDevice;
    else if (S_ISFIFO(mode))
        sample = kFifo;
    else
        return false;
    return true;
}

// Brings the offset inside the file so that up to four bytes follow it. An offset that this
// rule produced stays as it is, so a stored position samples the same bytes again.
int64_t OffsetInsideFile(int64_t offset, int64_t size)
{
    if (offset + 3 < size)
        return offset;
    if (offset <= 3)
        return size > 3 ? size - 4 : 0;
    return offset - 4;
}

int SumOfBytes(const char *szPath, int64_t offset, int64_t size, int &sum)
{
    // Opened after lstat showed no FIFO; one put in its place meanwhile must not hold the caller up.
    VLIBCFd file(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return VLIBC_ERR_OPEN;
    if (lseek(file.fd, offset, SEEK_SET) < 0)
        return VLIBC_ERR_SEEK;
    unsigned char bytes[4] = {};
    const auto wanted = static_cast<ssize_t>(std::min<int64_t>(size, sizeof(bytes)));
    if (VLIBCProcRead(file.fd, bytes, wanted) != wanted)
        return VLIBC_ERR_READ;
    sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return 0;
}

int SampleContent(const char *szPath, const struct stat &st, int position, Sample &sample)
{
    // The list holds 32-bit sizes; a larger file cannot be described by it and is reported as a
    // 32-bit program's lstat would report it.
    if (st.st_size > INT32_MAX)
        return VLIBC_ERR_STAT;
    const int64_t size = st.st_size;
    if (size == 0) {
        sample = kEmptyFile;
        return 0;
    }
    int64_t offset = position < 0 ? random() % size : int64_t{position} - size;
    if (offset < 0)
        return VLIBC_ERR_SAMPLE_POSITION;
    // A link is not opened: its sample is the offset itself.
    if (!S_ISLNK(st.st_mode)) {
        offset = OffsetInsideFile(offset, size);
        const int result = SumOfBytes(szPath, offset, size, sample.sum);
        if (result != 0)
            return result;
    } else {
        sample.sum = static_cast<int>(offset);
    }
    sample.position = static_cast<int>(offset);
    sample.size = static_cast<int>(size);
    return 0;
}

} // namespace

extern "C" int QUORCksumSampleGet(const char *szPath, int *pPosition, int *pSum, int *pSize)
{
    if (pPosition == nullptr || pSum == nullptr || pSize == nullptr)
        return VLIBC_ERR_BAD_PARAMETER;
    struct stat st;
    if (szPath == nullptr || lstat(szPath, &st) != 0)
        return VLIBC_ERR_STAT;
    Sample sample = {};
    if (!FixedSample(st.st_mode, sample)) {
        const int result = SampleContent(szPath, st, *pPosition, sample);
        if (result != 0)
            return result;
    }
    *pPosition = sample.position;
    *pSum = sample.sum;
    *pSize = sample.size;
    return 0;
}
