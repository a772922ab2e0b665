// The full update run: a sequence of steps, each returning the run's result code.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr size_t kPatchUniqueSize = 129;
constexpr const char *kPatchProgram = "updater_manutil";
constexpr const char *kNoFlashMarker = "noflashupdate";
constexpr const char *kCongratulations = "Congratulations!! The update has been completed!!";

// State of one run.
struct UpdtRun {
    UPDT_RUN_OPTIONS options;
    int code = UPDT_OK; // the run's result code
    char stage = 'A';   // letter of the last progress record
    PATCH_VERSION_INFO patch = {};
};

// The directory the run started in: opened before anything else, entered again at the end of
// the run (code 2 when that fails).
class StartDirectoryScope {
public:
    explicit StartDirectoryScope(int &code) : code_(code), fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            return;
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", VLIBC_MODULE, __LINE__, err,
               strerror(err));
        code_ = UPDT_ERR_OPEN_CWD;
    }
    ~StartDirectoryScope()
    {
        if (fd_ < 0)
            return;
        if (fchdir(fd_) != 0)
            code_ = UPDT_ERR_RETURN_CWD;
        close(fd_);
    }
    StartDirectoryScope(const StartDirectoryScope &) = delete;
    StartDirectoryScope &operator=(const StartDirectoryScope &) = delete;

    bool IsOpen() const { return fd_ >= 0; }

private:
    int &code_;
    int fd_;
};

// The flash driver's buffer is given back at the end of every run past its start,
// whether or not it was asked for. A refusal, unless the kernel has no such call, replaces the
// code by 23.
class FlashBufferScope {
public:
    explicit FlashBufferScope(int &code) : code_(code) {}
    ~FlashBufferScope()
    {
        if (UPDTFlashBuffer(0) != UPDT_OK)
            code_ = UPDT_ERR_FLASH_BUFFER;
    }
    FlashBufferScope(const FlashBufferScope &) = delete;
    FlashBufferScope &operator=(const FlashBufferScope &) = delete;

private:
    int &code_;
};

// Changes into the patch directory named by the program's path and keeps its
// absolute path in gszPatchDir.
int EnterPatchDirectory(const char *szProgram)
{
    char szDir[sizeof(gszPatchDir)] = "";
    if (szProgram == nullptr)
        szProgram = "";
    // A cut path would name some other directory.
    if (strlen(szProgram) >= sizeof(szDir)) {
        errno = ENAMETOOLONG;
    } else {
        memcpy(szDir, szProgram, strlen(szProgram) + 1);
        char *pSlash = strrchr(szDir, '/');
        if (pSlash != nullptr)
            *pSlash = '\0';
        else
            snprintf(szDir, sizeof(szDir), "%s/upd@te", gszVolume);
        if (chdir(szDir) == 0 && getcwd(gszPatchDir, sizeof(gszPatchDir)) != nullptr)
            return UPDT_OK;
    }
    int err = errno;
    syslog(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", VLIBC_MODULE, __LINE__, err, strerror(err));
    return UPDT_ERR_CHDIR_PATCH;
}

// A small update only checks that the patch is meant for this system.
bool SmallUpdateUniqueMatches()
{
    SYS_VERSION_INFO sys = {};
    int code = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &code) != 0)
        return false;
    char szVersionFile[4096];
    snprintf(szVersionFile, sizeof(szVersionFile), "%s/%s", gszPatchDir, "VERSION");
    if (!UPDTIsVersionFileUsable(szVersionFile)) {
        syslog(LOG_ERR, "%s:%d the file [%s] is not exist", VLIBC_MODULE, __LINE__, szVersionFile);
        UPDTLogVersionFileFault(szVersionFile);
        return false;
    }
    char szUnique[kPatchUniqueSize] = "";
    if (VLIBCFileGetKeyValue(szVersionFile, "unique", szUnique, sizeof(szUnique), 0) < 1) {
        syslog(LOG_ERR, "%s:%d Fail to Read Patch Unique", VLIBC_MODULE, __LINE__);
        return false;
    }
    return UPDTSameUnique(sys.unique, szUnique);
}

// The check the options ask for; a group update without -r has none.
int CheckPatch(UpdtRun &run)
{
    if (run.options.smallUpdate) {
        if (SmallUpdateUniqueMatches())
            return UPDT_OK;
        syslog(LOG_ERR, "%s:%d fail to analyze smallupdate Unique", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_UNIQUE_MISMATCH;
    }
    if (gGroupUpdate)
        return UPDT_OK;
    int code = UPDTAnalyze(gNetworkInstall, &run.patch);
    if (code != UPDT_OK)
        syslog(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", VLIBC_MODULE, __LINE__, code, strerror(errno));
    return code;
}

// The patch's own program, when it has one; its failure is only logged.
void RunPatchProgram()
{
    char szProgram[4096]; // the longest patch directory and the name fit: never a cut path
    snprintf(szProgram, sizeof(szProgram), "%s/%s", gszPatchDir, kPatchProgram);
    if (access(szProgram, F_OK) != 0)
        return;
    syslog(LOG_ERR, "%s:%d %s exist, execute %s", VLIBC_MODULE, __LINE__, kPatchProgram, kPatchProgram);
    if (VLIBCProcExeclQuiet(szProgram, gszPatchDir, gszVolume, nullptr, nullptr) != 0)
        syslog(LOG_ERR, "%s:%d Fail to execute %s", VLIBC_MODULE, __LINE__, szProgram);
}

// A patch that leaves the flash alone says so with a marker file.
bool FlashUpdateSkipped()
{
    if (access(kNoFlashMarker, F_OK) != 0)
        return false;
    syslog(LOG_ERR, "%s:%d ==== Skip flash update ====", VLIBC_MODULE, __LINE__);
    return true;
}

// The post-action: the System-Migration copy and the hand-over of the system archive; a group
// update has none.
int RunPostAction(UpdtRun &run)
{
    run.stage = 'C';
    UPDTSetProgress('C', 0);
    if (gGroupUpdate)
        return UPDT_OK;
    return UPDTPostAction(&run.patch, &run.options);
}

// The success report.
void ReportUpdateCompleted(UpdtRun &run)
{
    UPDTSetProgress('C', 100);
    syslog(LOG_ERR, "%s:%d ==== Finish updater post-action ====", VLIBC_MODULE, __LINE__);
    run.stage = run.options.finalLetterS ? 'S' : 'R';
    UPDTSetProgress(run.stage, 0);
    syslog(LOG_ERR, "%s:%d %s", VLIBC_MODULE, __LINE__, kCongratulations);
    UPDTAppendLog(kCongratulations);
}

// The boot images this run installed belong to a run that ended with success: their backup is
// no longer the device's only memory of a whole set. A run that left them alone says nothing
// about an earlier change that was interrupted.
void EndBootImagesChange(const UPDT_RUN_OPTIONS &options, bool flashSkipped)
{
    if (!flashSkipped && (options.bootPartitions || gEmmcBoot))
        UPDTRecordDone(UpdtHalf::Boot);
}

// The boot images and the flash as they were before the run, and nothing handed over left on
// the volume. A device with dedicated boot partitions has no eMMC pass and reads no FIS
// directory; its boot images go back unless the failed pass has put them back itself.
// False when the flash could not be put back whole.
bool RollBack(const UpdtFisDirectory &fis, const UPDT_RUN_OPTIONS &options, bool passRestored)
{
    const UpdtChangeScope change;
    if (options.bootPartitions) {
        if (!passRestored)
            UPDTBootPartitionRestore();
    } else if (gEmmcBoot) {
        UPDTEmmcRestore();
    }
    bool flashBack = true;
    if (fis.count > 0 && UPDTRollBack(fis.pEntries.get(), fis.count) < 0) {
        syslog(LOG_ERR, "%s:%d UPDTRollBack() fail", VLIBC_MODULE, __LINE__);
        flashBack = false;
    }
    UPDTRemoveUpgradeFiles();
    return flashBack;
}

// How the run leaves the flash, by what its flash step did and whether the rollback ran.
UpdtFlashOutcome FlashOutcome(int code, const UpdtFisDirectory &fis, bool rolledBack, bool flashBack)
{
    if (rolledBack)
        return flashBack ? UpdtFlashOutcome::PutBack : UpdtFlashOutcome::Torn;
    if (!fis.changed)
        return UpdtFlashOutcome::Untouched;
    return code == UPDT_OK ? UpdtFlashOutcome::Written : UpdtFlashOutcome::Torn;
}

// The patching: the patch's own program, the flash, the post-action, the success report,
// the rollback and the clean-up. A failure of the flash step before the flash can have
// changed ends the run at once.
int PatchSystem(UpdtRun &run)
{
    if (const int code = UPDTCheckPlacesWritable(run.options); code != UPDT_OK)
        return code;
    if (!gGroupUpdate && !run.options.smallUpdate) {
        if (const int code = UPDTAfterStep(UPDTCheckArchive()); code != UPDT_OK)
            return code;
    }
    RunPatchProgram();
    if (const int code = UPDTStopPoint(); code != UPDT_OK)
        return code;
    const bool flashSkipped = FlashUpdateSkipped();
    UpdtFisDirectory fis;
    bool rollBack = false;
    int code = flashSkipped ? UPDT_OK : UPDTFlashStep(run.options, fis, run.stage, rollBack);
    if (code != UPDT_OK && !rollBack)
        return UPDTAfterStep(code);
    code = UPDTAfterStep(code);
    // A signal during the post-action, which it may have cut short, ends the run before it
    // reports success: what was changed goes back as after a failed post-action.
    if (code == UPDT_OK)
        code = UPDTAfterStep(RunPostAction(run));
    if (code == UPDT_OK) {
        UPDTEndHandOver();
        EndBootImagesChange(run.options, flashSkipped);
        ReportUpdateCompleted(run);
    }
    // With dedicated boot partitions, a rollback the flash step asks for follows a failed pass,
    // which has put the images back itself.
    const bool rolledBack = code != UPDT_OK && !flashSkipped && !gGroupUpdate;
    const bool flashBack = !rolledBack || RollBack(fis, run.options, rollBack);
    // Without a rollback, what the hand-over moved out of the patch still goes back into it.
    if (code != UPDT_OK && !rolledBack)
        UPDTPutBackHandedOver();
    UPDTEndFlashHalf(FlashOutcome(code, fis, rolledBack, flashBack), fis.backupMade);
    return code;
}

// The run's steps: each runs while the ones before it succeeded; what the run holds is
// given back as its scope ends, in the reverse order of taking it.
void RunSteps(UpdtRun &run, const char *szProgram)
{
    StartDirectoryScope startDirectory(run.code);
    if (!startDirectory.IsOpen())
        return;
    FlashBufferScope flashBuffer(run.code);
    run.code = EnterPatchDirectory(szProgram);
    if (run.code == UPDT_OK) {
        UPDTPutBackAfterKilledRun();
        run.code = UPDTStopPoint();
    }
    if (run.code == UPDT_OK)
        run.code = UPDTAfterStep(CheckPatch(run));
    const bool checked = run.code == UPDT_OK;
    if (checked)
        run.code = PatchSystem(run);
    // A stopped run advises a reboot only once what it changed is back (the flash, the boot
    // images), whichever step put it back; a failed patching never leaves that advice over a half
    // that may be torn, nor over the flash step's own advice.
    if (run.code == kUpdtStopCode && UPDTStopSignal() != 0)
        UPDTSetStopMessage();
    else if (checked && run.code != UPDT_OK)
        UPDTSetMessageForTornHalf();
    // No failure over a device that an unfinished change left torn ends without a word for the user.
    if (run.code != UPDT_OK)
        UPDTSetMessageForUnfinishedChange();
}

// The end of a successful run.
int ReportSuccess(const UpdtRun &run)
{
    UPDTSetLastProgress(run.stage, 0);
    return UPDT_OK;
}

// The end of a failed run: the package services are repaired before the failure is told.
int ReportFailure(const UpdtRun &run)
{
    UPDTRepairPackageServices();
    char szLine[128];
    snprintf(szLine, sizeof(szLine), "Failed to accomplish the update! (errno = %d)", run.code);
    syslog(LOG_ERR, "%s:%d %s", VLIBC_MODULE, __LINE__, szLine);
    UPDTAppendLog(szLine);
    UPDTSetLastProgress(run.stage, -run.code);
    return run.code;
}

} // namespace

int UPDTRunUpdate(const char *szProgram, const UPDT_RUN_OPTIONS *pOptions)
{
    UpdtRun run{pOptions != nullptr ? *pOptions : UPDT_RUN_OPTIONS{}};
    UPDTCatchStopSignals();
    RunSteps(run, szProgram);
    return run.code == UPDT_OK ? ReportSuccess(run) : ReportFailure(run);
}
