/* The system disk: its device path and the layout of its partitions. */
#ifndef QUOR_DISK_H
#define QUOR_DISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the system-disk device path ("/dev/md0" on a RAID model, else "/dev/sda1") into
 * szDevPath of cbDevPath bytes. Returns 0, or -1 (nothing written) for a null buffer or one
 * too small for the whole path. */
int QUORDiskSysDevicePathGet(char *szDevPath, int cbDevPath);

/* Asks "/sbin/sfdisk" about partition iPartition of szDisk (with or without "/dev/"). Returns
 * its size in sectors with *pStart (start sector) and *pId (partition id) set, or -1 with the
 * outputs untouched. */
int64_t RCPartitionConfigs(int iPartition, const char *szDisk, uint64_t *pStart, uint32_t *pId);

#ifdef __cplusplus
}
#endif

#endif
