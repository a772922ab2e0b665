// The flash step on a device with dedicated boot partitions: the boot images are installed on
// "/dev/quorboot2" under the boot-device lock and verified after a pause with the partition
// given back, up to five times; and their restore after a later failure of the run.
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "quor_boot.h"
#include "updater.h"

namespace {

constexpr int kVerifyAttempts = 5;
// Between the installation and a verification the partition is given back for a while, so
// that its file system reaches the device and others may take their turn.
constexpr unsigned kLockedPauseSeconds = 5;
// Installed images are never left unverified for a passing failure to take the partition
// back: the unlock after the pause is tried this often, a second apart.
constexpr int kUnlockAttempts = 3;
constexpr unsigned kUnlockRetrySeconds = 1;
// A run in the same boot takes the partition again and verifies what it holds; a restart first
// would start the system from images no one verified.
constexpr const char *kUnverifiedMessage =
    "The boot partition holds the update's new boot images, not verified. Please run the update again before you "
    "restart the system: it verifies them.";

void LogUnlockFailed() { syslog(LOG_ERR, "%s:%d fail to unlock boot partition", VLIBC_MODULE, __LINE__); }

// The partition could not be taken before anything changed on it. When the lock's semaphore set
// itself cannot be made (another user took every set the kernel has, say), the user is told why:
// no later run gets further until that changes.
void ReportLockUnavailable()
{
    const int err = QUORBootSemError();
    if (err == 0)
        return;
    char szMessage[256];
    snprintf(szMessage, sizeof(szMessage),
             "The boot-device lock cannot be made (errno %d, %s): the boot partition was not changed. Please reboot "
             "the system and upgrade again.",
             err, strerror(err));
    UPDTSetExtraMessage(szMessage);
}

// The partition could not be taken back after the installation: neither verified nor put back.
void ReportUnverifiedImages()
{
    syslog(LOG_ERR, "%s:%d the boot partition cannot be reached: it holds the patch's unverified images",
           VLIBC_MODULE, __LINE__);
    UPDTSetExtraMessage(kUnverifiedMessage);
}

// The boot partition as it was, where the run keeps a backup (a group update keeps none); then
// the partition locked again.
void RestoreAndLock()
{
    if (!gGroupUpdate)
        QUORBootRestorePatch(gPatchInfo, gPatchInfoCount);
    QUORBootPartitionLock();
}

// The partition would not unmount (tried again and logged by the lock): it is still mounted, with
// the lock held, so the images are put back there and the run ends as after a failed installation.
int ImagesPutBackAfterFailedUnmount()
{
    syslog(LOG_ERR, "%s:%d fail to lock boot partition", VLIBC_MODULE, __LINE__);
    RestoreAndLock();
    return UPDT_ERR_INSTALL_OR_SPACE;
}

// Gives the partition back for the pause and takes it again, a few times when that fails: a result
// code, 21 with the images reported unverified when it cannot be taken.
int PauseUnlocked()
{
    if (QUORBootPartitionLock() != 0)
        return ImagesPutBackAfterFailedUnmount();
    sleep(kLockedPauseSeconds);
    for (int attempt = 1; attempt <= kUnlockAttempts; ++attempt) {
        if (QUORBootPartitionUnlock() == 0)
            return UPDT_OK;
        LogUnlockFailed();
        if (attempt < kUnlockAttempts)
            sleep(kUnlockRetrySeconds);
    }
    ReportUnverifiedImages();
    return UPDT_ERR_VERIFY_BOOT;
}

// Installs and verifies the images. The partition is mounted, with the lock held, on entry and
// on a successful return; a failure returns with it unmounted and the lock given back (unless it
// would not unmount: then it stays mounted, with the lock held, until the program ends). A result
// code; rollBack is set when every verification failed.
int InstallAndVerify(int smallUpdate, bool &rollBack)
{
    for (int attempt = 0; attempt < kVerifyAttempts; ++attempt) {
        if (QUORBootInstallPatch(gPatchInfo, gPatchInfoCount, smallUpdate) != 0) {
            syslog(LOG_ERR, "%s:%d failed to install images", VLIBC_MODULE, __LINE__);
            RestoreAndLock();
            return UPDT_ERR_INSTALL_OR_SPACE;
        }
        UPDTSetProgress('P', 60);
        if (smallUpdate)
            return UPDT_OK;
        const int paused = PauseUnlocked();
        if (paused != UPDT_OK)
            return paused;
        if (QUORBootVerifyPatch(kBootMountPoint) == 0)
            return UPDT_OK;
        syslog(LOG_ERR, "%s:%d failed to verify images, retry %d", VLIBC_MODULE, __LINE__, attempt);
        if (gGroupUpdate) {
            QUORBootPartitionLock();
            return UPDT_ERR_VERIFY_BOOT;
        }
    }
    // Images that never verified are not left to boot from.
    RestoreAndLock();
    rollBack = true;
    return UPDT_ERR_VERIFY_BOOT;
}

} // namespace

void UPDTInstallBootPartitionTable(void)
{
    std::fill(std::begin(gPatchInfo), std::end(gPatchInfo), PATCHINFO{});
    std::copy(std::begin(gBootImageTable), std::end(gBootImageTable), gPatchInfo);
    gPatchInfoCount = kBootImageCount;
    syslog(LOG_ERR, "%s:%d The QuorBoot partitions exist.", VLIBC_MODULE, __LINE__);
}

int UPDTBootPartitionPass(int smallUpdate, bool &rollBack)
{
    if (QUORBootPartitionUnlock() != 0) {
        LogUnlockFailed();
        ReportLockUnavailable();
        return UPDT_ERR_VERIFY_BOOT;
    }
    UPDTSetProgress('P', 10);
    if (QUORBootInitPatch(gPatchInfo, gPatchInfoCount) != 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info", VLIBC_MODULE, __LINE__);
        QUORBootPartitionLock();
        return UPDT_ERR_INIT_TABLE;
    }
    UPDTSetProgress('P', 30);
    if (UPDTBootBackupOrRecord(gPatchInfo, gPatchInfoCount) != 0) {
        syslog(LOG_ERR, "%s:%d failed to backup images", VLIBC_MODULE, __LINE__);
        QUORBootPartitionLock();
        return UPDT_ERR_BACKUP;
    }
    UPDTSetProgress('P', 40);
    const int code = InstallAndVerify(smallUpdate, rollBack);
    if (code != UPDT_OK)
        return code;
    UPDTSetProgress('P', 70);
    if (QUORBootPartitionLock() != 0)
        return ImagesPutBackAfterFailedUnmount();
    UPDTSetProgress('P', 80);
    UPDTSetProgress('P', 100);
    return UPDT_OK;
}

int UPDTBootPartitionRestore(void)
{
    if (gGroupUpdate)
        return 0;
    if (QUORBootPartitionUnlock() != 0) {
        LogUnlockFailed();
        return -1;
    }
    const int result = QUORBootRestorePatch(gPatchInfo, gPatchInfoCount);
    return QUORBootPartitionLock() == 0 ? result : -1;
}
