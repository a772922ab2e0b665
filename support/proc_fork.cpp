/*
 * Forks and, in the child, applies the VLIBC_FORK_* options in a fixed order before returning 0.
 * Without VLIBC_FORK_DETACH, the parent gets the child's pid. With it, the child forks again and
 * exits, so the code that goes on runs in a grandchild, while the parent waits for the
 * intermediate child and returns 1 or -1 instead of a pid.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

#include "proc_internal.h"
#include "vlibc_file_lock.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

void KeepOnlyPath()
{
    // PATH is copied before clearenv, since the string getenv returned belongs to the environment
    // being cleared.
    const char *szPath = getenv("PATH");
    std::unique_ptr<char, decltype(&free)> saved(szPath != nullptr ? strdup(szPath) : nullptr, free);
    clearenv();
    if (saved) {
        setenv("PATH", saved.get(), 1);
    }
}

void CloseFromThree()
{
    // Descriptors 0 to 2 stay open; every number up to the process limit is closed, open or not.
    const long openMax = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < openMax; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The intermediate child's end decides the parent's result; the grandchild is not reported.
int WaitForIntermediate(pid_t pid)
{
    int status = 0;
    if (ProcWaitRetry(pid, &status) == -1) {
        return errno == ECHILD ? 1 : -1;
    }
    // This reads the exit-code byte of the status: 0 gives 1 and anything else gives -1. The
    // ECHILD case above also counts as 1.
    return ((status >> 8) & 0xFF) == 0 ? 1 : -1;
}

// In the child; returns only in the process that goes on.
void ApplyOptions(unsigned int options)
{
    if (options & VLIBC_FORK_NICE_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (options & VLIBC_FORK_CLEAR_ENV) {
        KeepOnlyPath();
    }
    // The lock table releases its files first, while their descriptors are still open, before the
    // sweep below closes descriptors without its knowledge.
    if (options & (VLIBC_FORK_CLOSE_LOCKS | VLIBC_FORK_CLOSE_FDS)) {
        VLIBCFileLockTableCloseAll();
    }
    if (options & VLIBC_FORK_NULL_STDIO) {
        ProcNullStdio();
    }
    if (options & VLIBC_FORK_CLOSE_FDS) {
        CloseFromThree();
    }
    // The intermediate child exits 0 at once, so the parent's wait ends soon; a failed second fork
    // exits 255, which the parent reports as -1.
    if (options & VLIBC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid == -1) {
            syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", VLIBC_MODULE, __LINE__, errno);
            _exit(255);
        }
        if (pid > 0) {
            _exit(0);
        }
        usleep(1);
    }
    // This runs after detaching, so with both options set the new session belongs to the
    // grandchild.
    if (options & VLIBC_FORK_SETSID) {
        setsid();
    }
    if (options & VLIBC_FORK_CHDIR_ROOT) {
        chdir("/");
    }
}

} // namespace

extern "C" int VLIBCProcForkEx(unsigned int options)
{
    // Pending output would otherwise be written once by the parent and again by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        VLIBC_RECORD(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0) {
        return (options & VLIBC_FORK_DETACH) ? WaitForIntermediate(pid) : pid;
    }
    ApplyOptions(options);
    return 0;
}
