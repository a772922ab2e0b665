/* Started by the ProcStartup unit test. Shows that the library's two start-up constructors ran
 * before main and that their fork handlers run in a child in order: first the pipe list's lock is
 * released, then the lock files are closed. The close below takes the pipe list's lock, so it can
 * only succeed in the child when the handlers ran in that order. Exit status 0 when all holds. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vlibc.h"

static volatile sig_atomic_t gClosedUnlocked = 0;

static int CloseTakingListLock(void *cookie)
{
    (void)cookie;
    VLIBCProcPopenLock();
    VLIBCProcPopenUnlock();
    gClosedUnlocked = 1;
    return 0;
}

/* Reaps pid within about five seconds; -1 (after killing it) when it does not end. */
static int WaitWithLimit(pid_t pid)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    int status = 0;
    for (int tries = 0; tries < 500; ++tries) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        nanosleep(&pause, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int main(void)
{
    FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet(); /* needs the key of the constructor */
    if (pTable == NULL) {
        puts("no lock table: the constructor did not run");
        return 1;
    }
    cookie_io_functions_t functions = {NULL, NULL, NULL, CloseTakingListLock};
    pTable[0].stream = fopencookie(NULL, "w", functions);
    pTable[0].state = 1;

    VLIBCProcPopenLock();
    pid_t pid = fork();
    if (pid == 0) {
        _exit(pTable[0].stream == NULL && pTable[0].state == 0 && gClosedUnlocked ? 0 : 1);
    }
    VLIBCProcPopenUnlock();
    int status = pid > 0 ? WaitWithLimit(pid) : -1;
    VLIBCFileLockTableCloseAll();
    if (status != 0) {
        puts("fork handlers missing or out of order");
        return 1;
    }
    puts("start-up constructors ok");
    return 0;
}
