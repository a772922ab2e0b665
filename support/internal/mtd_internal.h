/* Shared by the MTD flash operations: the request codes, the record layouts and the opening
 * of a partition with its geometry. */
#ifndef MTD_INTERNAL_H
#define MTD_INTERNAL_H

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <stddef.h>
#include <unistd.h>

#include "platform.h"
#include "quor_mtd.h"
#include "vlibc_fd.h"
#include "vlibc_internal.h"

// The device's MTD driver answers these codes; the kernel headers must agree with it.
static_assert(MEMGETINFO == 0x80204D01u);
static_assert(MEMERASE == 0x40084D02u);
static_assert(MEMLOCK == 0x40084D05u);
static_assert(MEMUNLOCK == 0x40084D06u);
static_assert(PLAT_MTD_IOC_MODIFY_PARTITION == _IOW('M', 0x16, uint64_t));
static_assert(PLAT_MTD_IOC_MODIFY_FIS_ENTRY == _IOW('M', 0x17, FIS_ENTRY_MODIFY));

// The records lie on flash and cross into the kernel byte for byte.
static_assert(sizeof(FIS_ENTRY) == 256);
static_assert(offsetof(FIS_ENTRY, flash_base) == 16 && offsetof(FIS_ENTRY, size) == 24 &&
              offsetof(FIS_ENTRY, data_length) == 32 && offsetof(FIS_ENTRY, rest) == 36);
static_assert(sizeof(FIS_ENTRY_MODIFY) == 28);
static_assert(offsetof(FIS_ENTRY_MODIFY, flash_base) == 16 && offsetof(FIS_ENTRY_MODIFY, size) == 20 &&
              offsetof(FIS_ENTRY_MODIFY, data_length) == 24);
static_assert(sizeof(struct mtd_info_user) == 32);
static_assert(sizeof(struct erase_info_user) == 8);

// The partition record of PLAT_MTD_IOC_MODIFY_PARTITION.
struct MtdPartitionRecord {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(MtdPartitionRecord) == 8);

/* Opens szDevice (flags and close-on-exec), logging a failure under the calling operation's name
 * and line; the operations that write name the device in that line, the readers do not. The
 * descriptor, or -1. */
#define MTD_OPEN(szDevice, flags) MtdOpen((szDevice), (flags), __func__, __LINE__)

inline int MtdOpen(const char *szDevice, int flags, const char *szOperation, int line)
{
    const int fd = open(szDevice, flags | O_CLOEXEC);
    if (fd < 0 && (flags & O_ACCMODE) == O_RDONLY)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", szOperation, line, errno);
    else if (fd < 0)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szOperation, line, szDevice, errno);
    return fd;
}

/* Opens szDevice read-write and reads its geometry into *pInfo, logging the failures of the
 * erase and lock operations (a null path among them) under the calling operation's name and
 * line. The descriptor, or -1. */
#define MTD_OPEN_WITH_INFO(szDevice, pInfo) MtdOpenWithInfo((szDevice), (pInfo), __func__, __LINE__)

inline int MtdOpenWithInfo(const char *szDevice, struct mtd_info_user *pInfo, const char *szOperation, int line)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", szOperation, line);
        return -1;
    }
    const int fd = MtdOpen(szDevice, O_RDWR, szOperation, line);
    if (fd < 0)
        return -1;
    *pInfo = {};
    if (PlatMtdRequest(fd, MEMGETINFO, pInfo) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szOperation, line, szDevice,
               errno);
        close(fd);
        return -1;
    }
    return fd;
}

/* Issues MEMERASE on [start, start + length); 0 or -1. */
inline int MtdErase(int fd, const char *szDevice, uint32_t start, uint32_t length)
{
    struct erase_info_user erase = {start, length};
    if (PlatMtdRequest(fd, MEMERASE, &erase) != 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

#endif
