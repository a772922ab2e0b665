#include <errno.h>
#include <signal.h>

#include "vlibc_proc.h"

extern "C" int VLIBCProcIsAlive(pid_t pid)
{
    // EPERM: the process exists but belongs to someone else.
    return (kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
}
