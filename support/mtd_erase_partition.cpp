#include "mtd_internal.h"

extern "C" int QUORMTDErasePartition(const char *szDevice)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    struct mtd_info_user info;
    MtdFd device(MTD_OPEN_WITH_INFO(szDevice, &info));
    if (device.fd < 0)
        return -1;
    return MtdErase(device.fd, szDevice, 0, info.size);
}
