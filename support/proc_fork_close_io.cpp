#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "proc_internal.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

extern "C" pid_t VLIBCProcFork(void)
{
    // Pending output would otherwise be written once by the parent and again by a child that
    // ends with exit().
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        ProcNullStdio();
    }
    return pid;
}
