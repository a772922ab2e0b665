// Hooks compiled into the program, run around an update by its caller.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";

// A child that could not report its action's result: killed, or not waited for.
constexpr int kHookChildLost = -1;

// A version file without the key leaves szBuild empty, so the build reads as 0 and every hook with
// a nonzero version then runs.
unsigned int InstalledBuild()
{
    char szBuild[16] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) <= 0)
        syslog(LOG_ERR, "%s:%d Failed to get buildnum from %s", VLIBC_MODULE, __LINE__, kVersionFile);
    return static_cast<unsigned int>(strtol(szBuild, nullptr, 10));
}

// Only the low byte of an exit code reaches the parent: a failure such as 256 must not read as 0.
int ExitCodeOf(int result) { return result != 0 && (result & 0xFF) == 0 ? 1 : result; }

} // namespace

int UPDTPreHookAction(void) { return 0; }

int UPDTPostHookAction(void) { return 0; }

// Each table ends at the entry whose action is null; a version of 0 runs whatever the build.
const UPDT_HOOK gPreHookTable[] = {
    {0, UPDTPreHookAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK gPostHookTable[] = {
    {0, UPDTPostHookAction, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

int UPDTExecuteHookAction(UPDT_HOOK_ACTION action)
{
    // The action runs in a forked child whose exit code carries its result, so an action returning
    // 256 exits 1.
    pid_t pid = VLIBCProcFork();
    if (pid == -1) {
        syslog(LOG_ERR, "%s:%d fork failed", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (pid == 0)
        _exit(ExitCodeOf(action()));
    int status = 0;
    pid_t waited;
    // waitpid is retried after EINTR; a child ended by a signal, or one that cannot be waited for,
    // gives kHookChildLost.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1 || !WIFEXITED(status))
        return kHookChildLost;
    return WEXITSTATUS(status);
}

int UPDTExecuteHook(const UPDT_HOOK *pHook, unsigned int build)
{
    if (pHook == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // A hook below the installed build is skipped: version 100 with build 120 returns 0 unrun,
    // while build 100 runs it.
    if (pHook->version != 0) {
        if (static_cast<unsigned int>(pHook->version) < build)
            return 0;
        syslog(LOG_ERR, "%s:%d execute hook action for version: %d", VLIBC_MODULE, __LINE__, pHook->version);
    }
    int result = UPDTExecuteHookAction(pHook->action);
    if (result != 0)
        syslog(LOG_ERR, "%s:%d failed to execute action: %d", VLIBC_MODULE, __LINE__, pHook->version);
    return result;
}

// Only a failing hard hook in a pre run stops the table and returns its code; post-hook failures
// and soft pre-hook failures let the rest run, and the result is then 0.
int UPDTRunHookTable(const UPDT_HOOK *pTable, int pre)
{
    const unsigned int build = InstalledBuild();
    for (const UPDT_HOOK *pHook = pTable; pHook->action != nullptr; ++pHook) {
        int result = UPDTExecuteHook(pHook, build);
        if (result == 0)
            continue;
        if (pre != 1) {
            syslog(LOG_ERR, "%s:%d post-hook of version %d failed, err=%d", VLIBC_MODULE, __LINE__, pHook->version,
                   result);
        } else if (pHook->type == HOOK_TYPE_HARD) {
            syslog(LOG_ERR, "%s:%d upgrade flow is interruptted by hard type pre-hook, err=%d", VLIBC_MODULE,
                   __LINE__, result);
            return result;
        }
    }
    return 0;
}

// Any pre other than 1 picks the post table.
int UPDTRunHooks(int pre) { return UPDTRunHookTable(pre == 1 ? gPreHookTable : gPostHookTable, pre); }
