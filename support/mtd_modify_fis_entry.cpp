/*
 * Sends a FIS entry change to an MTD device opened read-write through the platform's modify
 * request. Returns 0, or -1 after logging a null argument, a failed open or a refused request.
 */
#include "mtd_internal.h"

extern "C" int QUORMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_MODIFY *pEntry)
{
    if (pEntry == nullptr || szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    VLIBCFd device(MTD_OPEN(szDevice, O_RDWR));
    if (device.fd < 0)
        return -1;
    // The driver takes the record as input only.
    FIS_ENTRY_MODIFY record = *pEntry;
    if (PlatMtdRequest(device.fd, PLAT_MTD_IOC_MODIFY_FIS_ENTRY, &record) != 0) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szDevice, errno);
        return -1;
    }
    return 0;
}
