// The fixed tables of the flash update and the lookups by partition name.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <iterator>

#include "updater.h"

// Rows in the order of the partitions on the flash: bootloader first, FIS directory last.
const PATCHINFO gMtdImageTable[kMtdImageRows] = {
    {"RedBoot", kBootloaderFile, 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {kFisDirectoryName, kFisDirectoryName, 0, 0, 0, 0, 0, 0, 1},
};

// The pair of null pointers ends the table: SzUPDTGetDeviceByName walks the copy in gDeviceMap
// until it meets a null part, so this row must stay last.
const MTD_DEVICE_MAP gMtdDeviceMap[kMtdImageRows + 1] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},         {"RedBoot Config", "/dev/mtd4"}, {kFisDirectoryName, "/dev/mtd5"},
    {nullptr, nullptr},
};

// Filled by UPDTInstallMtdTables; the rows past the copied ones stay zeroed, so lookups still stop
// at a null part.
MTD_DEVICE_MAP gDeviceMap[kPatchInfoCapacity + 1] = {};
PATCHINFO gPatchInfo[kPatchInfoCapacity + 1] = {};
int gPatchInfoCount = 0;
uint32_t gEraseBlockSize = 0;
// The FIS directory's device, where flash writes record each partition's new entry.
char gszDevMtdPartition[32] = "";

namespace {

// UPDTIsFixedPartition compares names with these without regard to case.
constexpr const char *kFixedPartitions[] = {"vendor", "RedBoot Config", kFisDirectoryName};

} // namespace

void UPDTInstallMtdTables(void)
{
    // Clearing first leaves every row past kMtdImageRows zeroed, so no row from an earlier table
    // survives.
    std::fill(std::begin(gPatchInfo), std::end(gPatchInfo), PATCHINFO{});
    std::copy(std::begin(gMtdImageTable), std::end(gMtdImageTable), gPatchInfo);
    gPatchInfoCount = kMtdImageRows;
    std::fill(std::begin(gDeviceMap), std::end(gDeviceMap), MTD_DEVICE_MAP{});
    std::copy(std::begin(gMtdDeviceMap), std::end(gMtdDeviceMap), gDeviceMap);
    // Must name the same device as the kFisDirectoryName row of gMtdDeviceMap.
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
}

const char *SzUPDTGetDeviceByName(const char *szPart)
{
    if (szPart == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    // Case is ignored and the first match wins, so "redboot" gives "/dev/mtd0".
    for (const MTD_DEVICE_MAP *pPair = gDeviceMap; pPair->part != nullptr; ++pPair) {
        if (strcasecmp(pPair->part, szPart) == 0)
            return pPair->device;
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szPart);
    return nullptr;
}

int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int count)
{
    if (szName == nullptr || pEntries == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Room for a name of FIS_NAME_SIZE bytes plus its terminator; QUORMTDFISName returns this
    // buffer.
    char szEntryName[FIS_NAME_SIZE + 1];
    // A count of 0 or below matches nothing: the name is logged as unknown and -1 returned.
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(QUORMTDFISName(pEntries[i].name, szEntryName), szName) == 0)
            return i;
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}

int UPDTIsFixedPartition(const char *szPart)
{
    // A null name counts as not fixed and, unlike the lookups above, is not logged.
    if (szPart == nullptr)
        return 0;
    return std::any_of(std::begin(kFixedPartitions), std::end(kFixedPartitions),
                       [szPart](const char *szFixed) { return strcasecmp(szFixed, szPart) == 0; })
               ? 1
               : 0;
}
