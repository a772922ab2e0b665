// Programs run by argument vector: names that come from the patch, the volume or the program's
// path reach the program as they are, never as words of a shell command line.
#include <errno.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

int UPDTExecuteArgv(const char *szCommand, const char *const *argv)
{
    if (szCommand == nullptr || argv == nullptr || argv[0] == nullptr)
        return -1;
    const pid_t pid = VLIBCProcForkEx(VLIBC_FORK_CLOSE_FDS);
    if (pid == 0) {
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int ret = -1;
    if (pid > 0) {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // A child killed by a signal has not done its work either.
        if (waited == pid)
            ret = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (ret == 0)
        return 0;
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", VLIBC_MODULE, __LINE__, __func__, __LINE__,
           szCommand, ret);
    return -1;
}
