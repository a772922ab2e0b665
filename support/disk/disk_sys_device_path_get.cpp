/*
 * Writes the system disk's device path into the caller's buffer: the md array when the supportraid
 * key is yes, the first partition of sda otherwise. It returns 0, or -1 on bad arguments.
 */
#include <stdio.h>
#include <string.h>

#include "quor_conf.h"
#include "quor_disk.h"
#include "vlibc_internal.h"

extern "C" int QUORDiskSysDevicePathGet(char *szDevPath, int cbDevPath)
{
    const char *szSysDevice = VLIBCConfSupportRaid() ? "/dev/md0" : "/dev/sda1";
    if (szDevPath == nullptr || cbDevPath <= 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero", VLIBC_MODULE,
               __LINE__);
        return -1;
    }
    // A cut device path would name another device.
    if (strlen(szSysDevice) >= static_cast<size_t>(cbDevPath)) {
        syslog(LOG_ERR, "%s:%d %d bytes are too few for %s", VLIBC_MODULE, __LINE__, cbDevPath, szSysDevice);
        return -1;
    }
    // The check above leaves no room to cut: "/dev/sda1" has 9 characters, so cbDevPath 9 is
    // refused and 10 is the least accepted.
    snprintf(szDevPath, cbDevPath, "%s", szSysDevice);
    return 0;
}
