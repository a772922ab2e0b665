/*
 * Reads the FIS table of an MTD device record by record until an end marker. It either only counts
 * the records or also copies them into a buffer, then returns the record count and stores the
 * bytes they take in *pcbRead.
 */
#include <string.h>

#include "mtd_internal.h"
#include "vlibc_proc.h"

extern "C" int QUORMTDGetPartitionInfo(const char *szDevice, void *pBuf, int cbBuf, int *pcbRead)
{
    // Either only count (no buffer, size 0) or read into a buffer of a size.
    if (pcbRead == nullptr || szDevice == nullptr || (pBuf != nullptr && cbBuf <= 0) ||
        (pBuf == nullptr && cbBuf != 0)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    VLIBCFd device(MTD_OPEN(szDevice, O_RDONLY));
    if (device.fd < 0)
        return -1;
    int entries = 0;
    int cbCounted = 0;
    for (;;) {
        FIS_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        // A short read, end of device included, fails the whole call, so a table without an end
        // record returns -1.
        if (VLIBCProcRead(device.fd, &entry, sizeof(entry)) != static_cast<ssize_t>(sizeof(entry))) {
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, szDevice, errno);
            return -1;
        }
        // A first name byte of 0xFF ends the table, and *pcbRead is set only here. Example: three
        // records, then the end, give 3 and 3 * sizeof(FIS_ENTRY).
        if (static_cast<unsigned char>(entry.name[0]) == 0xFF) {
            *pcbRead = cbCounted;
            return entries;
        }
        cbCounted += static_cast<int>(sizeof(entry));
        ++entries;
        if (pBuf == nullptr)
            continue;
        // The size check follows the count, so a small buffer fails at the first record that
        // doesn't fit, with earlier records already copied.
        if (cbBuf < cbCounted) {
            syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        memcpy(static_cast<char *>(pBuf) + cbCounted - sizeof(entry), &entry, sizeof(entry));
    }
}
