// The boot-device lock: a System V semaphore shared by every process that changes the boot
// partitions, plus a count of holders in the kernel's install flag, and the mount of a boot
// partition under it.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform.h"
#include "quor_boot.h"
#include "quor_fs.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

namespace {

constexpr key_t kSemKey = 0x09335808;
// Only root may change the lock; root's other programs open it whatever mode they ask for.
constexpr int kSemPermissions = 0600;
// How often a set at the key that is not the lock is removed before the lock is given up.
constexpr int kSemClaimAttempts = 8;
constexpr const char *kInstallFlagPath = "/proc/sys/kernel/quor_install_flag";
constexpr const char *kBootDevice = "/dev/quorboot2";
constexpr const char *kBootMountPoint = "/tmp/bootmnt";
constexpr const char *kEfiDevice = "/dev/quorboot1";
constexpr const char *kEfiMountPoint = "/boot/efi";
constexpr const char *kFileSystems[] = {"ext2", "vfat"};

// Locks this thread took for a mount and has not given back yet: an unmount gives back only
// what was taken, so that a stray unmount cannot free the lock another process holds. A forked
// child holds none of its parent's (the kernel gives it no share of the semaphore either).
struct MountLocks {
    pid_t owner = 0;
    int held = 0;
};
thread_local MountLocks tlsMountLocks;

// Why this thread's last look-up of the lock's set failed (an errno), or 0.
thread_local int tlsSemError = 0;

int &MountLocksHeld()
{
    if (tlsMountLocks.owner != getpid())
        tlsMountLocks = {getpid(), 0};
    return tlsMountLocks.held;
}

// semop on semaphore 0, undone by the kernel if this process exits holding it; a signal
// during the wait does not give up the wait.
int SemAdd(int semId, short delta, short flags = 0)
{
    sembuf op{0, delta, static_cast<short>(SEM_UNDO | flags)};
    int result;
    do {
        result = semop(semId, &op, 1);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Takes the lock, saying once in the log that it waits when another holder has it.
int SemTake(int semId)
{
    if (SemAdd(semId, -1, IPC_NOWAIT) == 0)
        return 0;
    if (errno != EAGAIN)
        return -1;
    syslog(LOG_ERR, "%s(%d): waiting for the boot-device lock (semaphore key 0x%08x, id %d), held by another process",
           VLIBC_MODULE, __LINE__, static_cast<unsigned>(kSemKey), semId);
    return SemAdd(semId, -1);
}

// The lock is a set that root made and that only root may change: a set that another user made
// at the key (or may alter) could be held by them for good, and is not the lock.
bool IsRootsLock(int semId)
{
    semid_ds info{};
    if (semctl(semId, 0, IPC_STAT, &info) != 0)
        return false;
    const auto byRoot = [](uid_t uid) { return uid == 0 || uid == geteuid(); };
    return byRoot(info.sem_perm.cuid) && byRoot(info.sem_perm.uid) && (info.sem_perm.mode & 0022) == 0;
}

void LogNotTheLock(int semId)
{
    semid_ds info{};
    semctl(semId, 0, IPC_STAT, &info);
    syslog(LOG_ERR, "%s(%d): semaphore key 0x%08x (id %d) made by user %u, mode %03o, is not the boot-device lock: removed",
           VLIBC_MODULE, __LINE__, static_cast<unsigned>(kSemKey), semId, static_cast<unsigned>(info.sem_perm.cuid),
           static_cast<unsigned>(info.sem_perm.mode & 0777));
}

// One try at the lock's set: 1 with *pSemId, 0 to try again (a set that was not the lock is
// gone), -1 on failure.
int SemOpenOnce(int *pSemId)
{
    int semId = semget(kSemKey, 1, IPC_CREAT | IPC_EXCL | kSemPermissions);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0)
            return -1;
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST)
        return -1;
    semId = semget(kSemKey, 1, 0);
    if (semId < 0)
        return errno == ENOENT ? 0 : -1;
    if (IsRootsLock(semId)) {
        *pSemId = semId;
        return 1;
    }
    LogNotTheLock(semId);
    return semctl(semId, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM ? 0 : -1;
}

// Writes "1" (a holder in) or "0" (out) to the install flag; false, logged, when it fails.
bool CountInstallFlag(char holder)
{
    const int fd = PlatInstallFlagOpen();
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", VLIBC_MODULE, __LINE__, kInstallFlagPath);
        return false;
    }
    const bool written = VLIBCProcWrite(fd, &holder, 1) == 1;
    if (!written && holder == '1')
        syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", VLIBC_MODULE, __LINE__, kInstallFlagPath);
    else if (!written)
        syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", VLIBC_MODULE, __LINE__, kInstallFlagPath);
    close(fd);
    return written;
}

void ReleaseMountLock()
{
    int &held = MountLocksHeld();
    if (held == 0)
        return;
    --held;
    QUORBootLockRelease();
}

// A partition that a killed holder left mounted at the mount point goes before this holder mounts
// its own there: a mount on top of it would leave it behind again.
void UnmountLeftover(const char *szMountPoint)
{
    // A partition is mounted on a directory; anything mounted on another kind of file is no
    // holder's, and stays for the mount point's own checks.
    struct stat st;
    if (lstat(szMountPoint, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const int count = QUORFSUnmountAll(szMountPoint);
    if (count > 0)
        syslog(LOG_ERR, "%s(%d): %d file system(s) left mounted at %s by an earlier holder: unmounted", VLIBC_MODULE,
               __LINE__, count, szMountPoint);
    else if (count < 0)
        syslog(LOG_ERR, "%s(%d): what an earlier holder left mounted at %s stays there", VLIBC_MODULE, __LINE__,
               szMountPoint);
}

// Mounts szDevice at szMountPoint under the lock (mount 1), or unmounts and gives it back. The
// mount is made in a mount namespace of the process's own, where no other user can reach it or
// keep it busy. The lock is never given back with the partition still mounted: an unmount that
// fails keeps it, and returns -1.
int MountUnderLock(const char *szDevice, const char *szMountPoint, int mount)
{
    if (mount != 1) {
        if (MountLocksHeld() == 0) {
            umount2(szMountPoint, UMOUNT_NOFOLLOW);
            return 0;
        }
        if (QUORFSUnmountAll(szMountPoint) < 0) {
            syslog(LOG_ERR, "%s(%d): %s stays mounted: the boot-device lock is kept", VLIBC_MODULE, __LINE__,
                   szMountPoint);
            return -1;
        }
        ReleaseMountLock();
        return 0;
    }
    // Held still: the partition would not unmount, and stays mounted here. Taking the lock again
    // would wait on this very holder for ever.
    if (MountLocksHeld() > 0)
        return 0;
    if (!QUORBootLockAcquire())
        return -1;
    ++MountLocksHeld();
    // Only the boot partition's mount point is the holders' alone; "/boot/efi" may be the system's.
    if (strcmp(szMountPoint, kBootMountPoint) == 0)
        UnmountLeftover(szMountPoint);
    if (QUORFSMountsMakePrivate() == 0 && QUORBootDevMount(szDevice, szMountPoint) == 0)
        return 0;
    ReleaseMountLock();
    return -1;
}

} // namespace

extern "C" int QUORBootSemGet(int *pSemId)
{
    if (pSemId == nullptr)
        return 0;
    for (int attempt = 0; attempt < kSemClaimAttempts; ++attempt) {
        const int result = SemOpenOnce(pSemId);
        if (result > 0) {
            tlsSemError = 0;
            return 1;
        }
        if (result < 0) {
            tlsSemError = errno;
            syslog(LOG_ERR, "%s(%d): semaphore key 0x%08x cannot be made or opened: %s (errno %d)", VLIBC_MODULE,
                   __LINE__, static_cast<unsigned>(kSemKey), strerror(tlsSemError), tlsSemError);
            return 0;
        }
    }
    tlsSemError = EBUSY;
    syslog(LOG_ERR, "%s(%d): semaphore key 0x%08x keeps being taken by other users: no boot-device lock",
           VLIBC_MODULE, __LINE__, static_cast<unsigned>(kSemKey));
    return 0;
}

extern "C" int QUORBootSemError(void) { return tlsSemError; }

extern "C" int QUORBootSemSignal(void)
{
    int semId;
    if (!QUORBootSemGet(&semId)) {
        syslog(LOG_ERR, "QUORBootSemGet fail\n");
        return 0;
    }
    if (SemAdd(semId, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int QUORBootLockAcquire(void)
{
    int semId = -1;
    int taken = -1;
    for (int attempt = 0; attempt < kSemClaimAttempts; ++attempt) {
        if (!QUORBootSemGet(&semId)) {
            syslog(LOG_ERR, "QUORBootSemGet fail\n");
            syslog(LOG_ERR, "Wait fail");
            return 0;
        }
        taken = SemTake(semId);
        // A set removed while this waited (it was not the lock) sends it to look the lock up again.
        if (taken == 0 || (errno != EIDRM && errno != EINVAL))
            break;
    }
    if (taken != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (QUORBootPartitionsExist() == 0)
        return 1;
    if (!CountInstallFlag('1')) {
        QUORBootSemSignal();
        return 0;
    }
    return 1;
}

extern "C" int QUORBootLockRelease(void)
{
    int result = 1;
    if (QUORBootPartitionsExist() != 0 && !CountInstallFlag('0'))
        result = 0;
    if (!QUORBootSemSignal())
        syslog(LOG_ERR, "Signal fail");
    return result;
}

extern "C" int QUORBootDevMount(const char *szDevice, const char *szMountPoint)
{
    if (szDevice == nullptr || szMountPoint == nullptr)
        return -1;
    // The mount point lies in "/tmp": mount(2) would follow a link planted at its name.
    if (QUORFSMountPointMake(szMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    for (const char *szType : kFileSystems) {
        if (mount(szDevice, szMountPoint, szType, MS_SILENT, nullptr) == 0)
            return 0;
        // Busy: mounted already, or in use; another file-system type would not change that.
        if (errno == EBUSY)
            return -1;
    }
    syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", VLIBC_MODULE, __LINE__, szDevice,
           szMountPoint, errno);
    return -1;
}

extern "C" int QUORBootPartitionMount(const char *szDevice, int mount)
{
    return MountUnderLock(szDevice != nullptr ? szDevice : kBootDevice, kBootMountPoint, mount);
}

extern "C" int QUOREFIPartitionMount(int mount) { return MountUnderLock(kEfiDevice, kEfiMountPoint, mount); }

extern "C" int QUORBootPartitionUnlock(void) { return QUORBootPartitionMount(kBootDevice, 1); }

extern "C" int QUORBootPartitionLock(void) { return QUORBootPartitionMount(kBootDevice, 0); }
