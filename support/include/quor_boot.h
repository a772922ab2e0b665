/* Boot device of devices that boot from dedicated boot partitions ("/dev/quorboot1",
 * "/dev/quorboot2"): whether there are any, and the system-wide lock under which one process
 * at a time mounts and changes them. */
#ifndef QUOR_BOOT_H
#define QUOR_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the device has dedicated boot partitions. */
int QUORBootPartitionsExist(void);

/* Semaphore of the boot-device lock (created free on first use): 1 with *pSemId set, or 0. */
int QUORBootSemGet(int *pSemId);
/* Why the calling thread's last QUORBootSemGet could not make or open the lock's semaphore set:
 * its errno (ENOSPC: the kernel has no set left; EBUSY: other users kept taking the key), or 0
 * when it got the set. */
int QUORBootSemError(void);
/* Gives the semaphore (+1): 1, or 0 on failure. */
int QUORBootSemSignal(void);
/* Takes the lock, waiting while another holder has it, and counts this holder in the install
 * flag where boot partitions exist: 1 when held, else 0. */
int QUORBootLockAcquire(void);
/* Counts this holder out of the install flag and gives the lock back: 1, or 0 when the flag
 * could not be written (the lock is given back in either case). */
int QUORBootLockRelease(void);
/* Creates szMountPoint and mounts szDevice there as ext2, else as vfat: 0 or -1. */
int QUORBootDevMount(const char *szDevice, const char *szMountPoint);
/* mount 1: takes the lock, unmounts what an earlier holder left mounted at "/tmp/bootmnt" (with a
 * log line), and mounts szDevice (null: "/dev/quorboot2") there in the process's own mount
 * namespace (QUORFSMountsMakePrivate), keeping the lock: 0, or -1 with the lock not held (0 at
 * once while this thread still holds it, the partition mounted after a failed unmount). Any
 * other value: unmounts "/tmp/bootmnt" and gives back the lock this thread holds: 0; -1 when the
 * partition stays mounted (logged, retried first), with the lock still held. */
int QUORBootPartitionMount(const char *szDevice, int mount);
/* As QUORBootPartitionMount for "/dev/quorboot1" at "/boot/efi". */
int QUOREFIPartitionMount(int mount);
/* Takes the lock and mounts the boot partition at "/tmp/bootmnt": 0 or -1. */
int QUORBootPartitionUnlock(void);
/* Unmounts "/tmp/bootmnt" and gives the lock back: 0; -1 when it stays mounted and locked. */
int QUORBootPartitionLock(void);

#ifdef __cplusplus
}
#endif

#endif
