// The update run's flash step: the tables, the flash driver's buffer, the bootloader script,
// and the MTD flash work from reading the FIS directory to writing the partitions, or on a
// device with dedicated boot partitions the boot-partition pass in its place.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>

#include "flash_internal.h"
#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kBootloaderScript = "uboot_do_upd.sh";
constexpr const char *kBootloaderStep = "QUORRedBootUpdCheckAndApply";

// Progress records of the MTD work; after an eMMC pass they start higher in the stage.
int MtdProgress(int plain, int afterEmmc) { return gEmmcBoot ? afterEmmc : plain; }

void SetStage(char &stage, char letter, int value)
{
    stage = letter;
    UPDTSetProgress(letter, value);
}

// The patch's bootloader script; only a shell that cannot be started, or a script ended by a
// signal, fails the step. ran is set when the script was started, as it may have rewritten the
// bootloader.
int RunBootloaderScript(bool &ran)
{
    ran = false;
    if (access(kBootloaderScript, F_OK) != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", VLIBC_MODULE, __LINE__, kBootloaderStep,
               __LINE__, kBootloaderScript);
        return UPDT_OK;
    }
    ran = true;
    char szCommand[64];
    snprintf(szCommand, sizeof(szCommand), "/bin/sh %s", kBootloaderScript);
    // Started and waited for as every other child, in the run's process group and the patch
    // directory: a stop signal to the group ends the script and reaches the run too, which ends
    // at its next stop point. Its exit status is not looked at.
    const int ret =
        VLIBCProcExecl("/bin/sh", VLIBC_FORK_CLOSE_LOCKS, kBootloaderScript, static_cast<const char *>(nullptr));
    if (const int stop = UPDTStopPoint(); stop != UPDT_OK)
        return stop;
    if (ret >= 0)
        return UPDT_OK;
    syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", VLIBC_MODULE, __LINE__, kBootloaderStep, __LINE__, szCommand);
    syslog(LOG_ERR, "%s:%d fail to check if the uboot update is needed", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_INIT_TABLE;
}

// A directory that cannot be read is what a power cut while an entry was rewritten leaves:
// says so, and names the backup files that hold it as it was.
int DirectoryUnreadable()
{
    syslog(LOG_ERR, "%s:%d the FIS directory [%s] cannot be read", VLIBC_MODULE, __LINE__, gszDevMtdPartition);
    for (const std::string &dir : {FlashEarlierBackupDir(), FlashBackupDir()}) {
        const std::string copy = dir + "/mtd_" + kFisDirectoryName;
        if (access(copy.c_str(), F_OK) == 0)
            syslog(LOG_ERR, "%s:%d the backup file [%s] holds the FIS directory as it was before an interrupted update",
                   VLIBC_MODULE, __LINE__, copy.c_str());
    }
    return UPDT_ERR_READ_FIS;
}

// Reads the FIS directory into fis. A directory without entries describes no flash to update.
int ReadFisDirectory(UpdtFisDirectory &fis)
{
    int cbDirectory = 0;
    if (QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbDirectory) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to get partition info", VLIBC_MODULE, __LINE__);
        return DirectoryUnreadable();
    }
    const size_t count = static_cast<size_t>(cbDirectory) / sizeof(FIS_ENTRY);
    fis.pEntries.reset(new (std::nothrow) FIS_ENTRY[count]);
    if (!fis.pEntries) {
        const int err = ENOMEM;
        syslog(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", VLIBC_MODULE, __LINE__, err, strerror(err));
        return UPDT_ERR_VERIFY_BOOT;
    }
    int cbRead = 0;
    fis.count = QUORMTDGetPartitionInfo(gszDevMtdPartition, fis.pEntries.get(), cbDirectory, &cbRead);
    if (fis.count <= 0) {
        fis.count = 0;
        syslog(LOG_ERR, "%s:%d fail to get partition info", VLIBC_MODULE, __LINE__);
        return DirectoryUnreadable();
    }
    syslog(LOG_ERR, "%s:%d number of partitions = [%d]", VLIBC_MODULE, __LINE__, fis.count);
    char szName[FIS_NAME_SIZE + 1];
    for (int i = 0; i < fis.count; ++i) {
        const FIS_ENTRY &entry = fis.pEntries[i];
        syslog(LOG_ERR, "%s:%d [%s]  0x%08X  0x%08X  0x%08X\n", VLIBC_MODULE, __LINE__,
               QUORMTDFISName(entry.name, szName), entry.flash_base, entry.size, entry.data_length);
    }
    return UPDT_OK;
}

// Tells whoever recovers the device that the refusal changed nothing, and where the backup
// folder is when there is one (an interrupted earlier run may have left the only whole copy of
// the old partitions in it). A bootloader script that has run may have changed the bootloader, and
// a flash put back from the recorded backup is left as that backup holds it.
void LogLeftAsItIs(bool scriptRan, UpdtRepair repaired)
{
    if (scriptRan)
        syslog(LOG_ERR, "%s:%d the bootloader script [%s] has run before the refusal: it may have changed the bootloader",
               VLIBC_MODULE, __LINE__, kBootloaderScript);
    const std::string earlier = FlashEarlierBackupDir();
    if (access(earlier.c_str(), F_OK) == 0)
        syslog(LOG_ERR, "%s:%d the backup folder [%s] of an interrupted earlier run is kept", VLIBC_MODULE, __LINE__,
               earlier.c_str());
    const std::string backup = FlashBackupDir();
    const char *szRefused =
        repaired == UpdtRepair::WholeBackup ? "refused once the flash was put back: the flash is left as its backup holds it"
        : repaired == UpdtRepair::DirectoryCopy
            ? "refused once the FIS directory was put back from its copy: the flash is left as it is, its directory "
              "as the copy holds it"
            : "refused before any change: the flash is left as it is";
    if (access(backup.c_str(), F_OK) == 0)
        syslog(LOG_ERR, "%s:%d %s, and the backup folder [%s] is kept", VLIBC_MODULE, __LINE__, szRefused,
               backup.c_str());
    else
        syslog(LOG_ERR, "%s:%d %s", VLIBC_MODULE, __LINE__, szRefused);
}

// The sentence after a directory that cannot be put back from its copy: the user puts the copy
// back by hand.
std::string DirectoryNotRepairedMessage(const std::string &copy)
{
    return "The flash cannot be read, and the update cannot put its FIS directory back from the copy " + copy +
           " it kept. Keep the system running and write that copy back into the FIS Directory partition by hand "
           "before it is started again.";
}

// A FIS directory the run can go on from: one that can be read, with no partition over another
// or outside the flash.
int ReadUsableDirectory(UpdtFisDirectory &fis)
{
    const int code = ReadFisDirectory(fis);
    if (code != UPDT_OK || FlashDirectoryIsSound(fis.pEntries.get(), fis.count))
        return code;
    return UPDT_ERR_READ_FIS;
}

// What a repair puts back from where, for its log lines: "the flash" from "the backup" (a whole
// backup folder), or "the FIS directory" from "its copy".
struct RepairSource {
    const char *szWhat;
    const char *szFrom;
    const std::string &path;
    int (*putBack)(const std::string &, bool &);
    std::string notRepairedMessage;
    UpdtRepair kind;
};

// Puts back what source holds and goes on from the directory that then reads back; through the
// whole chip (the kernel found no directory when the system started), what was put back is whole,
// but the partitions come back only with the next start: the run ends there and says so.
int RepairFrom(UpdtFisDirectory &fis, const RepairSource &source)
{
    int putBack;
    bool throughChip = false;
    {
        const UpdtChangeScope change;
        putBack = source.putBack(source.path, throughChip);
    }
    fis.repaired = putBack == 0 ? source.kind : UpdtRepair::None;
    const bool repaired = putBack == 0;
    if (repaired && throughChip) {
        syslog(LOG_ERR, "%s:%d %s is put back from %s [%s] and read back: the system must be started again for its "
               "kernel to find the partitions before the update is run again", VLIBC_MODULE, __LINE__, source.szWhat,
               source.szFrom, source.path.c_str());
        UPDTSetFlashAdvice(kUpdtFlashRestartMessage);
        return UPDT_ERR_READ_FIS;
    }
    const int code = repaired ? ReadUsableDirectory(fis) : UPDT_ERR_READ_FIS;
    if (code != UPDT_OK) {
        syslog(LOG_ERR, "%s:%d %s could not be put back from %s [%s]", VLIBC_MODULE, __LINE__, source.szWhat,
               source.szFrom, source.path.c_str());
        UPDTSetFlashAdvice(source.notRepairedMessage.c_str());
        return code;
    }
    syslog(LOG_ERR, "%s:%d %s is put back from %s [%s] and read back: the run goes on from it", VLIBC_MODULE,
           __LINE__, source.szWhat, source.szFrom, source.path.c_str());
    return UPDT_OK;
}

// A directory the run cannot go on from, and no whole backup of the flash: the copy of the
// directory the interrupted run kept before it changed it goes back, and the run goes on from it,
// writing every image the patch brings. Without a copy to believe, nothing the program kept can
// put the directory back: the message says what the user can do.
int RepairFromDirectoryCopy(UpdtFisDirectory &fis)
{
    const std::string copy = FlashBelievedDirectoryCopy();
    if (copy.empty()) {
        if (FlashRecordUnbelieved() || UPDTChangeRecorded(UpdtHalf::Flash))
            UPDTSetFlashAdvice(access(FlashBackupDir().c_str(), F_OK) == 0 ? kUpdtFlashNotRepairedMessage
                                                                            : kUpdtFlashNoCopyMessage);
        return UPDT_ERR_READ_FIS;
    }
    syslog(LOG_ERR, "%s:%d the flash is not in a state the run can go on from, and no whole backup holds it: its FIS "
           "directory is put back first from the copy [%s] the interrupted update kept", VLIBC_MODULE, __LINE__,
           copy.c_str());
    return RepairFrom(fis, {"the FIS directory", "its copy", copy, FlashPutBackDirectory,
                            DirectoryNotRepairedMessage(copy), UpdtRepair::DirectoryCopy});
}

// A directory the run cannot go on from is what a run killed or cut while it moved partitions or
// put the directory back leaves; the whole backup the record names puts the flash back as it was
// before that run, and the run goes on from there; without one, the directory's copy puts the
// directory back. When neither can, the refusal says what to do.
int RepairFromRecordedBackup(UpdtFisDirectory &fis, const std::string &backup)
{
    if (backup.empty())
        return RepairFromDirectoryCopy(fis);
    syslog(LOG_ERR, "%s:%d the flash is not in a state the run can go on from: it is put back first from the whole "
           "backup [%s] of an interrupted update", VLIBC_MODULE, __LINE__, backup.c_str());
    return RepairFrom(fis, {"the flash", "the backup", backup, FlashPutBackWhole, kUpdtFlashNotRepairedMessage,
                           UpdtRepair::WholeBackup});
}

// The FIS directory, the patch table, the layout they make and the images against the patch's list,
// before anything is written (but a repair from the recorded backup).
int ReadAndCheckMtdFlash(UpdtFisDirectory &fis)
{
    const std::string backup = FlashJudgeRecord();
    int code = ReadUsableDirectory(fis);
    if (code == UPDT_ERR_READ_FIS)
        code = RepairFromRecordedBackup(fis, backup);
    if (code != UPDT_OK)
        return code;
    // An eMMC pass reports 10 to 50 after these checks: its flash work reports 60 when it starts.
    if (!gEmmcBoot)
        UPDTSetProgress('P', 10);
    if (UPDTInitPatchInfo(fis.pEntries.get(), fis.count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info ", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_INIT_TABLE;
    }
    int checked = FlashCheckPartitionsOfATornChange();
    if (checked == UPDT_OK)
        checked = UPDTCheckFlashLayout(fis.pEntries.get(), fis.count);
    if (checked == UPDT_OK)
        checked = UPDTCheckImagesWithList(false);
    return checked == UPDT_OK ? UPDTCheckUntouchedPartitions(fis.pEntries.get(), fis.count) : checked;
}

// The MTD flash work, checked before the bootloader script; rollBack is set when the flash may
// have been changed.
int PatchMtdFlash(UpdtFisDirectory &fis, bool &rollBack, bool scriptRan)
{
    if (gEmmcBoot)
        UPDTSetProgress('P', 60);
    UPDTSetProgress('P', MtdProgress(20, 70));
    if (!gGroupUpdate) {
        const UpdtBackupRoom room = UPDTFlashBackupRoom(fis.pEntries.get(), fis.count);
        fis.backupMade = true;
        if (UPDTBackupOldPartition(fis.pEntries.get(), fis.count) < 0) {
            syslog(LOG_ERR, "%s:%d fail to backup old patch info ", VLIBC_MODULE, __LINE__);
            UPDTLogBackupRoom(room);
            return UPDT_ERR_BACKUP;
        }
    }
    if (const int stop = UPDTStopPoint(); stop != UPDT_OK)
        return stop;
    UPDTSetProgress('P', MtdProgress(60, 80));
    // A cut while the kernel rewrites an entry, or while a partition moves, leaves a directory no
    // run can go on from: its last whole state is kept first, in every mode.
    if ((FlashAnyEntryMarked() || FlashAnyNegativeBalance()) &&
        FlashKeepDirectoryCopy(fis.pEntries.get(), fis.count) != 0)
        return UPDT_ERR_BACKUP;
    // From here until the flash is whole again, a later run knows of the change and keeps the
    // backup that holds its last whole state (a group update keeps none); a change an
    // interrupted run left is recorded already.
    const bool recordedHere = !UPDTChangeRecorded(UpdtHalf::Flash);
    if (recordedHere && (fis.backupMade ? UPDTRecordChange(UpdtHalf::Flash, FlashBackupDir())
                                        : UPDTRecordUnbackedChange(UpdtHalf::Flash)) != 0)
        return UPDT_ERR_BACKUP;
    int patched;
    {
        const UpdtChangeScope change;
        patched = UPDTDoPatch(fis.pEntries.get(), fis.count);
    }
    fis.changed = patched == kUpdtPatchFailed || (patched == kUpdtPatchDone && FlashAnyEntryMarked());
    if (patched != kUpdtPatchDone) {
        syslog(LOG_ERR, "%s:%d fail to patch new binaries!!", VLIBC_MODULE, __LINE__);
        // A refusal before any change leaves nothing to roll back, and a rollback that rewrites
        // the flash for nothing could itself be cut.
        rollBack = patched != kUpdtPatchRefused;
        if (!rollBack) {
            if (recordedHere)
                UPDTRecordDone(UpdtHalf::Flash);
            LogLeftAsItIs(scriptRan, fis.repaired);
        }
        return UPDT_ERR_TOO_OLD_OR_WRITE;
    }
    UPDTSetProgress('P', 100);
    return UPDT_OK;
}

// The eMMC pass, with the stop signals held until it has ended.
int EmmcPassHeld(int smallUpdate)
{
    const UpdtChangeScope change;
    return UPDTEmmcPass(smallUpdate);
}

// The boot-partition pass, with the stop signals held until it has ended. A signal during it
// ends the run now; the images it installed and verified go back first.
int BootPartitionPassHeld(int smallUpdate, bool &rollBack)
{
    int code;
    {
        const UpdtChangeScope change;
        code = UPDTBootPartitionPass(smallUpdate, rollBack);
    }
    if (code != UPDT_OK || UPDTStopSignal() == 0)
        return code;
    const UpdtChangeScope change;
    UPDTBootPartitionRestore();
    return UPDTStopPoint();
}

// The boot images where the device boots from its eMMC, then the MTD flash.
int PatchEmmcAndMtdFlash(UpdtFisDirectory &fis, bool &rollBack, int smallUpdate, bool scriptRan)
{
    int code = gEmmcBoot ? EmmcPassHeld(smallUpdate) : UPDT_OK;
    if (code != UPDT_OK)
        return code;
    code = UPDTStopPoint();
    if (code == UPDT_OK)
        code = PatchMtdFlash(fis, rollBack, scriptRan);
    // The boot images are new already: a failure that leaves the flash as it was, and so
    // has no rollback, puts them back here.
    if (code != UPDT_OK && !rollBack && gEmmcBoot) {
        const UpdtChangeScope change;
        UPDTEmmcRestore();
    }
    return code;
}

} // namespace

int UPDTFlashBuffer(int take)
{
    if (PlatFlashBuffer(take) == 0)
        return UPDT_OK;
    const int err = errno;
    syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", VLIBC_MODULE, __LINE__, err,
           strerror(err));
    if (err == ENOSYS)
        return UPDT_OK;
    UPDTSetStopMessage();
    return UPDT_ERR_FLASH_BUFFER;
}

int UPDTFlashStep(const UPDT_RUN_OPTIONS &options, UpdtFisDirectory &fis, char &stage, bool &rollBack)
{
    rollBack = false;
    syslog(LOG_ERR, "%s:%d ==== Start flash update ====", VLIBC_MODULE, __LINE__);
    if (options.bootPartitions) {
        UPDTInstallBootPartitionTable();
    } else {
        if (gEmmcBoot)
            UPDTInstallEmmcTable();
        UPDTInstallMtdTables();
        syslog(LOG_ERR, "%s:%d This is tornel, gszDevMtdPartition=[%s]", VLIBC_MODULE, __LINE__,
               gszDevMtdPartition);
    }

    SetStage(stage, 'A', 10);
    int code = UPDTFlashBuffer(1);
    if (code != UPDT_OK)
        return code;
    SetStage(stage, 'P', 0);
    code = UPDTStopPoint();
    if (code != UPDT_OK)
        return code;
    // What can refuse the patch before any change is checked before the bootloader script runs
    // (a script may rewrite the bootloader) and before the boot images of an eMMC are replaced.
    code = options.bootPartitions ? UPDTCheckImagesWithList(true) : ReadAndCheckMtdFlash(fis);
    if (code != UPDT_OK) {
        LogLeftAsItIs(false, fis.repaired);
        return code;
    }
    bool scriptRan = false;
    code = RunBootloaderScript(scriptRan);
    if (code == UPDT_OK)
        code = UPDTStopPoint();
    if (code == UPDT_OK)
        code = options.bootPartitions ? BootPartitionPassHeld(options.smallUpdate, rollBack)
                                      : PatchEmmcAndMtdFlash(fis, rollBack, options.smallUpdate, scriptRan);
    if (code != UPDT_OK) {
        // No rollback puts back what the script may have written.
        if (scriptRan)
            UPDTSetUnfinishedMessage("The update was refused after its bootloader script had run, which may have "
                                     "changed the bootloader",
                                     "mend the cause the system log names, then run the update again");
        return code;
    }
    syslog(LOG_ERR, "%s:%d ==== Finish flash update ====", VLIBC_MODULE, __LINE__);
    return UPDT_OK;
}
