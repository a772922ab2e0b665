// Rebalancing of erase blocks between the partitions of a patch table: partitions that must
// grow first take the free blocks next to them, then blocks from those with spare ones, and the
// partitions between them move.
#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "updater.h"

namespace {

bool CanGiveBlocks(const PATCHINFO &entry)
{
    return !UPDTIsFixedPartition(entry.part) && !(entry.file != nullptr && strcmp(entry.file, kBootloaderFile) == 0);
}

// The entry with the most spare blocks that may give one to entry taker; of equal ones the
// first. -1 when there is none.
int ChooseDonor(const PATCHINFO *pTable, int count, int taker)
{
    int donor = -1;
    for (int j = 0; j < count; ++j) {
        if (j != taker && CanGiveBlocks(pTable[j]) && (donor < 0 || pTable[j].balance > pTable[donor].balance))
            donor = j;
    }
    return donor;
}

// A fixed partition never grows: an image too large for it refuses the whole patch.
bool FixedPartitionMustGrow(const PATCHINFO *pTable, int count)
{
    for (int i = 0; i < count; ++i) {
        if (pTable[i].balance < 0 && UPDTIsFixedPartition(pTable[i].part))
            return true;
    }
    return false;
}

// The whole erase blocks between the end of the nearest partition before entry and its start
// (before), and between its end and the nearest partition after it (after): blocks of no
// partition, as a power cut between recording a shrunk partition and moving its neighbour
// leaves them. Only space between two partitions counts.
struct FreeBlocks {
    uint64_t before;
    uint64_t after;
};

FreeBlocks FreeBlocksAround(const PATCHINFO *pTable, int count, int index)
{
    const uint64_t start = pTable[index].start;
    const uint64_t end = start + pTable[index].size;
    bool hasBefore = false;
    bool hasAfter = false;
    uint64_t previousEnd = 0;
    uint64_t nextStart = UINT64_MAX;
    for (int j = 0; j < count; ++j) {
        const uint64_t otherStart = pTable[j].start;
        const uint64_t otherEnd = otherStart + pTable[j].size;
        if (j == index || otherStart == otherEnd)
            continue;
        if (otherEnd <= start) {
            hasBefore = true;
            previousEnd = std::max(previousEnd, otherEnd);
        } else if (otherStart >= end) {
            hasAfter = true;
            nextStart = std::min(nextStart, otherStart);
        } else {
            return {0, 0}; // overlapping: no space of its own to take
        }
    }
    return {hasBefore ? (start - previousEnd) / gEraseBlockSize : 0,
            hasAfter ? (nextStart - end) / gEraseBlockSize : 0};
}

// A partition that must grow takes the free blocks just before it, then those just after it:
// its neighbours keep their places, and a re-run after an interrupted move ends with the layout
// the whole run would have made instead of taking the blocks from a neighbour a second time.
void TakeFreeBlocks(PATCHINFO *pTable, int count)
{
    for (int i = 0; i < count; ++i) {
        PATCHINFO &entry = pTable[i];
        if (entry.balance >= 0 || UPDTIsFixedPartition(entry.part))
            continue;
        const FreeBlocks free = FreeBlocksAround(pTable, count, i);
        const auto fromBefore = static_cast<uint32_t>(std::min<uint64_t>(free.before, -int64_t{entry.balance}));
        entry.start -= fromBefore * gEraseBlockSize;
        entry.size += fromBefore * gEraseBlockSize;
        entry.balance += static_cast<int32_t>(fromBefore);
        const auto fromAfter = static_cast<uint32_t>(std::min<uint64_t>(free.after, -int64_t{entry.balance}));
        entry.size += fromAfter * gEraseBlockSize;
        entry.balance += static_cast<int32_t>(fromAfter);
        if (fromBefore + fromAfter > 0)
            entry.fneedupdate = 1;
    }
}

int MoveBlocks(PATCHINFO *pTable, int count)
{
    for (int i = 0; i < count; ++i) {
        while (pTable[i].balance < 0) {
            const int donor = ChooseDonor(pTable, count, i);
            if (donor < 0 || pTable[donor].balance < 1)
                return -1;
            --pTable[donor].balance;
            --pTable[donor].nresize;
            ++pTable[i].balance;
            ++pTable[i].nresize;
        }
    }
    return 0;
}

// Applies the moved blocks in flash order: each resized partition shifts the ones after it.
void ApplyMoves(PATCHINFO *pTable)
{
    int64_t shift = 0;
    for (PATCHINFO *pEntry = pTable; pEntry->part != nullptr; ++pEntry) {
        if (UPDTIsFixedPartition(pEntry->part) || (shift == 0 && pEntry->nresize == 0))
            continue;
        pEntry->fneedupdate = 1;
        pEntry->start = static_cast<uint32_t>(pEntry->start + shift * gEraseBlockSize);
        pEntry->size = static_cast<uint32_t>(pEntry->size + static_cast<int64_t>(pEntry->nresize) * gEraseBlockSize);
        shift += pEntry->nresize;
    }
}

int NegativeBalance()
{
    syslog(LOG_ERR, "%s(%d): negative balance", "ErrUPDTAdjustPartitionSize", __LINE__);
    return -1;
}

} // namespace

int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count)
{
    if (FixedPartitionMustGrow(pTable, count))
        return NegativeBalance();
    TakeFreeBlocks(pTable, count);
    if (MoveBlocks(pTable, count) != 0)
        return NegativeBalance();
    ApplyMoves(pTable);
    return 0;
}
