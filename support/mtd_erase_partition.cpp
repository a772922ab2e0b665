/*
 * Erases an MTD device from offset 0 over the whole size it reports.
 */
#include "mtd_internal.h"

extern "C" int QUORMTDErasePartition(const char *szDevice)
{
    struct mtd_info_user info;
    VLIBCFd device(MTD_OPEN_WITH_INFO(szDevice, &info));
    if (device.fd < 0)
        return -1;
    return MtdErase(device.fd, szDevice, 0, info.size);
}
