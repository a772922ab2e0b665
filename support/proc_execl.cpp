/*
 * Runs a program by path with a null-terminated variable argument list, waits for it and returns
 * its exit status. Around the fork and wait, the parent clears SA_NOCLDWAIT on SIGCHLD, and it
 * sets the flag again afterwards only if it was set before. The child builds argv and, with
 * VLIBC_EXEC_AS_OWNER, switches credentials by the executable before exec. Any failure in the
 * child ends it with status 255.
 */
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vlibc_credentials.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

// SA_NOCLDWAIT would make the kernel reap the child before its status could be read.
bool SuspendNoChildWait()
{
    struct sigaction action {};
    sigaction(SIGCHLD, nullptr, &action);
    if (!(action.sa_flags & SA_NOCLDWAIT)) {
        return false;
    }
    action.sa_flags &= ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
    return true;
}

// Called only when SuspendNoChildWait cleared the flag, so it puts back a flag that was set.
void RestoreNoChildWait()
{
    struct sigaction action {};
    sigaction(SIGCHLD, nullptr, &action);
    action.sa_flags |= SA_NOCLDWAIT;
    sigaction(SIGCHLD, &action, nullptr);
}

[[noreturn]] void RunProgram(const char *szPath, unsigned int options, va_list args)
{
    char **argv = ProcArgvFromList(szPath, args);
    if (argv != nullptr) {
        if (!(options & VLIBC_EXEC_AS_OWNER) || SetCredentialsByExecutable(szPath, 1)) {
            execv(szPath, argv);
        }
        free(argv);
    }
    // The parent then reports 255, the same status as a program that exits with 255 itself.
    _exit(255);
}

int WaitForProgram(pid_t pid)
{
    int status = 0;
    // A child that can't be waited for (ECHILD) is reported as 0, as if it succeeded.
    if (ProcWaitRetry(pid, &status) == -1) {
        if (errno == ECHILD) {
            return 0;
        }
        VLIBC_RECORD(VLIBC_ERR_SYSTEM);
        return -1;
    }
    // A child killed by a signal has no exit status and is reported as -1.
    if (WIFSIGNALED(status)) {
        VLIBC_RECORD(VLIBC_ERR_SYSTEM);
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace

extern "C" int VLIBCProcExecl(const char *szPath, unsigned int options, ...)
{
    const bool restoreNoChildWait = SuspendNoChildWait();
    int result;
    // The options also go to VLIBCProcForkEx, which applies its fork options in the child.
    const int pid = VLIBCProcForkEx(options);
    if (pid == 0) {
        va_list args;
        va_start(args, options);
        RunProgram(szPath, options, args);
    }
    if (pid == -1) {
        VLIBC_RECORD(VLIBC_ERR_SYSTEM);
        result = -1;
    } else {
        result = WaitForProgram(pid);
    }
    if (restoreNoChildWait) {
        RestoreNoChildWait();
    }
    return result;
}

extern "C" int VLIBCProcExeclQuiet(const char *szPath, const char *szArg1, const char *szArg2,
                                   const char *szArg3, const char *szArg4)
{
    // A fixed option mask is passed, and a null argument ends the list early, so any arguments
    // after it are ignored.
    return VLIBCProcExecl(szPath, 0xBB, szArg1, szArg2, szArg3, szArg4, nullptr);
}
