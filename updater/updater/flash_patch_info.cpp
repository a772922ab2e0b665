// Filling the flash patch table from the FIS directory and the patch's images, and the
// checksum comparison that decides whether the bootloader is rewritten.
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "flash_internal.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kImageBuffer = "/tmp/imgbuff.tmp";
constexpr const char *kBootloaderDevice = "/dev/mtd0";

// Copies the image into a fresh kImageBuffer and pads it with erased bytes (0xFF) to the
// partition's length, so that it reads as the partition would after writing it. The image must
// be the patch's own regular file, and only the bytes it held when opened are copied; the buffer
// is created anew, never through a link or a file someone left at that name.
bool MakePaddedCopy(const char *szFile, uint64_t cbPartition)
{
    struct stat st;
    const UpdtFdScope in(VLIBCFileOpenRegular(szFile, O_RDONLY, 0, &st));
    if (in.Get() < 0) {
        syslog(LOG_ERR, "%s:%d image [%s] refused: no regular file of the patch [%m]", VLIBC_MODULE, __LINE__,
               szFile);
        return false;
    }
    const int fd = VLIBCFileReplaceRegular(kImageBuffer, O_WRONLY, 0600);
    UpdtStreamPtr out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (fd >= 0 && !out)
        close(fd);
    if (!out)
        return false;
    const auto cbImage = static_cast<uint64_t>(st.st_size);
    uint64_t copied = 0;
    char buffer[kFlashCopyChunk];
    while (copied < cbImage) {
        const auto cbWanted = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), cbImage - copied));
        const ssize_t got = VLIBCFileReadBounded(in.Get(), buffer, cbWanted);
        if (got <= 0 || fwrite(buffer, 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got))
            return false;
        copied += static_cast<uint64_t>(got);
    }
    for (; copied < cbPartition; ++copied) {
        if (putc(0xFF, out.get()) == EOF)
            return false;
    }
    return fclose(out.release()) == 0;
}

enum class Bootloader { Keep, Write };

Bootloader DecideBootloader(const char *szFile)
{
    char szDeviceCksum[16];
    char szDeviceSize[16];
    if (UPDTGetFileCksum(kBootloaderDevice, szDeviceCksum, szDeviceSize) != 0)
        return Bootloader::Keep;
    if (!MakePaddedCopy(szFile, strtoull(szDeviceSize, nullptr, 10))) {
        // Made in the program, not by a copy program: the value shown is errno.
        syslog(LOG_ERR, "%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", VLIBC_MODULE, __LINE__,
               szFile, errno);
        return Bootloader::Write;
    }
    char szImageCksum[16];
    char szImageSize[16];
    if (UPDTGetFileCksum(kImageBuffer, szImageCksum, szImageSize) != 0)
        return Bootloader::Keep;
    return strcmp(szDeviceCksum, szImageCksum) == 0 ? Bootloader::Keep : Bootloader::Write;
}

Bootloader CompareBootloader(const char *szFile)
{
    const Bootloader decision = DecideBootloader(szFile);
    unlink(kImageBuffer);
    if (decision == Bootloader::Keep)
        syslog(LOG_ERR, "Skipping %s due to the checksum matches", szFile);
    return decision;
}

// Fills the entry for writing its image; the blocks the image needs.
uint64_t FillForWrite(PATCHINFO &entry, const FIS_ENTRY &fis, const struct stat &st)
{
    const uint64_t nblock = FlashBlocksFor(static_cast<uint64_t>(st.st_size), gEraseBlockSize);
    entry.start = fis.flash_base;
    entry.size = fis.size;
    entry.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    entry.balance = FlashClampToInt32(static_cast<int64_t>(fis.size / gEraseBlockSize) -
                                      static_cast<int64_t>(std::min<uint64_t>(nblock, INT64_MAX)));
    entry.nresize = 0;
    entry.fneedupdate = 1;
    return nblock;
}

void FillForKeep(PATCHINFO &entry, const FIS_ENTRY &fis)
{
    entry.start = fis.flash_base;
    entry.size = fis.size;
    entry.datalen = static_cast<int32_t>(fis.data_length);
    entry.balance = FlashClampToInt32(static_cast<int64_t>(fis.size / gEraseBlockSize) -
                                      static_cast<int64_t>(FlashBlocksFor(fis.data_length, gEraseBlockSize)));
    entry.nresize = 0;
    entry.fneedupdate = 0;
}

// Fills one table entry from its FIS entry and its image; the blocks it will write.
uint64_t FillEntry(PATCHINFO &entry, const FIS_ENTRY &fis)
{
    struct stat st;
    if (stat(entry.file, &st) != 0) {
        syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", "UPDTInitPatchInfo", __LINE__,
               entry.file);
        FillForKeep(entry, fis);
        return 0;
    }
    if (strcmp(entry.file, kBootloaderFile) == 0 && CompareBootloader(entry.file) == Bootloader::Keep) {
        FillForKeep(entry, fis);
        return 0;
    }
    return FillForWrite(entry, fis, st);
}

// Reads the erase-block size from the FIS directory's device into gEraseBlockSize.
int ReadEraseBlockSize()
{
    const char *szDevice = SzUPDTGetDeviceByName(kFisDirectoryName);
    struct mtd_info_user info;
    if (szDevice == nullptr || QUORMTDGetDeviceInfo(szDevice, &info, sizeof(info)) < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get device info", "UPDTInitPatchInfo", __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", "UPDTInitPatchInfo", __LINE__);
        return -1;
    }
    return 0;
}

// The flash from the bootloader's base to the end of the FIS directory, in bytes; 0 when the
// directory does not say.
uint32_t FlashSize(const FIS_ENTRY *pEntries, int count)
{
    const auto [bootBase, fisBase, fisSize] = FlashExtentOf(pEntries, count);
    if (fisSize == 0 || fisBase <= bootBase) {
        syslog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", "UPDTInitPatchInfo", __LINE__,
               static_cast<unsigned long>(fisBase), static_cast<unsigned long>(bootBase),
               static_cast<unsigned long>(fisSize));
        return 0;
    }
    return fisBase + fisSize - bootBase;
}

} // namespace

int UPDTGetFileCksum(const char *szPath, char *szCksum, char *szSize)
{
    szCksum[0] = '\0';
    szSize[0] = '\0';
    FILE *pStream = VLIBCProcPopen("/usr/bin/cksum", "r", "--", szPath, nullptr);
    if (pStream == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    if (fscanf(pStream, "%15s", szCksum) != 1)
        syslog(LOG_ERR, "%s:%d Fail to get checksum, err=%m", VLIBC_MODULE, __LINE__);
    if (fscanf(pStream, "%15s", szSize) != 1)
        syslog(LOG_ERR, "%s:%d Fail to get file size, err=%m", VLIBC_MODULE, __LINE__);
    VLIBCProcPclose(pStream);
    return 0;
}

int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (ReadEraseBlockSize() != 0)
        return -1;
    const uint32_t flashSize = FlashSize(pEntries, count);
    if (flashSize == 0) {
        syslog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    uint64_t total = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        PATCHINFO &entry = gPatchInfo[i];
        const int idx = GetIdxByName(entry.part, pEntries, count);
        if (idx < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, entry.part);
            return -1;
        }
        const uint64_t nblock = FillEntry(entry, pEntries[idx]);
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
               "fneedupdate[%d]",
               entry.part, entry.file, entry.start, entry.size,
               static_cast<unsigned long>(static_cast<uint32_t>(entry.datalen)), FlashLoggedCount(nblock),
               entry.balance, entry.fneedupdate);
        total = nblock > UINT64_MAX - total ? UINT64_MAX : total + nblock;
    }
    if (total > flashSize / gEraseBlockSize) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
               FlashLoggedCount(total));
        return -1;
    }
    return 0;
}
