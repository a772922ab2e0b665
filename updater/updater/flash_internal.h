// Shared by the flash sources of the updater module: constants, FIS records, the backup
// folder's files and the comparison of a file with a flash device.
#pragma once

#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "updater.h"

// Erase requests go in steps of this size; a device erase block above it cannot be handled.
inline constexpr uint32_t kFlashEraseStep = 0x80000;
inline constexpr int kFlashWriteAttempts = 3;
inline constexpr size_t kFlashCopyChunk = 0x4000;
inline constexpr size_t kFlashVerifyChunk = 0x2000;

// The record that rewrites one FIS entry: cleared, so that no byte of an earlier name stays
// behind a shorter one, and the name cut to the 15 characters the record holds.
inline FIS_ENTRY_MODIFY FlashFisRecord(const char *szName, uint32_t base, uint32_t size, uint32_t datalen)
{
    FIS_ENTRY_MODIFY record;
    memset(&record, 0, sizeof(record));
    memcpy(record.name, szName, strnlen(szName, sizeof(record.name) - 1));
    record.flash_base = base;
    record.size = size;
    record.data_length = datalen;
    return record;
}

// "<patch directory>/b@ckup", where the partitions are copied before the update.
inline std::string FlashBackupDir() { return std::string(gszPatchDir) + "/" + kFlashBackupDir; }

// "<backup folder>/mtd_<name>", the copy of one partition in a backup folder.
inline std::string FlashBackupPath(const std::string &dir, const char *szName) { return dir + "/mtd_" + szName; }

// "<patch directory>/b@ckup/mtd_<name>", the copy of one partition as it was before the update.
inline std::string FlashBackupPath(const char *szName) { return FlashBackupPath(FlashBackupDir(), szName); }

// "<patch directory>/b@ckup.earlier", the backup an interrupted earlier run made.
inline std::string FlashEarlierBackupDir() { return std::string(gszPatchDir) + "/" + kFlashEarlierBackupDir; }

// "<patch directory>/<file>", the image the patch brings for an entry.
inline std::string FlashImagePath(const PATCHINFO &entry)
{
    return std::string(gszPatchDir) + "/" + (entry.file != nullptr ? entry.file : "");
}

// Whether some partition of gPatchInfo needs more erase blocks than it has.
inline bool FlashAnyNegativeBalance()
{
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].balance < 0)
            return true;
    }
    return false;
}

// Whether some partition of gPatchInfo is to be written.
inline bool FlashAnyEntryMarked()
{
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1)
            return true;
    }
    return false;
}

// Whether the patch brings an image for the partition named szName: the run writes it, or it
// holds that image already (a bootloader whose bytes match it is not written again).
inline bool FlashEntryHasImage(const char *szName)
{
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (strcasecmp(gPatchInfo[i].part, szName) == 0)
            return gPatchInfo[i].fneedupdate == 1 || (gPatchInfo[i].file != nullptr &&
                                                      access(FlashImagePath(gPatchInfo[i]).c_str(), F_OK) == 0);
    }
    return false;
}

// Whether the run is to write the partition named szName.
inline bool FlashEntryMarked(const char *szName)
{
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1 && strcasecmp(gPatchInfo[i].part, szName) == 0)
            return true;
    }
    return false;
}

// Where the FIS directory says the flash lies: from the bootloader's base to the end of the
// directory's own partition (later entries of the same name override earlier ones; a name
// absent leaves 0).
struct FlashExtent {
    uint32_t bootBase;
    uint32_t fisBase;
    uint32_t fisSize;
};

inline FlashExtent FlashExtentOf(const FIS_ENTRY *pEntries, int count)
{
    FlashExtent extent = {0, 0, 0};
    char szName[FIS_NAME_SIZE + 1];
    for (int i = 0; i < count; ++i) {
        QUORMTDFISName(pEntries[i].name, szName);
        if (strcasecmp(szName, kFisDirectoryName) == 0) {
            extent.fisBase = pEntries[i].flash_base;
            extent.fisSize = pEntries[i].size;
        } else if (strcasecmp(szName, "RedBoot") == 0) {
            extent.bootBase = pEntries[i].flash_base;
        }
    }
    return extent;
}

// Every partition of the table that is to be written has its device and an image that can be
// written into it; logs the first that has not. Checked before the first change.
bool FlashTableCanBeWritten(const PATCHINFO *pTable, int count);

// The whole blocks of blockSize bytes that hold bytes.
inline uint64_t FlashBlocksFor(uint64_t bytes, uint32_t blockSize)
{
    return bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0);
}

// A block count as the log shows it.
inline int FlashLoggedCount(uint64_t count) { return static_cast<int>(std::min<uint64_t>(count, INT32_MAX)); }

// A balance of erase blocks as the table holds it.
inline int32_t FlashClampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The dd command line "/bin/dd if="<source>" of="<target>" bs=<blockSize>" as the log shows it.
inline std::string FlashDdCommandText(const std::string &source, const std::string &target, uint32_t blockSize)
{
    return "/bin/dd if=\"" + source + "\" of=\"" + target + "\" bs=" + std::to_string(blockSize);
}

// Copies source onto target with dd, by argument vector so that no name reaches a shell;
// szCommandText is how the log shows it. 0, or -1 with the failure logged.
inline int FlashDdCopy(const char *szCommandText, const std::string &source, const std::string &target,
                       uint32_t blockSize)
{
    const std::string input = "if=" + source;
    const std::string output = "of=" + target;
    const std::string bs = "bs=" + std::to_string(blockSize);
    return UPDTExecuteArgs(szCommandText, "/bin/dd", input.c_str(), output.c_str(), bs.c_str(), nullptr);
}

// The backup folder that holds the flash's last whole state, from which a put-back restores it:
// the one the run record names, else the run's own "b@ckup". A record that was not believed when
// the run judged it names no folder to restore from.
std::string FlashRestoreDir();

// Judges the run record at the start of the flash work: the backup it names when that is one of
// the program's own folders of this patch directory ("b@ckup" or "b@ckup.earlier") and whole;
// else "" (no record, or one that is not believed, logged).
std::string FlashJudgeRecord();
// Whether the run record named a change of the flash whose backup was not believed.
bool FlashRecordUnbelieved();

// Whether the folder dir holds a whole backup: the directory it holds names partitions, each of
// which has its file there at the full size the entry gives.
bool FlashBackupIsWhole(const std::string &dir);

// Puts the whole backup dir back: the FIS directory first, byte for byte, then every partition
// that does not read back as its copy, each read back. 0, or -1 logged. throughChip is set when
// the kernel found no directory at boot and the only flash device is the whole chip: the backup
// then goes back through it, and the kernel finds the partitions again only once the system
// starts again.
int FlashPutBackWhole(const std::string &dir, bool &throughChip);

// The entries of the FIS directory the file at path holds (a copy of its partition), up to its
// end mark: false when it holds none, or more than a flash has, or a name that is no file name.
bool FlashReadDirectoryFile(const std::string &path, std::vector<FIS_ENTRY> &entries);

// Keeps the FIS directory's partition, as the flash holds it now, as the copy beside the run
// records, named in the flash's record: before a run's first change of the directory. 0, or -1
// logged.
int FlashKeepDirectoryCopy(const FIS_ENTRY *pEntries, int count);
// The copy of the FIS directory the flash's record names, when it is the program's own file, of
// the size and checksum its line gives, holding a directory whose partitions lie within the flash
// and none over another; else "" (a copy named but not believed is logged).
std::string FlashBelievedDirectoryCopy();
// Puts the FIS directory back from its copy, byte for byte, read back; through the whole chip
// when the kernel found no directory at boot (throughChip is then set). 0, or -1 logged.
int FlashPutBackDirectory(const std::string &copy, bool &throughChip);

// Where a change of the flash is recorded that no whole backup holds (a group update's, one whose
// backup is gone or not believed), a partition an interrupted run was about to write cannot be
// compared with anything, and only its image makes it whole again: a patch that brings none is
// refused (20, logged, with the message that asks for the interrupted update's own patch), before
// the layout is checked, which would refuse it with a cause a run again could not mend.
int FlashCheckPartitionsOfATornChange();

// The patch table as the writing will make it: gPatchInfo, rebalanced (its copy in plan) where a
// partition must grow, which shows where each partition will lie and which are written. False
// when the rebalancing cannot be done.
bool FlashPlannedTable(PATCHINFO (&plan)[kPatchInfoCapacity + 1]);

// Whether the FIS directory's partitions lie within the flash and none over another (each
// fault logged).
bool FlashDirectoryIsSound(const FIS_ENTRY *pEntries, int count);

// The entries of the FIS directory copied into the backup folder dir, up to its end mark: false
// when it holds none, or more than a flash has, or a name that is no file name.
bool FlashReadBackupDirectory(const std::string &dir, std::vector<FIS_ENTRY> &entries);

// Writes the file szSrc, which must hold exactly expected bytes, onto szDevice from its byte
// deviceOffset on, in chunks within the program (no other program between the erase before it and
// the write): 0, or -1 logged.
int FlashWriteFile(const char *szSrc, const char *szDevice, int64_t expected, size_t cbChunk, off_t deviceOffset = 0);

// The room the backup of every partition of the FIS directory needs in the patch directory,
// and the room free there (when it could be measured).
struct UpdtBackupRoom {
    uint64_t needed;
    uint64_t available;
    bool known;
};

UpdtBackupRoom UPDTFlashBackupRoom(const FIS_ENTRY *pEntries, int count);
// Logs, after a failed backup, the room it needed and the room that was free when it started.
void UPDTLogBackupRoom(const UpdtBackupRoom &room);

// Compares the expected bytes of szDevice from its byte deviceOffset on, read through the
// platform's flash reads, with the file szSrc, which must hold exactly that many; with
// countProgress each chunk counts as done flash work. 0 when they agree, else -1 with the
// difference logged.
int FlashCompareFile(const char *szSrc, const char *szDevice, int64_t expected, size_t cbChunk, bool countProgress,
                     off_t deviceOffset = 0);
