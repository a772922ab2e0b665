// Shell commands of the update program, and the mount of the system disk's root partition.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include <memory>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr size_t kCommandSize = 1024;

// Formats a command line; a line cut to the buffer would be another command, so it is refused.
__attribute__((format(printf, 2, 3))) bool FormatCommand(char (&szCommand)[kCommandSize], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    int length = vsnprintf(szCommand, sizeof(szCommand), szFormat, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(szCommand)) {
        syslog(LOG_ERR, "%s:%d command line too long: %.64s...", VLIBC_MODULE, __LINE__, szCommand);
        return false;
    }
    return true;
}

// The exit status of a command line run by the shell, or failed when the shell did not run or
// the command was ended by a signal.
int ShellExitStatus(const char *szCommand, int failed)
{
    const int status = system(szCommand);
    // system() ignores SIGINT while it waits: a Ctrl-C reaches only the command.
    if (status != -1)
        UPDTNoteChildStop(status);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : failed;
}

} // namespace

int UPDTShellStatus(const char *szCommand) { return ShellExitStatus(szCommand, 255); }

void UPDTLogExecuteFailure(const char *szCommand, int ret)
{
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", VLIBC_MODULE, __LINE__, "UPDTExecute",
           __LINE__, szCommand, ret);
}

int UPDTExecute(const char *szCommand)
{
    if (szCommand == nullptr)
        return -1;
    if (strlen(szCommand) >= kCommandSize) {
        syslog(LOG_ERR, "%s:%d %s(%d): command line too long: %.64s...", VLIBC_MODULE, __LINE__, "UPDTExecute",
               __LINE__, szCommand);
        return -1;
    }
    // A command ended by a signal did not finish its work.
    const int ret = ShellExitStatus(szCommand, -1);
    if (ret == 0)
        return 0;
    UPDTLogExecuteFailure(szCommand, ret);
    return -1;
}

int UPDTUmount(const char *szMountPoint)
{
    if (szMountPoint == nullptr)
        return 255;
    char szCommand[kCommandSize];
    if (!FormatCommand(szCommand, gNetworkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s", szMountPoint))
        return 255;
    return UPDTShellStatus(szCommand);
}

int UPDTMountRootPartition(const char *szDevice)
{
    if (szDevice == nullptr)
        return 255;
    char szCommand[kCommandSize];
    if (!FormatCommand(szCommand, "/bin/mkdir -p %s > /dev/null 2>&1", kRootMountPoint))
        return 255;
    int status = UPDTShellStatus(szCommand);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d fail to make directory :%s", VLIBC_MODULE, __LINE__, kRootMountPoint);
        return status;
    }
    FS_INFO *pInfo = nullptr;
    FSInfoGet(kRootMountPoint, &pInfo);
    std::unique_ptr<FS_INFO, decltype(&FSInfoFree)> info(pInfo, FSInfoFree);
    if (info && strcmp(info->szDevice, szDevice) == 0) {
        syslog(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", VLIBC_MODULE, __LINE__, szDevice,
               kRootMountPoint);
        return 0;
    }
    if (!FormatCommand(szCommand, "/bin/mount %s %s", szDevice, kRootMountPoint))
        return 255;
    status = UPDTShellStatus(szCommand);
    if (status != 0)
        syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", VLIBC_MODULE, __LINE__, szDevice,
               kRootMountPoint);
    return status;
}
