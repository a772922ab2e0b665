// mtd_device_probe OPERATION DEVICE: runs one MTD flash operation of the support library, built
// with the device backend, on DEVICE and prints its result.
#include <stdio.h>
#include <string.h>

#include "vlibc.h"

int main(int argc, char **argv)
{
    // Anything but an operation and a device ends the probe with status 2 and no output.
    if (argc != 3)
        return 2;
    const char *szOperation = argv[1];
    const char *szDevice = argv[2];
    unsigned char info[32];
    // The record is zeroed before its name is set, and only the ModifyFISEntry operation passes it
    // on.
    FIS_ENTRY_MODIFY record;
    memset(&record, 0, sizeof(record));
    strcpy(record.name, "zImage");
    // An operation name that matches none of the branches leaves 2 to be printed.
    int result = 2;
    if (strcmp(szOperation, "GetDeviceInfo") == 0)
        result = QUORMTDGetDeviceInfo(szDevice, info, sizeof(info));
    else if (strcmp(szOperation, "Unlock") == 0)
        result = QUORMTDUnlock(szDevice);
    else if (strcmp(szOperation, "Lock") == 0)
        result = QUORMTDILock(szDevice, 1);
    else if (strcmp(szOperation, "ErasePartition") == 0)
        result = QUORMTDErasePartition(szDevice);
    else if (strcmp(szOperation, "ErasePartitionRange") == 0)
        result = QUORMTDErasePartitionRange(szDevice, 0, 0x10000);
    else if (strcmp(szOperation, "ModifyFISEntry") == 0)
        result = QUORMTDModifyFISEntry(szDevice, &record);
    else if (strcmp(szOperation, "ModifyPartitionSize") == 0)
        result = QUORMTDModifyPartitionSize(szDevice, 0, 0x10000);
    // The exit status is 0 once the arguments are accepted; the operation's outcome is only the
    // printed number.
    printf("%d\n", result);
    return 0;
}
