// Takes what the hand-over left on the volume off it again, after a failed update.
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

namespace {

// lstat rather than access: a dangling link left there is removed too, never followed.
bool VolumePath(char (&szPath)[4096], const char *szName)
{
    snprintf(szPath, sizeof(szPath), "%s/%s", gszVolume, szName);
    struct stat st;
    return lstat(szPath, &st) == 0;
}

void UnlinkFromVolume(const char *szName)
{
    char szPath[4096];
    if (VolumePath(szPath, szName) && unlink(szPath) != 0)
        syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", VLIBC_MODULE, __LINE__, szPath);
}

void RemoveTreeFromVolume(const char *szName)
{
    char szPath[4096];
    if (!VolumePath(szPath, szName))
        return;
    // An argument vector: the volume's name never passes through a shell.
    if (VLIBCProcExeclQuiet("/bin/rm", "-rf", "--", szPath, nullptr) != 0)
        syslog(LOG_ERR, "%s:%d remove %s fail [%m]", VLIBC_MODULE, __LINE__, szPath);
}

} // namespace

void UPDTRemoveUpgradeFiles(void)
{
    UnlinkFromVolume("QuorUpgrade.tar");
    UnlinkFromVolume("QuorUpgrade.tar.gz");
    RemoveTreeFromVolume("QuorUpgradePackages");
    UnlinkFromVolume("QuorUpgradeIndexdb.txz");
    UnlinkFromVolume("QuorUpgradeQuorhdpackImg.txz");
}
