// The full update run: a sequence of steps, each returning the run's result code.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kRebootMessage = "Please reboot the system and upgrade immediately.";
constexpr size_t kPatchUniqueSize = 129;
// Result of a run whose check passed while the patching steps are not part of this build: a
// failure, never a success.
constexpr int kPatchStepsUnavailable = -1;

// State of one run.
struct UpdtRun {
    UPDT_RUN_OPTIONS options;
    char stage = 'A'; // letter of the last progress record
    PATCH_VERSION_INFO patch = {};
};

// The flash driver's buffer is given back at the end of every run past its start, whether
// or not it was asked for.
class FlashBufferScope {
public:
    FlashBufferScope() = default;
    ~FlashBufferScope()
    {
        if (!released_)
            PlatFlashBuffer(0);
    }
    FlashBufferScope(const FlashBufferScope &) = delete;
    FlashBufferScope &operator=(const FlashBufferScope &) = delete;

    // Gives it back; a refusal (other than a kernel without the call) replaces the code by 23.
    int Release(int code)
    {
        released_ = true;
        if (PlatFlashBuffer(0) == 0)
            return code;
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", VLIBC_MODULE, __LINE__, err,
               strerror(err));
        if (err == ENOSYS)
            return code;
        UPDTSetExtraMessage(kRebootMessage);
        return UPDT_ERR_FLASH_BUFFER;
    }

private:
    bool released_ = false;
};

// Step 2: changes into the patch directory named by the program's path and keeps its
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
        return false;
    }
    char szUnique[kPatchUniqueSize] = "";
    if (VLIBCFileGetKeyValue(szVersionFile, "unique", szUnique, sizeof(szUnique), 0) < 1) {
        syslog(LOG_ERR, "%s:%d Fail to Read Patch Unique", VLIBC_MODULE, __LINE__);
        return false;
    }
    return UPDTSameUnique(sys.unique, szUnique);
}

// Step 3: the check the options ask for; a group update without -r has none.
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

// Steps 4 to 10: the patch's own program, the flash, the post-action, the success report,
// the rollback and the clean-up.
int PatchSystem(UpdtRun &)
{
    syslog(LOG_ERR, "%s:%d patching is not available in this build: volume=[%s]", VLIBC_MODULE, __LINE__,
           gszVolume);
    return kPatchStepsUnavailable;
}

// Step 11.3: back to the start directory; code 2 when that fails.
int ReturnToStartDirectory(const UpdtFdScope &startDir, int code)
{
    return fchdir(startDir.Get()) == 0 ? code : UPDT_ERR_RETURN_CWD;
}

// Step 12: the failure epilogue.
int ReportFailure(const UpdtRun &run, int code)
{
    char szLine[128];
    snprintf(szLine, sizeof(szLine), "Failed to accomplish the update! (errno = %d)", code);
    syslog(LOG_ERR, "%s:%d %s", VLIBC_MODULE, __LINE__, szLine);
    UPDTAppendLog(szLine);
    UPDTSetProgress(run.stage, -code);
    return code;
}

// Steps 2 to 10, in the start directory's scope.
int RunSteps(UpdtRun &run, const char *szProgram)
{
    int code = EnterPatchDirectory(szProgram);
    if (code == UPDT_OK)
        code = CheckPatch(run);
    if (code == UPDT_OK)
        code = PatchSystem(run);
    return code;
}

} // namespace

int UPDTRunUpdate(const char *szProgram, const UPDT_RUN_OPTIONS *pOptions)
{
    UpdtRun run{pOptions != nullptr ? *pOptions : UPDT_RUN_OPTIONS{}};

    UpdtFdScope startDir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (startDir.Get() < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", VLIBC_MODULE, __LINE__, err,
               strerror(err));
        return ReportFailure(run, UPDT_ERR_OPEN_CWD);
    }
    int code;
    {
        FlashBufferScope flashBuffer;
        code = RunSteps(run, szProgram);
        code = flashBuffer.Release(code);
    }
    code = ReturnToStartDirectory(startDir, code);
    if (code != UPDT_OK)
        return ReportFailure(run, code);
    UPDTSetProgress(run.stage, 0);
    return UPDT_OK;
}
