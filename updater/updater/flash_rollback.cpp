// Rollback of the flash after a failed update: every partition the update was to change gets
// back its geometry, its bytes from "b@ckup" and its FIS entry.
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string>

#include "flash_internal.h"
#include "updater.h"

namespace {

constexpr uint32_t kRestoreBlockSize = 131072;

// Puts one partition back as its old FIS entry describes it; 0, or -1 after a failed step.
int RestoreOnce(const FIS_ENTRY &old, const char *szName, const char *szDevice, bool recordEntry)
{
    if (QUORMTDModifyPartitionSize(szDevice, old.flash_base, old.size) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDModifyPartitionSize() fail", "UPDTRollBack");
        return -1;
    }
    if (QUORMTDUnlock(szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", szDevice);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d(%s) QUORMTDErasePartition(%s)...", VLIBC_MODULE, __LINE__, "UPDTRollBack", szDevice);
    if (QUORMTDErasePartition(szDevice) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDErasePartition() fail", "UPDTRollBack");
        return -1;
    }
    const std::string backup = FlashBackupPath(szName);
    const std::string command = FlashDdCommandText(backup, szDevice, kRestoreBlockSize);
    syslog(LOG_ERR, "%s(%d): command=[%s]", "UPDTRollBack", __LINE__, command.c_str());
    if (FlashDdCopy(command.c_str(), backup, szDevice, kRestoreBlockSize) != 0)
        return -1;
    // The restore counts only once the device reads back as its backup.
    if (FlashCompareFile(backup.c_str(), szDevice, old.size, kFlashVerifyChunk, false) != 0)
        return -1;
    if (!recordEntry)
        return 0;
    const FIS_ENTRY_MODIFY record = FlashFisRecord(szName, old.flash_base, old.size, old.data_length);
    if (QUORMTDModifyFISEntry(gszDevMtdPartition, &record) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDModifyFISEntry() fail", "UPDTRollBack");
        return -1;
    }
    return 0;
}

// Up to three attempts; 0 when the partition is back, else -1.
int Restore(const FIS_ENTRY &old, const char *szDevice, bool recordEntry)
{
    char szName[FIS_NAME_SIZE + 1];
    QUORMTDFISName(old.name, szName);
    for (int attempt = 0; attempt < kFlashWriteAttempts; ++attempt) {
        if (RestoreOnce(old, szName, szDevice, recordEntry) == 0)
            return 0;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Recover [%s] %d counts failed ...", VLIBC_MODULE, __LINE__, "UPDTRollBack",
           szDevice, kFlashWriteAttempts);
    return -1;
}

bool AnyEntryMarked()
{
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1)
            return true;
    }
    return false;
}

// The directory itself goes back byte for byte first: whatever the writing changed in it,
// entries of partitions it never reached included, is undone at once.
int RestoreFisDirectory(const FIS_ENTRY *pEntries, int count)
{
    const int idx = GetIdxByName(kFisDirectoryName, pEntries, count);
    const char *szDevice = SzUPDTGetDeviceByName(kFisDirectoryName);
    if (idx < 0 || szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        return -1;
    }
    return Restore(pEntries[idx], szDevice, false);
}

int RestoreEntry(int index, const FIS_ENTRY *pEntries, int count)
{
    const PATCHINFO &entry = gPatchInfo[index];
    const int idx = GetIdxByName(entry.part, pEntries, count);
    if (idx < 0) {
        syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__, index, entry.part);
        return -1;
    }
    const char *szDevice = SzUPDTGetDeviceByName(entry.part);
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        return -1;
    }
    return Restore(pEntries[idx], szDevice, true);
}

} // namespace

int UPDTRollBack(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // One partition that cannot be restored does not stop the others.
    int result = 0;
    if (AnyEntryMarked() && RestoreFisDirectory(pEntries, count) != 0)
        result = -1;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &entry = gPatchInfo[i];
        if (entry.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, entry.part);
        } else if (strcasecmp(entry.part, kFisDirectoryName) != 0 && RestoreEntry(i, pEntries, count) != 0) {
            result = -1;
        }
    }
    return result;
}
