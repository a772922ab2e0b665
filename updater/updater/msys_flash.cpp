// The flash operations of the eight-partition layout: the flash driver behind "/dev/mtd0" keeps
// the partition table, in blocks of 16384 bytes; images and backups go onto the partitions
// with dd.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "flash_internal.h"
#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kMsysDriver = "/dev/mtd0";
constexpr int kMsysProgressFirst = 65;
constexpr int kMsysProgressStep = 5;

// The driver's answer to MTD_IOC_MSYS_GET_PARTITIONS for one position, in bytes.
struct MsysPartition {
    uint32_t size;
    uint32_t datalen;
};
static_assert(sizeof(MsysPartition[kMsysPartitions]) == 64);

// FIS entries for every position that is read (at least needed of them), and a table that fits
// the layout: a shorter list would be read past its end.
bool EntriesCover(const FIS_ENTRY *pEntries, int count, int needed, const char *szOperation, int line)
{
    if (pEntries != nullptr && count >= 1 && count >= needed && gPatchInfoCount <= kMsysPartitions)
        return true;
    syslog(LOG_ERR, "%s(%d): parameter error ", szOperation, line);
    return false;
}

// Block counts are sizes divided by the erase-block size: refused before anything changes
// while it is unknown.
bool EraseBlockSizeKnown(const char *szOperation, int line)
{
    if (gEraseBlockSize != 0)
        return true;
    syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", szOperation, line);
    return false;
}

// Partition sizes in bytes, rounded up to whole erase blocks.
template <typename SizeAt> void BlockCounts(uint32_t (&counts)[kMsysPartitions], SizeAt sizeAt)
{
    for (int n = 0; n < kMsysPartitions; ++n)
        counts[n] = static_cast<uint32_t>(FlashBlocksFor(sizeAt(n), gEraseBlockSize));
}

// Fills one table entry from its image or, without one, from what its partition holds; the
// blocks it needs.
uint64_t FillEntry(PATCHINFO &entry, const FIS_ENTRY &fis)
{
    struct stat st;
    const bool present = entry.file != nullptr && stat(entry.file, &st) == 0;
    if (!present)
        syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", "UPDTMSysInitPatchInfo", __LINE__,
               entry.file);
    const uint64_t bytes = present ? static_cast<uint64_t>(st.st_size) : fis.data_length;
    const uint64_t nblock = FlashBlocksFor(bytes, kMsysBlockSize);
    entry.start = fis.flash_base;
    entry.size = fis.size;
    entry.datalen = static_cast<int32_t>(static_cast<uint32_t>(bytes));
    entry.balance =
        FlashClampToInt32(static_cast<int64_t>(fis.size / kMsysBlockSize) - static_cast<int64_t>(nblock));
    entry.nresize = 0;
    entry.fneedupdate = present ? 1 : 0;
    return nblock;
}

bool ImageExists(const PATCHINFO &entry)
{
    struct stat st;
    return entry.file != nullptr && stat(FlashImagePath(entry).c_str(), &st) == 0;
}

// Every image to be written must be the patch's own regular file: dd would wait for a FIFO's
// writer for good, or copy a link to a device until the partition is full. Checked before the
// first change.
bool ImagesReadable()
{
    for (int n = 0; n < gPatchInfoCount; ++n) {
        if (!ImageExists(gPatchInfo[n]))
            continue;
        const std::string path = FlashImagePath(gPatchInfo[n]);
        const UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, nullptr));
        if (fd.Get() < 0) {
            syslog(LOG_ERR, "%s(%d): image [%s] of [%s] cannot be read, or is no regular file of the patch [%m]",
                   "UPDTMSysDoPatch", __LINE__, path.c_str(), gPatchInfo[n].part);
            return false;
        }
    }
    return true;
}

// The copy in "b@ckup" of the partition at a position, named as its FIS entry is.
std::string BackupOf(const FIS_ENTRY &fis)
{
    char szName[FIS_NAME_SIZE + 1];
    return FlashBackupPath(QUORMTDFISName(fis.name, szName));
}

// The partition at position n.
std::string PositionDevice(int n) { return "/dev/mtd" + std::to_string(n); }

// Runs dd from source onto the partition at position n (szCommand is how the log shows it),
// then reports the position's progress.
int CopyOntoPosition(const char *szCommand, const std::string &source, int n, const PATCHINFO &entry,
                     const char *szOperation)
{
    if (FlashDdCopy(szCommand, source, PositionDevice(n), kMsysBlockSize) != 0)
        return -1;
    UPDTSetProgress('P', kMsysProgressFirst + kMsysProgressStep * n);
    syslog(LOG_ERR, "%s: Finish updating [%s]", szOperation, entry.part);
    return 0;
}

// In a group update there is no backup to fall back on: every image must be in the patch.
bool GroupImagesPresent()
{
    for (int i = 0; gGroupUpdate && i < gPatchInfoCount; ++i) {
        if (!ImageExists(gPatchInfo[i])) {
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                   gPatchInfo[i].file);
            return false;
        }
    }
    return true;
}

int Repartition(int *pRepartitioned)
{
    syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", "UPDTMSysDoPatch", __LINE__);
    if (!GroupImagesPresent() || !EraseBlockSizeKnown("UPDTMSysDoPatch", __LINE__))
        return -1;
    if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) == 0) {
        uint32_t counts[kMsysPartitions];
        BlockCounts(counts, [](int n) { return gPatchInfo[n].size; });
        // Marked before the driver is asked: a format that went through erased the flash, and
        // the rollback must lay the old partitions out again even when the re-partitioning failed.
        *pRepartitioned = 1;
        if (UPDTMSysFormat(counts, kMsysPartitions) == 0)
            return 0;
    }
    syslog(LOG_ERR, "%s(%d): fail to resize", "UPDTMSysDoPatch", __LINE__);
    return -1;
}

} // namespace

int UPDTMSysGetPartitionInfo(FIS_ENTRY *pEntries)
{
    if (pEntries == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    MsysPartition table[kMsysPartitions];
    memset(table, 0, sizeof(table));
    const UpdtFdScope fd(open(kMsysDriver, O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) {
        syslog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (PlatMtdRequest(fd.Get(), MTD_IOC_MSYS_GET_PARTITIONS, table) < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    uint32_t base = 0;
    for (int n = 0; n < kMsysPartitions; ++n) {
        FIS_ENTRY &entry = pEntries[n];
        // A table shorter than the layout leaves a position unnamed; a long name is cut to the 16 bytes.
        const char *szPart = gPatchInfo[n].part != nullptr ? gPatchInfo[n].part : "";
        memset(entry.name, 0, sizeof(entry.name));
        memcpy(entry.name, szPart, strnlen(szPart, sizeof(entry.name)));
        entry.flash_base = base;
        entry.size = table[n].size;
        entry.data_length = table[n].datalen;
        base += table[n].size;
    }
    return kMsysPartitions;
}

int UPDTMSysInitPatchInfo(const FIS_ENTRY *pEntries, int count)
{
    if (!EntriesCover(pEntries, count, gPatchInfoCount, __func__, __LINE__))
        return -1;
    gEraseBlockSize = kMsysBlockSize;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", kMsysBlocks, kMsysBlockSize);
    // Images missing from the patch count too: their partitions keep what they hold.
    uint64_t total = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        PATCHINFO &entry = gPatchInfo[i];
        const uint64_t nblock = FillEntry(entry, pEntries[i]);
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               entry.part, entry.file, entry.start, static_cast<int>(entry.size),
               static_cast<unsigned long>(static_cast<uint32_t>(entry.datalen)), FlashLoggedCount(nblock),
               entry.balance, entry.fneedupdate);
        total += nblock;
    }
    if (total > kMsysBlocks) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)", __func__, __LINE__,
               FlashLoggedCount(total));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *pCounts, int count)
{
    if (pCounts == nullptr || count != kMsysPartitions) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // The driver gets its own copy; counts beyond the flash are refused before it is touched.
    uint32_t counts[kMsysPartitions];
    memcpy(counts, pCounts, sizeof(counts));
    uint64_t total = 0;
    for (uint32_t blocks : counts)
        total += blocks;
    if (total > kMsysBlocks) {
        syslog(LOG_ERR, "%s(%d): %llu blocks asked for, the flash has %u", __func__, __LINE__,
               static_cast<unsigned long long>(total), kMsysBlocks);
        return -1;
    }
    const UpdtFdScope fd(open(kMsysDriver, O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (PlatMtdRequest(fd.Get(), MTD_IOC_MSYS_FORMAT, reinterpret_cast<void *>(uintptr_t{kMsysBlocks})) < 0) {
        syslog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (PlatMtdRequest(fd.Get(), MTD_IOC_MSYS_SET_PARTITIONS, counts) < 0) {
        syslog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FIS_ENTRY *pEntries, int count, int *pRepartitioned)
{
    if (pRepartitioned == nullptr || !EntriesCover(pEntries, count, gPatchInfoCount, __func__, __LINE__))
        return -1;
    if (gPatchInfoCount < 1)
        return 0;
    if (!ImagesReadable())
        return -1;
    if (FlashAnyNegativeBalance() && Repartition(pRepartitioned) != 0)
        return -1;
    // After a re-partitioning every partition is rewritten, from its image or from its backup.
    for (int n = 0; n < gPatchInfoCount; ++n) {
        const PATCHINFO &entry = gPatchInfo[n];
        if (*pRepartitioned == 0 && entry.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, entry.part);
            continue;
        }
        const std::string source = ImageExists(entry) ? FlashImagePath(entry) : BackupOf(pEntries[n]);
        const std::string command = FlashDdCommandText(source, PositionDevice(n), kMsysBlockSize);
        syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
        if (CopyOntoPosition(command.c_str(), source, n, entry, __func__) != 0)
            return -1;
    }
    return 0;
}

int UPDTMSysRollBack(const FIS_ENTRY *pEntries, int count, int repartitioned)
{
    // Laying the old partitions out again reads all eight entries; the restore alone reads one
    // per table entry.
    const int needed = repartitioned != 0 ? kMsysPartitions : gPatchInfoCount;
    if (!EntriesCover(pEntries, count, needed, __func__, __LINE__))
        return -1;
    if (repartitioned != 0) {
        if (!EraseBlockSizeKnown(__func__, __LINE__))
            return -1;
        uint32_t counts[kMsysPartitions];
        BlockCounts(counts, [pEntries](int n) { return pEntries[n].size; });
        if (UPDTMSysFormat(counts, kMsysPartitions) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    // Every partition goes back, whether or not the update was to write it.
    for (int n = 0; n < gPatchInfoCount; ++n) {
        const std::string source = BackupOf(pEntries[n]);
        const std::string command = FlashDdCommandText(source, PositionDevice(n), kMsysBlockSize);
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
        if (CopyOntoPosition(command.c_str(), source, n, gPatchInfo[n], __func__) != 0)
            return -1;
    }
    return 0;
}
