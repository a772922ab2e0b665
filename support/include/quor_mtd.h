/* MTD flash partitions and the RedBoot FIS directory. Each operation opens the MTD character
 * device it is given, issues its requests and closes it again. Failures are logged to syslog
 * and reported by the result only (-1); the error state is not touched. */
#ifndef QUOR_MTD_H
#define QUOR_MTD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the FIS directory exactly as it lies on flash (little-endian). An entry whose
 * first byte is 0xFF ends the directory. The name need not end in a NUL. */
typedef struct {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char rest[220];
} FIS_ENTRY;

/* The record that rewrites one FIS directory entry: name at most 15 characters, NUL-padded. */
typedef struct {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} FIS_ENTRY_MODIFY;

/* Length of a FIS name: the name may fill its 16 bytes without a NUL. */
#define FIS_NAME_SIZE 16

/* Copies the FIS name pName (FIS_NAME_SIZE bytes, NUL-terminated or not) into szName, which
 * holds FIS_NAME_SIZE + 1 bytes, always with its NUL: the one way to print, compare or copy a
 * name read from flash. Returns szName. */
char *QUORMTDFISName(const char *pName, char *szName);

/* Reads the FIS directory from szDevice. With pBuf null and cbBuf 0 it only counts; with a
 * buffer of cbBuf bytes it also copies the entries. Returns the number of entries before the
 * end mark and stores 256 per entry in *pcbRead, or -1. */
int QUORMTDGetPartitionInfo(const char *szDevice, void *pBuf, int cbBuf, int *pcbRead);

/* Fills pBuf (cbBuf bytes, at least 32, all cleared first) with the device's mtd_info_user. */
int QUORMTDGetDeviceInfo(const char *szDevice, void *pBuf, unsigned int cbBuf);

/* Unlocks the whole partition: QUORMTDILock with lock 0. */
int QUORMTDUnlock(const char *szDevice);

/* Locks the whole partition when lock is 1, else unlocks it. */
int QUORMTDILock(const char *szDevice, int lock);

/* Erases the whole partition in one request. */
int QUORMTDErasePartition(const char *szDevice);

/* Erases [start, start + length) of the partition in one request; alignment to erase blocks
 * is the caller's duty. */
int QUORMTDErasePartitionRange(const char *szDevice, unsigned int start, unsigned int length);

/* Rewrites the FIS entry named in pEntry through the directory device szDevice. */
int QUORMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_MODIFY *pEntry);

/* Moves the partition of szDevice to [offset, offset + size) of the flash. */
int QUORMTDModifyPartitionSize(const char *szDevice, unsigned int offset, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
