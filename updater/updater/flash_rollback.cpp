// Rollback of the flash after a failed update: the FIS directory and every partition the update
// was to change get back their geometry and their bytes from the backup that holds the flash's
// last whole state ("b@ckup", or the earlier one the run record names).
#include <mtd/mtd-abi.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash_internal.h"
#include "updater.h"

namespace {

constexpr uint32_t kRestoreBlockSize = 131072;
// Where the kernel registers the whole chip when it finds no partition at boot.
constexpr const char *kFirstMtdDevice = "/dev/mtd0";

// The whole chip as the one flash device, from the flash address of its byte 0.
struct WholeChip {
    const char *szDevice;
    uint32_t base;
};

// Where the partition lies and what it holds by its copy backup (a backup folder's file, or the
// FIS directory's copy); reached through its own window, or at its place in the whole chip.
struct OldPartition {
    std::string backup;
    const FIS_ENTRY &entry;
    const char *szName;
    const char *szDevice;
    const WholeChip *pChip = nullptr;
    const std::string &Backup() const { return backup; }
    uint32_t Offset() const { return pChip != nullptr ? entry.flash_base - pChip->base : 0; }
};

// Where each partition's copy lies: the backup folder's file of its name, or for the FIS
// directory alone its copy beside the run records.
struct CopySource {
    const std::string &path;
    bool directoryCopy;
    std::string Of(const char *szName) const { return directoryCopy ? path : FlashBackupPath(path, szName); }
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
    return FlashCompareFile(old.Backup().c_str(), old.szDevice, old.entry.size, kFlashVerifyChunk, false,
                            old.Offset()) == 0;
}

int UnlockAndErase(const OldPartition &old)
{
    if (QUORMTDUnlock(old.szDevice) < 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", old.szDevice);
        return -1;
    }
    if (old.pChip != nullptr) {
        if (QUORMTDErasePartitionRange(old.szDevice, old.Offset(), old.entry.size) < 0) {
            syslog(LOG_ERR, "%s: QUORMTDErasePartitionRange() %u - %u fail", "UPDTRollBack", old.Offset(),
                   old.Offset() + old.entry.size);
            return -1;
        }
        return 0;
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
    const std::string &backup = old.Backup();
    const std::string command = FlashDdCommandText(backup, old.szDevice, kRestoreBlockSize);
    syslog(LOG_ERR, "%s(%d): command=[%s]", "UPDTRollBack", __LINE__, command.c_str());
    if (FlashDdCopy(command.c_str(), backup, old.szDevice, kRestoreBlockSize) != 0)
        return -1;
    // The restore counts only once the device reads back as its backup.
    return HoldsBackup(old) ? 0 : -1;
}

// The directory's block is out of service from its erase to the end of its write: the two follow
// each other within the program, with no other program started between them. Its window is
// placed already (or it lies in the whole chip).
int RestoreWithinProgramOnce(const OldPartition &old)
{
    if (UnlockAndErase(old) != 0)
        return -1;
    const std::string &backup = old.Backup();
    if (FlashWriteFile(backup.c_str(), old.szDevice, old.entry.size, kFlashCopyChunk, old.Offset()) != 0)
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
    return Restore(old, RestoreWithinProgramOnce);
}

// A partition at its place in the whole chip, written only when it does not read back as its copy.
int RestoreInChip(const OldPartition &old)
{
    if (HoldsBackup(old)) {
        syslog(LOG_ERR, "%s: skip recoverying [%s]", "UPDTRollBack", old.szName);
        return 0;
    }
    return Restore(old, RestoreWithinProgramOnce);
}

// Calls action for the FIS directory's own partition (directory true) or for each other
// partition of the old directory, with its name spelled as the directory spells it; -1 when one
// of them has no device or the action failed.
template <typename Action>
int ForEachOld(const CopySource &source, const std::vector<FIS_ENTRY> &entries, bool directory, Action action)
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
        } else if (action(OldPartition{source.Of(szName), entry, szName, szDevice}) != 0) {
            result = -1;
        }
    }
    return result;
}

bool ReadOldDirectory(const std::string &dir, std::vector<FIS_ENTRY> &entries)
{
    if (FlashReadBackupDirectory(dir, entries))
        return true;
    syslog(LOG_ERR, "%s(%d): the backup [%s] holds no FIS directory to put back", "UPDTRollBack", __LINE__,
           dir.c_str());
    return false;
}

// Puts the flash back from the backup folder dir: the directory first, byte for byte (whatever the
// writing changed in it, entries of partitions it never reached included, is undone at once, and
// the partitions' entries need no rewrite of their own), then the partitions. One partition that
// cannot be restored does not stop the others.
int PutBack(const std::string &dir, const std::vector<FIS_ENTRY> &entries, bool ownBackup)
{
    int result = 0;
    if (!ownBackup || FlashAnyEntryMarked()) {
        syslog(LOG_ERR, "%s(%d): the flash is put back from the backup [%s]", "UPDTRollBack", __LINE__, dir.c_str());
        result = ForEachOld({dir, false}, entries, true, RestoreDirectory);
    }
    const auto restorePartition = [ownBackup](const OldPartition &old) { return RestorePartition(old, ownBackup); };
    if (ForEachOld({dir, false}, entries, false, restorePartition) != 0)
        result = -1;
    return result;
}

// The kernel registers the whole chip as its first device when it finds no partition at boot.
// That device starts where the bootloader, the first partition, does, and reaches past every
// partition the backup's directory names: further than the bootloader's own partition.
bool FindWholeChip(const std::vector<FIS_ENTRY> &entries, WholeChip &chip)
{
    const auto boot = std::find_if(entries.begin(), entries.end(), [](const FIS_ENTRY &entry) {
        char szName[FIS_NAME_SIZE + 1];
        return strcasecmp(QUORMTDFISName(entry.name, szName), "RedBoot") == 0;
    });
    struct mtd_info_user info;
    if (boot == entries.end() || QUORMTDGetDeviceInfo(kFirstMtdDevice, &info, sizeof(info)) < 0 ||
        info.size <= boot->size)
        return false;
    for (const FIS_ENTRY &entry : entries) {
        if (entry.flash_base < boot->flash_base ||
            uint64_t{entry.flash_base} - boot->flash_base + entry.size > info.size)
            return false;
    }
    chip = {kFirstMtdDevice, boot->flash_base};
    syslog(LOG_ERR, "%s(%d): the only flash device [%s] is the whole chip of 0x%08X bytes at 0x%08X: the kernel "
           "found no FIS directory when the system started", "UPDTRollBack", __LINE__, kFirstMtdDevice, info.size,
           chip.base);
    return true;
}

// Restores a partition at its place in the whole chip.
auto InChip(const WholeChip &chip)
{
    return [&chip](const OldPartition &old) {
        return RestoreInChip(OldPartition{old.backup, old.entry, old.szName, chip.szDevice, &chip});
    };
}

// Puts the backup back through the whole chip, each partition at its place in it, the directory
// first.
int PutBackThroughChip(const std::string &dir, const std::vector<FIS_ENTRY> &entries, const WholeChip &chip)
{
    syslog(LOG_ERR, "%s(%d): the flash is put back from the backup [%s] through [%s]", "UPDTRollBack", __LINE__,
           dir.c_str(), chip.szDevice);
    int result = ForEachOld({dir, false}, entries, true, InChip(chip));
    if (ForEachOld({dir, false}, entries, false, InChip(chip)) != 0)
        result = -1;
    return result;
}

} // namespace

int FlashPutBackWhole(const std::string &dir, bool &throughChip)
{
    throughChip = false;
    std::vector<FIS_ENTRY> entries;
    if (!ReadOldDirectory(dir, entries))
        return -1;
    WholeChip chip;
    throughChip = FindWholeChip(entries, chip);
    return throughChip ? PutBackThroughChip(dir, entries, chip) : PutBack(dir, entries, false);
}

int FlashPutBackDirectory(const std::string &copy, bool &throughChip)
{
    throughChip = false;
    std::vector<FIS_ENTRY> entries;
    if (!FlashReadDirectoryFile(copy, entries)) {
        syslog(LOG_ERR, "%s(%d): the copy [%s] holds no FIS directory to put back", "UPDTRollBack", __LINE__,
               copy.c_str());
        return -1;
    }
    WholeChip chip;
    throughChip = FindWholeChip(entries, chip);
    syslog(LOG_ERR, "%s(%d): the FIS directory is put back from its copy [%s] through [%s]", "UPDTRollBack",
           __LINE__, copy.c_str(), throughChip ? chip.szDevice : gszDevMtdPartition);
    return throughChip ? ForEachOld({copy, true}, entries, true, InChip(chip))
                       : ForEachOld({copy, true}, entries, true, RestoreDirectory);
}

int UPDTRollBack(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string dir = FlashRestoreDir();
    std::vector<FIS_ENTRY> entries;
    return ReadOldDirectory(dir, entries) ? PutBack(dir, entries, dir == FlashBackupDir()) : -1;
}
