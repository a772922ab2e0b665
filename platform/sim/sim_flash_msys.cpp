// The flash driver of the eight-partition layout behind "/dev/mtd0": it formats the chip,
// lays the partitions "/dev/mtd0" to "/dev/mtd7" out back to back in blocks of 16384 bytes and
// answers their sizes and data lengths from "/sim/msys".
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"

namespace sim {
namespace {

// The table file's path is used as it stands, not under the Flash object's root as the chip and
// geometry files are.
constexpr const char *kMsysPath = "/sim/msys";
constexpr const char *kMsysDevice = "/dev/mtd0";
constexpr uint32_t kMsysBlockSize = 16384;
// Format needs a chip of at least 967 * 16384 = 15843328 bytes.
constexpr uint32_t kMsysBlocks = 967;
constexpr int kMsysPartitions = 8;

// One position of the driver's table, as the get request answers it.
struct MsysPair {
    uint32_t size;
    uint32_t dataLength;
};
using MsysTable = MsysPair[kMsysPartitions];
// The get request copies exactly these 64 bytes to the caller: eight pairs of 32-bit size and data
// length.
static_assert(sizeof(MsysTable) == 64);

// The windows of positions 0 to 7; false when the layout lacks one.
bool PositionWindows(Flash &flash, FlashWindow *(&windows)[kMsysPartitions])
{
    for (int n = 0; n < kMsysPartitions; ++n) {
        // Positions are found by exact device name; the first one missing stops the search and
        // makes the caller fail with ENODEV.
        windows[n] = flash.WindowOf("/dev/mtd" + std::to_string(n));
        if (windows[n] == nullptr)
            return false;
    }
    return true;
}

void StoreTable(const MsysTable &table)
{
    std::ostringstream text;
    for (const MsysPair &pair : table) {
        char line[48];
        snprintf(line, sizeof(line), "0x%x 0x%x\n", pair.size, pair.dataLength);
        text << line;
    }
    ReplaceStateFile(kMsysPath, text.str());
}

// Reads "/sim/msys"; without it, the windows' sizes with data lengths equal to them.
int LoadTable(Flash &flash, MsysTable &table)
{
    std::ifstream file(kMsysPath);
    // With no table stored yet, each partition reports its whole size as its data length.
    if (!file) {
        FlashWindow *windows[kMsysPartitions];
        if (!PositionWindows(flash, windows))
            return ENODEV;
        for (int n = 0; n < kMsysPartitions; ++n)
            table[n] = {windows[n]->size, windows[n]->size};
        return 0;
    }
    for (MsysPair &pair : table) {
        std::string line;
        unsigned int size = 0, dataLength = 0;
        char extra;
        // Each of the first eight lines must hold exactly two hex numbers: a third field makes
        // sscanf return 3, and a short file fails with EIO. Lines past the eighth are not read.
        if (!std::getline(file, line) || sscanf(line.c_str(), "%x %x %c", &size, &dataLength, &extra) != 2)
            return EIO;
        pair = {size, dataLength};
    }
    return 0;
}

int Format(Flash &flash, uintptr_t blocks)
{
    const size_t length = size_t{kMsysBlocks} * kMsysBlockSize;
    if (blocks != kMsysBlocks || flash.Geometry().chipSize < length)
        return EINVAL;
    // Any locked block in the range refuses the whole format, so nothing is erased.
    if (flash.Locked(0, length))
        return EROFS;
    memset(flash.Chip(), 0xFF, length);
    // The erase goes straight into the chip; Refresh then writes it to every window that overlaps
    // the range.
    flash.Refresh(0, length);
    return 0;
}

int SetPartitions(Flash &flash, const uint32_t *pCounts)
{
    uint64_t total = 0;
    // Summed in 64 bits so that large counts cannot wrap past the limits checked below.
    for (int n = 0; n < kMsysPartitions; ++n)
        total += pCounts[n];
    FlashGeometry &geometry = flash.Geometry();
    if (total > kMsysBlocks || total * kMsysBlockSize > geometry.chipSize)
        return EINVAL;
    FlashWindow *windows[kMsysPartitions];
    if (!PositionWindows(flash, windows))
        return ENODEV;
    MsysTable table;
    uint32_t address = geometry.chipAddress;
    // Partitions follow each other from the chip's start; counts 2,3,0,… give mtd0 at chipAddress
    // with size 0x8000, mtd1 at chipAddress+0x8000 with size 0xC000, and mtd2 empty at
    // chipAddress+0x14000. Every data length restarts at 0.
    for (int n = 0; n < kMsysPartitions; ++n) {
        windows[n]->address = address;
        windows[n]->size = pCounts[n] * kMsysBlockSize;
        address += windows[n]->size;
        table[n] = {windows[n]->size, 0};
    }
    flash.StoreGeometry();
    // Each window file is rewritten from the chip at its new address and truncated to its new
    // size.
    for (const FlashWindow *window : windows)
        flash.RewriteWindow(*window);
    StoreTable(table);
    return 0;
}

int GetPartitions(Flash &flash, void *arg)
{
    MsysTable table;
    const int err = LoadTable(flash, table);
    // On failure the caller's buffer is left untouched.
    if (err == 0)
        memcpy(arg, table, sizeof(table));
    return err;
}

} // namespace

bool IsMsysRequest(unsigned long request)
{
    return request == MTD_IOC_MSYS_FORMAT || request == MTD_IOC_MSYS_SET_PARTITIONS ||
           request == MTD_IOC_MSYS_GET_PARTITIONS;
}

std::string MsysDetail(unsigned long request, const void *arg)
{
    // The format request carries its block count in the argument value itself, not behind it.
    if (request == MTD_IOC_MSYS_FORMAT)
        return std::to_string(reinterpret_cast<uintptr_t>(arg));
    if (request == MTD_IOC_MSYS_GET_PARTITIONS || arg == nullptr)
        return "-";
    const auto *pCounts = static_cast<const uint32_t *>(arg);
    std::string text;
    for (int n = 0; n < kMsysPartitions; ++n)
        text += (n > 0 ? "," : "") + std::to_string(pCounts[n]);
    return text;
}

int MsysApply(Flash &flash, const FlashWindow &window, unsigned long request, void *arg)
{
    if (window.device != kMsysDevice)
        return ENOTTY;
    if (request == MTD_IOC_MSYS_FORMAT)
        return Format(flash, reinterpret_cast<uintptr_t>(arg));
    // Format skips this check because it never reads through the argument.
    if (arg == nullptr)
        return EFAULT;
    if (request == MTD_IOC_MSYS_SET_PARTITIONS)
        return SetPartitions(flash, static_cast<const uint32_t *>(arg));
    return GetPartitions(flash, arg);
}

} // namespace sim
