#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quor_disk.h"
#include "vlibc_fd.h"
#include "vlibc_proc.h"

namespace {

// The tool's blanks; a line end is an ordinary character.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Fields of the tool's line: field 1 before the first blank, each further one after a run of
// blanks. rgpField[i] points at field i + 1, rgFollowedByBlank tells whether a blank ends it.
struct LineFields {
    static constexpr int kWanted = 5;
    const char *rgpField[kWanted] = {};
    bool rgFollowedByBlank[kWanted] = {};
    int count = 0;
};

LineFields SplitLine(const char *szLine)
{
    LineFields fields;
    const char *p = szLine;
    while (fields.count < LineFields::kWanted) {
        fields.rgpField[fields.count] = p;
        while (*p != '\0' && !IsBlank(*p))
            ++p;
        fields.rgFollowedByBlank[fields.count] = IsBlank(*p);
        ++fields.count;
        while (IsBlank(*p))
            ++p;
        if (*p == '\0')
            break;
    }
    return fields;
}

} // namespace

extern "C" int64_t RCPartitionConfigs(int iPartition, const char *szDisk, uint64_t *pStart, uint32_t *pId)
{
    if (szDisk == nullptr || iPartition <= 0 || pStart == nullptr || pId == nullptr)
        return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0)
        szDisk += 5;
    char szDevice[64];
    char szPartition[64];
    // A cut device name would ask about another disk.
    if (snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk) >= static_cast<int>(sizeof(szDevice)))
        return -1;
    snprintf(szPartition, sizeof(szPartition), "-N%d", iPartition);
    VLIBCPipePtr pPipe(VLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartition, szDevice, nullptr));
    if (!pPipe)
        return -1;
    char szLine[256];
    if (VLIBCProcFgets(szLine, sizeof(szLine), pPipe.get()) == nullptr)
        return -1;
    // The line reads: device, start, end, sectors, id (hexadecimal), system name.
    const LineFields fields = SplitLine(szLine);
    if (fields.count < LineFields::kWanted || !fields.rgFollowedByBlank[1] || !fields.rgFollowedByBlank[3] ||
        !fields.rgFollowedByBlank[4])
        return -1;
    *pStart = strtoull(fields.rgpField[1], nullptr, 10);
    *pId = static_cast<uint32_t>(strtoul(fields.rgpField[4], nullptr, 16));
    return strtoll(fields.rgpField[3], nullptr, 10);
}
