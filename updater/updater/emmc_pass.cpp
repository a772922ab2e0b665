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

// What mounting the boot partition came to: whether it is mounted at its mount point, and
// whether anything is to be unmounted there when the pass ends (what the pass mounted, also a
// mount that went through without showing the boot partition there, or what it found mounted).
struct BootMount {
    bool ready = false;
    bool mounted = false;
};

// The boot partition at its mount point. Not ready (logged) when it is not mounted there: the
// images are never written into a plain directory in its place. The mount point must be a
// directory of the program's own: a link planted at its name would take the partition anywhere;
// and what the program mounts there is in a mount namespace of its own, where no other user can
// reach it or keep it busy.
BootMount MountBootPartition()
{
    BootMount mount;
    if (QUORFSMountsMakePrivate() != 0 || QUORFSMountPointMake(kBootMountPoint) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", VLIBC_MODULE, __LINE__, kBootMountPoint);
        return mount;
    }
    if (MountedFromBootDevice()) {
        syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", VLIBC_MODULE, __LINE__, kBootDevice,
               kBootMountPoint);
        mount.ready = mount.mounted = true;
        return mount;
    }
    char szCommand[1024];
    snprintf(szCommand, sizeof(szCommand), "/bin/mount %s %s %s", "", kBootDevice, kBootMountPoint);
    mount.mounted = UPDTExecuteArgs(szCommand, "/bin/mount", kBootDevice, kBootMountPoint, nullptr, nullptr) == 0;
    mount.ready = mount.mounted && MountedFromBootDevice();
    if (!mount.ready)
        syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", VLIBC_MODULE, __LINE__, kBootDevice,
               kBootMountPoint);
    return mount;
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
    const BootMount mount = MountBootPartition();
    // Unmounted whichever way the pass ends, retried when busy.
    const UpdtUnmountScope unmountAtEnd(kBootMountPoint, mount.mounted, QUORFSUnmountAll);
    if (!mount.ready)
        return UPDT_ERR_VERIFY_BOOT;
    UPDTSetProgress('P', 10);
    if (QUORBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to initialize patch info", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_INIT_TABLE;
    }
    UPDTSetProgress('P', 20);
    if (UPDTBootBackupOrRecord(gEmmcPatchInfo, gEmmcPatchInfoCount) < 0) {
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
    // The partition is never left mounted: one that would not unmount (tried again, logged) takes
    // the old images back, as after a failed installation.
    if (QUORFSUnmountAll(kBootMountPoint) < 0) {
        syslog(LOG_ERR, "%s:%d the boot partition stays mounted on [%s]: the images are put back", VLIBC_MODULE,
               __LINE__, kBootMountPoint);
        RestoreMounted();
        return UPDT_ERR_INSTALL_OR_SPACE;
    }
    UPDTSetProgress('P', 50);
    return UPDT_OK;
}

int UPDTEmmcRestore(void)
{
    if (gGroupUpdate)
        return 0;
    const BootMount mount = MountBootPartition();
    const UpdtUnmountScope unmountAtEnd(kBootMountPoint, mount.mounted, QUORFSUnmountAll);
    if (!mount.ready)
        return -1;
    return QUORBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
}
