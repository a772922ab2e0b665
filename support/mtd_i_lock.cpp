/*
 * Locks (lock == 1) or unlocks (any other value) the whole MTD device, from offset 0 over its
 * reported size; returns 0 or -1.
 */
#include "mtd_internal.h"

extern "C" int QUORMTDILock(const char *szDevice, int lock)
{
    struct mtd_info_user info;
    VLIBCFd device(MTD_OPEN_WITH_INFO(szDevice, &info));
    if (device.fd < 0)
        return -1;
    struct erase_info_user whole = {0, info.size};
    if (PlatMtdRequest(device.fd, lock == 1 ? MEMLOCK : MEMUNLOCK, &whole) != 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
