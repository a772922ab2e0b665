/*
 * Asks the MTD driver to change a partition's offset and size, returning 0 or -1; offset and size
 * are forwarded as given.
 */
#include "mtd_internal.h"

extern "C" int QUORMTDModifyPartitionSize(const char *szDevice, unsigned int offset, unsigned int size)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // The record is built before the device is opened; only a null device name is refused here.
    MtdPartitionRecord record = {offset, size};
    VLIBCFd device(MTD_OPEN(szDevice, O_RDWR));
    if (device.fd < 0)
        return -1;
    if (PlatMtdRequest(device.fd, PLAT_MTD_IOC_MODIFY_PARTITION, &record) != 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
