// Rollback of the flash after a failed update: the FIS directory and every partition the update
// was to change get back their geometry and their bytes from the backup that holds the flash's
// last whole state ("b@ckup", or the earlier one the run record names).
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "flash_internal.h"
#include "updater.h"

namespace {

constexpr uint32_t kRestoreBlockSize = 131072;

// Where the partition lies and what it holds by the backup folder dir.
struct OldPartition {
    const std::string &dir;
    const FIS_ENTRY &entry;
    const char *szName;
    const char *szDevice;
    std::string Backup() const { return FlashBackupPath(dir, szName); }
};

// The window of the partition where its old entry puts it; 0, or -1 logged.
int PlaceWindow(const OldPartition &old)
{
    if (QUORMTDModifyPartitionSize(old.szDevice, old.entry.flash_base, old.entry.size) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDModifyPartitionSize() fail", "UPDTRollBack");
        return -1;
    }
    return 0;
}

// Whether the partition, its window placed, reads back as its backup.
bool HoldsBackup(const OldPartition &old)
{
    return FlashCompareFile(old.Backup().c_str(), old.szDevice, old.entry.size, kFlashVerifyChunk, false) == 0;
}

int UnlockAndErase(const OldPartition &old)
{
    if (QUORMTDUnlock(old.szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", old.szDevice);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d(%s) QUORMTDErasePartition(%s)...", VLIBC_MODULE, __LINE__, "UPDTRollBack", old.szDevice);
    if (QUORMTDErasePartition(old.szDevice) < 0) {
        syslog(LOG_ERR, "%s: QUORMTDErasePartition() fail", "UPDTRollBack");
        return -1;
    }
    return 0;
}

// Puts one partition back as its old entry describes it; 0, or -1 after a failed step.
int RestoreOnce(const OldPartition &old)
{
    if (PlaceWindow(old) != 0 || UnlockAndErase(old) != 0)
        return -1;
    const std::string backup = old.Backup();
    const std::string command = FlashDdCommandText(backup, old.szDevice, kRestoreBlockSize);
    syslog(LOG_ERR, "%s(%d): command=[%s]", "UPDTRollBack", __LINE__, command.c_str());
    if (FlashDdCopy(command.c_str(), backup, old.szDevice, kRestoreBlockSize) != 0)
        return -1;
    // The restore counts only once the device reads back as its backup.
    return HoldsBackup(old) ? 0 : -1;
}

// The directory's block is out of service from its erase to the end of its write: the two follow
// each other within the program, with no other program started between them. Its window is
// placed already.
int RestoreDirectoryOnce(const OldPartition &old)
{
    if (UnlockAndErase(old) != 0)
        return -1;
    const std::string backup = old.Backup();
    if (FlashWriteFile(backup.c_str(), old.szDevice, old.entry.size, kFlashCopyChunk) != 0)
        return -1;
    return HoldsBackup(old) ? 0 : -1;
}

// Up to three attempts; 0 when the partition is back, else -1.
int Restore(const OldPartition &old, int (*restoreOnce)(const OldPartition &))
{
    for (int attempt = 0; attempt < kFlashWriteAttempts; ++attempt) {
        if (restoreOnce(old) == 0)
            return 0;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Recover [%s] %d counts failed ...", VLIBC_MODULE, __LINE__, "UPDTRollBack",
           old.szDevice, kFlashWriteAttempts);
    return -1;
}

// A partition goes back when the run was to write it; from a backup an earlier run made, also
// when it does not read back as that backup (the interrupted run may have written it). The
// directory is rewritten only when its bytes differ from the backup's: at most once.
int RestorePartition(const OldPartition &old, bool ownBackup)
{
    if (!FlashEntryMarked(old.szName)) {
        if (!ownBackup && PlaceWindow(old) != 0)
            return -1;
        if (ownBackup || HoldsBackup(old)) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", "UPDTRollBack", old.szName);
            return 0;
        }
    }
    return Restore(old, RestoreOnce);
}

int RestoreDirectory(const OldPartition &old)
{
    if (PlaceWindow(old) != 0)
        return -1;
    if (HoldsBackup(old)) {
        syslog(LOG_ERR, "%s(%d): the FIS directory [%s] is as it was", "UPDTRollBack", __LINE__, old.szDevice);
        return 0;
    }
    return Restore(old, RestoreDirectoryOnce);
}

// Calls action for the FIS directory's own partition (directory true) or for each other
// partition of the old directory, with its name spelled as the directory spells it; -1 when one
// of them has no device or the action failed.
template <typename Action>
int ForEachOld(const std::string &dir, const std::vector<FIS_ENTRY> &entries, bool directory, Action action)
{
    int result = 0;
    for (const FIS_ENTRY &entry : entries) {
        char szName[FIS_NAME_SIZE + 1];
        QUORMTDFISName(entry.name, szName);
        if ((strcasecmp(szName, kFisDirectoryName) == 0) != directory)
            continue;
        const char *szDevice = SzUPDTGetDeviceByName(szName);
        if (szDevice == nullptr) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
            result = -1;
        } else if (action(OldPartition{dir, entry, szName, szDevice}) != 0) {
            result = -1;
        }
    }
    return result;
}

// Puts the flash back from the backup folder dir: the directory first, byte for byte (whatever the
// writing changed in it, entries of partitions it never reached included, is undone at once, and
// the partitions' entries need no rewrite of their own), then the partitions. One partition that
// cannot be restored does not stop the others.
int PutBack(const std::string &dir, bool ownBackup)
{
    std::vector<FIS_ENTRY> entries;
    if (!FlashReadBackupDirectory(dir, entries)) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] holds no FIS directory to put back", "UPDTRollBack", __LINE__,
               dir.c_str());
        return -1;
    }
    int result = 0;
    if (!ownBackup || FlashAnyEntryMarked()) {
        syslog(LOG_ERR, "%s(%d): the flash is put back from the backup [%s]", "UPDTRollBack", __LINE__, dir.c_str());
        result = ForEachOld(dir, entries, true, RestoreDirectory);
    }
    const auto restorePartition = [ownBackup](const OldPartition &old) { return RestorePartition(old, ownBackup); };
    if (ForEachOld(dir, entries, false, restorePartition) != 0)
        result = -1;
    return result;
}

} // namespace

int FlashPutBackWhole(const std::string &dir) { return PutBack(dir, false); }

int UPDTRollBack(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string dir = FlashRestoreDir();
    return PutBack(dir, dir == FlashBackupDir());
}
