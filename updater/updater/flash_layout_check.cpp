// The flash layout before the first change. Only what is unsafe is refused: a FIS directory
// whose partitions overlap, which is what a power cut between two entry changes leaves behind
// (writing by it would put one image over another), or a partition outside the chip. The layout
// the patch table plans, once the rebalancing has moved its blocks, must be as sound. Both are checked before the backup, so that a refusal leaves the flash as it is and
// an earlier backup folder, which may hold the only whole copy of the old partitions, in place.
#include <inttypes.h>
#include <mtd/mtd-abi.h>
#include <syslog.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "flash_internal.h"
#include "updater.h"

namespace {

// One partition of a layout: its name and the flash range [start, end) it covers.
struct PartitionSpan {
    std::string name;
    uint64_t start;
    uint64_t end;
};

// The partitions of the directory as read, in its order.
std::vector<PartitionSpan> DirectorySpans(const FIS_ENTRY *pEntries, int count)
{
    std::vector<PartitionSpan> spans;
    char szName[FIS_NAME_SIZE + 1];
    for (int i = 0; i < count; ++i) {
        const FIS_ENTRY &entry = pEntries[i];
        spans.push_back(
            {QUORMTDFISName(entry.name, szName), entry.flash_base, uint64_t{entry.flash_base} + entry.size});
    }
    return spans;
}

// The directory's partitions where the table puts them; the others stay where they are.
std::vector<PartitionSpan> PlannedSpans(const FIS_ENTRY *pEntries, int count, const PATCHINFO *pTable, int tableCount)
{
    std::vector<PartitionSpan> spans = DirectorySpans(pEntries, count);
    for (int i = 0; i < tableCount; ++i) {
        const int idx = GetIdxByName(pTable[i].part, pEntries, count);
        if (idx >= 0) {
            spans[idx].start = pTable[i].start;
            spans[idx].end = uint64_t{pTable[i].start} + pTable[i].size;
        }
    }
    return spans;
}

// The flash from the bootloader's base to the end of the chip as the device reports it. The
// directory's own partition lies inside; a partition after it ("RedBoot Config" may follow the
// directory) does too when the kernel laid out its window whole, and where it laid the window
// out shorter, the chip ends with that window.
struct FlashBounds {
    uint64_t start;
    uint64_t end;
};

FlashBounds FlashBoundsOf(const std::vector<PartitionSpan> &spans, const FlashExtent &extent)
{
    FlashBounds flash = {extent.bootBase, uint64_t{extent.fisBase} + extent.fisSize};
    const uint64_t directoryEnd = flash.end;
    for (const PartitionSpan &span : spans) {
        if (span.end <= directoryEnd)
            continue;
        const char *szDevice = SzUPDTGetDeviceByName(span.name.c_str());
        struct mtd_info_user info = {};
        if (szDevice == nullptr || QUORMTDGetDeviceInfo(szDevice, &info, sizeof(info)) < 0 || info.size == 0)
            continue;
        flash.end = std::max(flash.end, span.start + std::min<uint64_t>(info.size, span.end - span.start));
    }
    return flash;
}

// Logs every partition of the layout that lies outside the flash and every two that overlap;
// true when there is none. A partition of no bytes covers nothing.
bool LayoutIsSound(const std::vector<PartitionSpan> &spans, const FlashBounds &flash, const char *szLayout)
{
    const uint64_t flashStart = flash.start;
    const uint64_t flashEnd = flash.end;
    bool sound = true;
    for (auto a = spans.begin(); a != spans.end(); ++a) {
        if (a->start == a->end)
            continue;
        if (a->start < flashStart || a->end > flashEnd) {
            syslog(LOG_ERR,
                   "%s(%d): %s puts [%s] at 0x%08" PRIX64 "-0x%08" PRIX64 ", outside the flash 0x%08" PRIX64
                   "-0x%08" PRIX64,
                   "UPDTCheckFlashLayout", __LINE__, szLayout, a->name.c_str(), a->start, a->end, flashStart, flashEnd);
            sound = false;
        }
        for (auto b = std::next(a); b != spans.end(); ++b) {
            if (b->start == b->end || b->end <= a->start || a->end <= b->start)
                continue;
            syslog(LOG_ERR,
                   "%s(%d): %s puts [%s] at 0x%08" PRIX64 "-0x%08" PRIX64 " over [%s] at 0x%08" PRIX64 "-0x%08" PRIX64,
                   "UPDTCheckFlashLayout", __LINE__, szLayout, a->name.c_str(), a->start, a->end, b->name.c_str(),
                   b->start, b->end);
            sound = false;
        }
    }
    return sound;
}

} // namespace

bool FlashDirectoryIsSound(const FIS_ENTRY *pEntries, int count)
{
    const std::vector<PartitionSpan> directory = DirectorySpans(pEntries, count);
    return LayoutIsSound(directory, FlashBoundsOf(directory, FlashExtentOf(pEntries, count)), "the FIS directory");
}

bool FlashPlannedTable(PATCHINFO (&plan)[kPatchInfoCapacity + 1])
{
    std::copy(std::begin(gPatchInfo), std::end(gPatchInfo), plan);
    return !FlashAnyNegativeBalance() || ErrUPDTAdjustPartitionSize(plan, gPatchInfoCount) >= 0;
}

int UPDTCheckFlashLayout(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return UPDT_ERR_READ_FIS;
    }
    const std::vector<PartitionSpan> directory = DirectorySpans(pEntries, count);
    const FlashBounds flash = FlashBoundsOf(directory, FlashExtentOf(pEntries, count));
    if (!LayoutIsSound(directory, flash, "the FIS directory"))
        return UPDT_ERR_READ_FIS;
    // A rebalancing that cannot be done and an image that cannot be written end the run as a
    // failed write would, only sooner; a plan that puts partitions over each other is a table
    // that cannot be set up.
    PATCHINFO plan[kPatchInfoCapacity + 1];
    if (!FlashPlannedTable(plan))
        return UPDT_ERR_TOO_OLD_OR_WRITE;
    if (!LayoutIsSound(PlannedSpans(pEntries, count, plan, gPatchInfoCount), flash, "the planned layout"))
        return UPDT_ERR_INIT_TABLE;
    return FlashTableCanBeWritten(plan, gPatchInfoCount) ? UPDT_OK : UPDT_ERR_TOO_OLD_OR_WRITE;
}
