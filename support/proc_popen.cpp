/*
 * Starts a program by path with an argument vector and no shell. One pipe end reaches the caller
 * as a stdio stream; the other becomes the child's standard input, or its output and error. Each
 * open stream is kept with its pid in a newest-first list under a spin lock, so that
 * VLIBCProcPclose can find the pid to wait for and each new child can close the other streams'
 * pipes. Popen holds the lock across fork, and a pthread_atfork child handler, registered by a
 * priority-101 constructor, frees it in the child.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "proc_internal.h"
#include "vlibc_credentials.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

// One open stream and the pid VLIBCProcPclose waits for.
struct PopenChild {
    FILE *stream;
    pid_t pid;
    PopenChild *next;
};

// Newest first; guarded by gListLock, read without it only by a freshly forked child.
PopenChild *gListHead = nullptr;
// 0 means free and 1 means held.
std::atomic<int> gListLock{0};

// After this many failed exchanges the waiter yields the CPU, then spins again.
constexpr int kSpinsBeforeYield = 0x10000;

struct PopenMode {
    bool callerReads = false;
    bool callerWrites = false;
    bool keepCloseOnExec = false;
    bool asOwner = false;
    bool stdoutToPipe = true; // read mode only
    bool stderrToPipe = false;
};

// Letters combine freely, and the later of B and E decides stdout. Exactly one of r and w is
// required: "rE" reads stderr alone with stdout on /dev/null, while "rw", "" and "e" are refused.
bool ParseMode(const char *szMode, PopenMode &mode)
{
    for (const char *p = szMode; *p != '\0'; ++p) {
        switch (*p) {
        case 'r': mode.callerReads = true; break;
        case 'w': mode.callerWrites = true; break;
        case 'e': mode.keepCloseOnExec = true; break;
        case 'p': mode.asOwner = true; break;
        case 'B': mode.stdoutToPipe = true; mode.stderrToPipe = true; break;
        case 'E': mode.stdoutToPipe = false; mode.stderrToPipe = true; break;
        default: return false;
        }
    }
    return mode.callerReads != mode.callerWrites;
}

void LogFcntlFailure(int line) { syslog(LOG_ERR, "%s:%d fcntl failed, %m", VLIBC_MODULE, line); }

// F_SETFD with 0 clears FD_CLOEXEC, which the pipe ends got from pipe2.
void KeepAcrossExec(int fd)
{
    if (fcntl(fd, F_SETFD, 0) == -1) {
        LogFcntlFailure(__LINE__);
    }
}

// The pipe end must survive exec on descriptor n.
void PlaceOn(int fd, int n)
{
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared directly.
    if (fd == n) {
        KeepAcrossExec(fd);
    } else {
        dup2(fd, n);
    }
}

// In write mode, stdin is the pipe and stdout and stderr go to /dev/null. In read mode, stdin goes
// to /dev/null and stdout and stderr go to the pipe or /dev/null as the mode says. The child's own
// end, if above 2, keeps close-on-exec and is gone after exec.
void PlaceChildDescriptors(const PopenMode &mode, int childEnd)
{
    if (mode.callerWrites) {
        PlaceOn(childEnd, STDIN_FILENO);
    } else {
        if (mode.stdoutToPipe) {
            PlaceOn(childEnd, STDOUT_FILENO);
        }
        if (mode.stderrToPipe) {
            PlaceOn(childEnd, STDERR_FILENO);
        }
    }
    // If /dev/null can't be opened, the standard descriptors not on the pipe stay as inherited.
    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd < 0) {
        return;
    }
    if (mode.callerWrites) {
        dup2(nullFd, STDOUT_FILENO);
        dup2(nullFd, STDERR_FILENO);
    } else {
        dup2(nullFd, STDIN_FILENO);
        if (!mode.stdoutToPipe) {
            dup2(nullFd, STDOUT_FILENO);
        }
        if (!mode.stderrToPipe) {
            dup2(nullFd, STDERR_FILENO);
        }
    }
    // open took the lowest free number; if that is 0 to 2, it is now a standard descriptor and
    // must stay open.
    if (nullFd > STDERR_FILENO) {
        close(nullFd);
    }
}

// The other streams' pipes must not stay open in this child, or their programs would never
// see end of file.
void CloseOtherStreams()
{
    // The list is read without the lock: it was copied at fork while the parent held the lock, and
    // this process has a single thread.
    for (const PopenChild *pChild = gListHead; pChild != nullptr; pChild = pChild->next) {
        int fd = fileno(pChild->stream);
        if (fd > STDERR_FILENO) {
            close(fd);
        }
    }
}

[[noreturn]] void RunChild(const char *szPath, const PopenMode &mode, int childEnd, char *const argv[])
{
    PlaceChildDescriptors(mode, childEnd);
    CloseOtherStreams();
    // A failed credential change or exec ends the child with 127.
    if (!mode.asOwner || SetCredentialsByExecutable(szPath, 1)) {
        execv(szPath, argv);
    }
    _exit(127);
}

void WaitDiscardingStatus(pid_t pid)
{
    int status = 0;
    ProcWaitRetry(pid, &status);
}

} // namespace

// The lock is not reentrant: a thread that already holds it and calls this again spins forever.
extern "C" void VLIBCProcPopenLock(void)
{
    for (;;) {
        for (int spin = 0; spin < kSpinsBeforeYield; ++spin) {
            if (gListLock.exchange(1, std::memory_order_seq_cst) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

extern "C" void VLIBCProcPopenUnlock(void) { gListLock.store(0, std::memory_order_seq_cst); }

// The child handler frees the lock in a forked child, whichever thread held it at fork time.
extern "C" void VLIBCProcPopenInit(void) { pthread_atfork(nullptr, nullptr, VLIBCProcPopenUnlock); }

namespace {
// Before main and before the lock table's constructor (102), so that in a child the list lock
// is free before the lock files are closed. The priority sits here because GCC drops it from a
// function that a header declared first.
__attribute__((constructor(101))) void StartPopen() { VLIBCProcPopenInit(); }
} // namespace

extern "C" FILE *VLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[])
{
    PopenMode mode;
    if (szPath == nullptr || szMode == nullptr || argv == nullptr || !ParseMode(szMode, mode)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int ends[2];
    // Both ends start close-on-exec, so neither leaks into programs another thread starts; the
    // child gets a flag-free copy on its standard descriptor.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        VLIBC_RECORD(VLIBC_ERR_ACCESS);
        return nullptr;
    }
    // In read mode the caller holds the read end and the child writes into ends[1]; write mode is
    // the reverse.
    const int callerEnd = mode.callerReads ? ends[0] : ends[1];
    const int childEnd = mode.callerReads ? ends[1] : ends[0];

    // The node is allocated before forking, so no allocation can fail once a child exists.
    auto pChild = static_cast<PopenChild *>(malloc(sizeof(PopenChild)));
    if (pChild == nullptr) {
        close(ends[0]);
        close(ends[1]);
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The lock is held across fork so the child's copy of the list isn't caught mid-update; the
    // atfork handler frees it in the child, and the parent frees it just below.
    VLIBCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0) {
        RunChild(szPath, mode, childEnd, argv);
    }
    pChild->pid = pid;
    VLIBCProcPopenUnlock();

    // The parent's copy of the child's end must close, or a reading caller would never see end of
    // file after the program exits.
    close(childEnd);
    if (pid == -1) {
        VLIBC_RECORD(VLIBC_ERR_FORK);
        close(callerEnd);
        free(pChild);
        return nullptr;
    }
    // With 'e', the caller's end keeps close-on-exec from pipe2; without it the flag is cleared
    // and later execs inherit the end.
    if (!mode.keepCloseOnExec) {
        KeepAcrossExec(callerEnd);
    }
    pChild->stream = fdopen(callerEnd, mode.callerReads ? "r" : "w");
    if (pChild->stream == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        close(callerEnd);
        free(pChild);
        // Nobody else knows this child: reap it rather than leave a zombie behind.
        WaitDiscardingStatus(pid);
        return nullptr;
    }
    // The node is linked only once its stream exists, so the list never holds a node without a
    // stream.
    VLIBCProcPopenLock();
    pChild->next = gListHead;
    gListHead = pChild;
    VLIBCProcPopenUnlock();
    return pChild->stream;
}

// The variable arguments, ended by a null pointer, become argv through ProcArgvFromList. argv is
// freed once VLIBCProcPopenArgv returns, since a started child has its own copy from fork.
extern "C" FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...)
{
    if (szPath == nullptr || szMode == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, szMode);
    char **argv = ProcArgvFromList(szPath, args);
    va_end(args);
    if (argv == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    FILE *pStream = VLIBCProcPopenArgv(szPath, szMode, argv);
    free(argv);
    return pStream;
}

// Returns the raw wait status, not the exit code: a program exiting with 1 gives 256 (1 << 8).
// ECHILD counts as 0, and a stream not in the list gives -1 and is left open.
extern "C" int VLIBCProcPclose(FILE *pStream)
{
    if (pStream == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    VLIBCProcPopenLock();
    // Walking the links rather than the nodes lets the head and inner nodes be unlinked the same
    // way.
    for (PopenChild **ppLink = &gListHead; *ppLink != nullptr; ppLink = &(*ppLink)->next) {
        PopenChild *pChild = *ppLink;
        if (pChild->stream == pStream) {
            fclose(pStream);
            pid = pChild->pid;
            *ppLink = pChild->next;
            free(pChild);
            break;
        }
    }
    VLIBCProcPopenUnlock();
    if (pid == -1) {
        VLIBC_RECORD(VLIBC_ERR_PCLOSE);
        return -1;
    }
    int status = 0;
    // The wait runs after the lock is released, so other popen calls aren't held up while the
    // program finishes.
    if (ProcWaitRetry(pid, &status) == -1) {
        if (errno == ECHILD) {
            return 0;
        }
        VLIBC_RECORD(VLIBC_ERR_PCLOSE);
        return -1;
    }
    return status;
}
