// After an interrupted change of the flash, the partitions a run leaves alone: the interrupted
// run may have torn one this patch brings no image for, and a run that wrote only the others
// would end with success over it. One that holds the patch's image already is done.
#include <stdio.h>
#include <strings.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "flash_internal.h"
#include "updater.h"

namespace {

// Whether the partition the backup's entry old describes lies where it did and reads back as its
// copy in dir. Its window is placed from the directory first: a run killed in this boot may have
// left it elsewhere.
bool AsBackedUp(const std::string &dir, const FIS_ENTRY &old, const char *szName, const FIS_ENTRY *pEntries,
                int count)
{
    const char *szDevice = SzUPDTGetDeviceByName(szName);
    if (szDevice == nullptr)
        return true; // no partition the program writes
    const int now = GetIdxByName(szName, pEntries, count);
    if (now < 0 || pEntries[now].flash_base != old.flash_base || pEntries[now].size != old.size)
        return false;
    return QUORMTDModifyPartitionSize(szDevice, old.flash_base, old.size) >= 0 &&
           FlashCompareFile(FlashBackupPath(dir, szName).c_str(), szDevice, old.size, kFlashVerifyChunk, false) == 0;
}

// The refusal, for the user: which partition, why this update cannot mend it, and what can.
void ReportNotAsBackedUp(const char *szName, const std::string &dir)
{
    char szLeft[256];
    snprintf(szLeft, sizeof(szLeft),
             "The update was refused: the flash partition %s is not as the backup of an interrupted update holds it, "
             "and this update brings no image for it",
             szName);
    const std::string next = "run the interrupted update again, or restore the partition from the backup folder " + dir;
    UPDTSetUnfinishedMessage(szLeft, next.c_str());
}

} // namespace

int FlashCheckPartitionsOfATornChange()
{
    if (!UPDTHalfMayBeTorn(UpdtHalf::Flash) && !FlashRecordUnbelieved())
        return UPDT_OK;
    for (const std::string &name : UPDTRecordedPartitions()) {
        if (FlashEntryHasImage(name.c_str()))
            continue;
        syslog(LOG_ERR,
               "%s:%d the partition [%s] was being written by an interrupted update that no whole backup holds, and "
               "the patch brings no image for it: run the interrupted update's patch again",
               VLIBC_MODULE, __LINE__, name.c_str());
        const std::string message = "The update was interrupted while it wrote the partition " + name +
                                    ", which no backup holds whole, and this patch brings no image for it. Run the "
                                    "interrupted update again with its own patch before you reboot the system.";
        UPDTSetFlashAdvice(message.c_str());
        return UPDT_ERR_TOO_OLD_OR_WRITE;
    }
    return UPDT_OK;
}

int UPDTCheckUntouchedPartitions(const FIS_ENTRY *pEntries, int count)
{
    // Without a record, or with one that names no whole backup, there is nothing to compare with
    // (what such a change was writing is checked before the layout).
    if (UPDTRecordedBackup(UpdtHalf::Flash).empty() || FlashRecordUnbelieved())
        return UPDT_OK;
    const std::string dir = FlashRestoreDir();
    std::vector<FIS_ENTRY> entries;
    // A recorded backup that holds no directory is refused when the backup is made.
    if (!FlashReadBackupDirectory(dir, entries))
        return UPDT_OK;
    for (const FIS_ENTRY &old : entries) {
        char szName[FIS_NAME_SIZE + 1];
        QUORMTDFISName(old.name, szName);
        // A partition the patch brings an image for is written, or holds that image already: done.
        if (strcasecmp(szName, kFisDirectoryName) == 0 || FlashEntryHasImage(szName) ||
            AsBackedUp(dir, old, szName, pEntries, count))
            continue;
        syslog(LOG_ERR,
               "%s:%d the partition [%s] is not as the backup [%s] of an interrupted update holds it, and the "
               "patch brings no image for it: run the interrupted update again, or restore the partition from "
               "that backup",
               VLIBC_MODULE, __LINE__, szName, dir.c_str());
        ReportNotAsBackedUp(szName, dir);
        return UPDT_ERR_TOO_OLD_OR_WRITE;
    }
    return UPDT_OK;
}
