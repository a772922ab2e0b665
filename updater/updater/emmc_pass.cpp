// The eMMC pass of the flash step: the boot images on the eMMC boot partition, mounted at
// "/tmp/bootmnt" for the pass, and their restore after a later failure.
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "updater.h"
#include "vlibc.h"

PATCHINFO gEmmcPatchInfo[kBootImageCount] = {};
int gEmmcPatchInfoCount = 0;

namespace {

constexpr const char *kBootDevice = "/dev/sda4";

bool MountedFromBootDevice()
{
    FS_INFO *pInfo = nullptr;
    FSInfoGet(kBootMountPoint, &pInfo);
    std::unique_ptr<FS_INFO, decltype(&FSInfoFree)> info(pInfo, FSInfoFree);
    return info && strcmp(info->szDevice, kBootDevice) == 0;
}

// The boot partition at its mount point. False (logged) when it is not mounted there
// afterwards: the images are never written into a plain directory in its place.
bool MountBootPartition()
{
    if (VLIBCProcExeclQuiet("/bin/mkdir", "-p", "--", kBootMountPoint, nullptr) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", VLIBC_MODULE, __LINE__, kBootMountPoint);
        return false;
    }
    if (MountedFromBootDevice()) {
        syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", VLIBC_MODULE, __LINE__, kBootDevice,
               kBootMountPoint);
        return true;
    }
    char szCommand[1024];
    snprintf(szCommand, sizeof(szCommand), "/bin/mount %s %s %s", "", kBootDevice, kBootMountPoint);
    if (UPDTExecuteArgs(szCommand, "/bin/mount", kBootDevice, kBootMountPoint, nullptr, nullptr) == 0 &&
        MountedFromBootDevice())
        return true;
    syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", VLIBC_MODULE, __LINE__, kBootDevice, kBootMountPoint);
    return false;
}

// With the partition mounted: a group update made no backup, so it has nothing to put back.
void RestoreMounted()
{
    if (!gGroupUpdate)
        QUORBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
}

} // namespace

void UPDTInstallEmmcTable(void)
{
    memcpy(gEmmcPatchInfo, gBootImageTable, sizeof(gEmmcPatchInfo));
    gEmmcPatchInfoCount = kBootImageCount;
    syslog(LOG_ERR, "%s:%d The Emmc exist.", VLIBC_MODULE, __LINE__);
}

int UPDTEmmcPass(int smallUpdate)
{
    if (!MountBootPartition())
        return UPDT_ERR_VERIFY_BOOT;
    UpdtUnmountScope unmountAtEnd(kBootMountPoint);
    UPDTSetProgress('P', 10);
    if (QUORBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to initialize patch info", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_INIT_TABLE;
    }
    UPDTSetProgress('P', 20);
    if (!gGroupUpdate && QUORBootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        syslog(LOG_ERR, "%s:%d failed to backup images", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress('P', 30);
    if (QUORBootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, smallUpdate) != 0) {
        syslog(LOG_ERR, "%s:%d failed to install images", VLIBC_MODULE, __LINE__);
        RestoreMounted();
        return UPDT_ERR_INSTALL_OR_SPACE;
    }
    UPDTSetProgress('P', 40);
    // A small update keeps the partition's list, which no longer describes the new images.
    if (!smallUpdate && QUORBootVerifyPatch(kBootMountPoint) != 0) {
        syslog(LOG_ERR, "%s:%d failed to verify images", VLIBC_MODULE, __LINE__);
        RestoreMounted();
        return UPDT_ERR_VERIFY_BOOT;
    }
    UPDTSetProgress('P', 50);
    return UPDT_OK;
}

int UPDTEmmcRestore(void)
{
    if (gGroupUpdate)
        return 0;
    if (!MountBootPartition())
        return -1;
    UpdtUnmountScope unmountAtEnd(kBootMountPoint);
    return QUORBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
}
