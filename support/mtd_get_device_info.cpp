/*
 * Fills a caller buffer with the MEMGETINFO description of an MTD device, returning 0 or -1.
 */
#include <string.h>

#include "mtd_internal.h"

extern "C" int QUORMTDGetDeviceInfo(const char *szDevice, void *pBuf, unsigned int cbBuf)
{
    if (szDevice == nullptr || pBuf == nullptr || cbBuf < sizeof(struct mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // The whole buffer is zeroed first, so bytes past the structure read as zero, as does the
    // structure after an open or request failure.
    memset(pBuf, 0, cbBuf);
    VLIBCFd device(MTD_OPEN(szDevice, O_RDONLY));
    if (device.fd < 0)
        return -1;
    if (PlatMtdRequest(device.fd, MEMGETINFO, pBuf) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
