// Writing the flash partitions of the patch table: re-size, unlock, erase, write, verify and
// record each partition that must change, with up to three attempts per partition.
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>

#include "flash_internal.h"
#include "updater.h"
#include "vlibc.h"

namespace {

// Weights of the flash work in the progress: erasing 5 per byte, writing and verifying 1 each.
constexpr uint64_t kEraseWeight = 5;
constexpr uint64_t kWriteAndVerifyWeight = 2;
constexpr double kProgressTotalFactor = 7.7;

enum class Attempt { Done, Retry, Abort };

// Bytes of the images to write in the entries before index end.
uint64_t ImageBytesBefore(int end)
{
    uint64_t sum = 0;
    for (int i = 0; i < end; ++i) {
        if (gPatchInfo[i].fneedupdate == 1)
            sum += static_cast<uint32_t>(gPatchInfo[i].datalen);
    }
    return sum;
}

// Every partition to write must have its device and an image that is there, readable, as long
// as the table says and no longer than the partition: checked before the first change, so that a
// patch that cannot be written leaves the flash as it is. The image must be the patch's own
// regular file: a link may lead anywhere, and a FIFO would hold the run up for good.
bool EntryCanBeWritten(const PATCHINFO &entry)
{
    if (SzUPDTGetDeviceByName(entry.part) == nullptr)
        return false;
    const std::string path = FlashImagePath(entry);
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0) {
        syslog(LOG_ERR, "%s(%d): image [%s] of [%s] cannot be read, or is no regular file of the patch [%m]",
               "UPDTDoPatch", __LINE__, path.c_str(), entry.part);
        return false;
    }
    if (entry.datalen <= 0 || st.st_size != entry.datalen || static_cast<uint32_t>(entry.datalen) > entry.size) {
        syslog(LOG_ERR, "%s(%d): image [%s] of %lld bytes does not fit [%s] (datalen %d, size %u)", "UPDTDoPatch",
               __LINE__, path.c_str(), static_cast<long long>(st.st_size), entry.part, entry.datalen, entry.size);
        return false;
    }
    return true;
}

void LogAttemptsFailed(const char *szDevice, size_t attempt)
{
    syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", VLIBC_MODULE, __LINE__, "UPDTDoPatch",
           szDevice, attempt);
}

// Erases the partition in steps of kFlashEraseStep, then the rest in erase blocks. A failed step
// is only logged: the write and the verify that follow decide. A step that succeeds has changed
// the flash.
void ErasePartition(const char *szDevice, uint32_t size, uint32_t eraseSize, bool &changed)
{
    auto eraseStep = [szDevice, &changed](uint64_t offset, uint32_t length) {
        const auto start = static_cast<uint32_t>(offset);
        if (QUORMTDErasePartitionRange(szDevice, start, length) < 0)
            syslog(LOG_ERR, "%s: QUORMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", start, start + length);
        else
            changed = true;
        gProgressDone += kEraseWeight * length;
        UPDTReportFlashProgress();
    };
    uint64_t offset = 0;
    for (uint32_t step = 0; step < size / kFlashEraseStep; ++step, offset += kFlashEraseStep)
        eraseStep(offset, kFlashEraseStep);
    for (; offset < size; offset += eraseSize)
        eraseStep(offset, eraseSize);
}

// Checks the partition's geometry as the device now reports it; Abort, Retry, or Done to go on.
Attempt CheckGeometry(const PATCHINFO &entry, const char *szDevice, size_t attempt, struct mtd_info_user &info)
{
    if (QUORMTDGetDeviceInfo(szDevice, &info, sizeof(info)) < 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        LogAttemptsFailed(szDevice, attempt);
        return Attempt::Abort;
    }
    // An erase block of 0 cannot be stepped through any more than one above the erase step.
    if (info.erasesize > kFlashEraseStep || info.erasesize == 0) {
        syslog(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
               VLIBC_MODULE, __LINE__, "UPDTDoPatch");
        LogAttemptsFailed(szDevice, attempt);
        return Attempt::Abort;
    }
    // The device must now cover what the table says, or the erase and the write would miss it.
    if (info.size != entry.size) {
        syslog(LOG_ERR, "%s(%d): [%s] holds 0x%08X bytes, 0x%08X expected", "UPDTDoPatch", __LINE__, szDevice,
               info.size, entry.size);
        LogAttemptsFailed(szDevice, attempt);
        return Attempt::Abort;
    }
    if ((info.size % kFlashEraseStep) % info.erasesize != 0) {
        syslog(LOG_ERR, "%s: QUORMTDErasePartition() fail, Erase MTD rest of size fail !!", "UPDTDoPatch");
        return Attempt::Retry;
    }
    return Attempt::Done;
}

// changed is set once a request that changes the flash has been made: an erase that succeeded,
// or any write, which may have stored part of its bytes however it ended.
Attempt WriteAttempt(const PATCHINFO &entry, const char *szDevice, size_t attempt, uint64_t earlierImageBytes,
                     bool &changed)
{
    struct mtd_info_user info;
    memset(&info, 0, sizeof(info));
    gProgressDone = gProgressErased + kWriteAndVerifyWeight * earlierImageBytes;
    UPDTReportFlashProgress();
    if (QUORMTDUnlock(szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", szDevice);
        return Attempt::Retry;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", VLIBC_MODULE, __LINE__, "UPDTDoPatch",
           szDevice, attempt, kFlashWriteAttempts);
    const Attempt geometry = CheckGeometry(entry, szDevice, attempt, info);
    if (geometry != Attempt::Done)
        return geometry;
    ErasePartition(szDevice, info.size, info.erasesize, changed);
    gProgressErased += kEraseWeight * info.size;

    const std::string image = FlashImagePath(entry);
    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", VLIBC_MODULE, __LINE__, "UPDTDoPatch",
           szDevice, attempt, kFlashWriteAttempts);
    changed = true;
    if (UPDTCopyFile(image.c_str(), szDevice, entry.datalen, kFlashCopyChunk) != 0)
        return Attempt::Retry;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", VLIBC_MODULE, __LINE__, "UPDTDoPatch",
           szDevice, attempt, kFlashWriteAttempts);
    if (UPDTVerifyFile(image.c_str(), szDevice, entry.datalen, kFlashVerifyChunk) != 0)
        return Attempt::Retry;
    return Attempt::Done;
}

int WriteEntry(int index, bool &changed)
{
    const PATCHINFO &entry = gPatchInfo[index];
    if (entry.fneedupdate == 0) {
        syslog(LOG_ERR, "%s: skip updating [%s]", "UPDTDoPatch", entry.part);
        return 0;
    }
    const char *szDevice = SzUPDTGetDeviceByName(entry.part);
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
        return -1;
    }
    if (QUORMTDModifyPartitionSize(szDevice, entry.start, entry.size) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDModifyPartitionSize() fail", "UPDTDoPatch");
        return -1;
    }
    const uint64_t earlierImageBytes = ImageBytesBefore(index);
    Attempt result = Attempt::Retry;
    for (size_t attempt = 0; attempt < kFlashWriteAttempts && result == Attempt::Retry; ++attempt)
        result = WriteAttempt(entry, szDevice, attempt, earlierImageBytes, changed);
    if (result == Attempt::Abort)
        return -1;
    if (result == Attempt::Retry) {
        LogAttemptsFailed(szDevice, kFlashWriteAttempts);
        return -1;
    }
    const FIS_ENTRY_MODIFY record = FlashFisRecord(entry.part, entry.start, entry.size,
                                                   static_cast<uint32_t>(entry.datalen));
    changed = true; // the device rewrites the directory's block, even when it then reports failure
    if (QUORMTDModifyFISEntry(gszDevMtdPartition, &record) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDModifyFISEntry() fail", "UPDTDoPatch");
        return -1;
    }
    syslog(LOG_ERR, "%s: Finish updating [%s]", "UPDTDoPatch", entry.part);
    return 0;
}

// Nothing on the flash has changed, but the partition being written may have been given its new
// place: it goes back to the place its FIS entry gives, so that the windows match the flash.
void PutWindowBack(int index, const FIS_ENTRY *pEntries, int count)
{
    const PATCHINFO &entry = gPatchInfo[index];
    const int idx = GetIdxByName(entry.part, pEntries, count);
    const char *szDevice = SzUPDTGetDeviceByName(entry.part);
    if (idx < 0 || szDevice == nullptr ||
        (entry.start == pEntries[idx].flash_base && entry.size == pEntries[idx].size))
        return;
    if (QUORMTDModifyPartitionSize(szDevice, pEntries[idx].flash_base, pEntries[idx].size) < 0)
        syslog(LOG_ERR, "%s: QUORMTDModifyPartitionSize() fail", "UPDTDoPatch");
}

} // namespace

bool FlashTableCanBeWritten(const PATCHINFO *pTable, int count)
{
    for (int i = 0; i < count; ++i) {
        if (pTable[i].fneedupdate == 1 && !EntryCanBeWritten(pTable[i]))
            return false;
    }
    return true;
}

int UPDTDoPatch(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return kUpdtPatchRefused;
    }
    if (FlashAnyNegativeBalance()) {
        syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) < 0) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return kUpdtPatchRefused;
        }
    }
    if (!FlashTableCanBeWritten(gPatchInfo, gPatchInfoCount))
        return kUpdtPatchRefused;
    gProgressTotal = static_cast<uint64_t>(
        static_cast<double>(gProgressTotal + ImageBytesBefore(gPatchInfoCount)) * kProgressTotalFactor);
    // Until a request has changed the flash, a failure leaves it as it was: a refusal, with
    // nothing to roll back.
    bool changed = false;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (WriteEntry(i, changed) == 0)
            continue;
        if (changed)
            return kUpdtPatchFailed;
        PutWindowBack(i, pEntries, count);
        return kUpdtPatchRefused;
    }
    return kUpdtPatchDone;
}
