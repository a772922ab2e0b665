#include "mtd_internal.h"

extern "C" int QUORMTDErasePartitionRange(const char *szDevice, unsigned int start, unsigned int length)
{
    if (length == 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    struct mtd_info_user info;
    VLIBCFd device(MTD_OPEN_WITH_INFO(szDevice, &info));
    if (device.fd < 0)
        return -1;
    // The 32-bit sum is tested as well: the first two checks keep it from wrapping past the size.
    const uint32_t end = static_cast<uint32_t>(start + length);
    if (length > info.size || start >= info.size || end > info.size) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    return MtdErase(device.fd, szDevice, start, length);
}
