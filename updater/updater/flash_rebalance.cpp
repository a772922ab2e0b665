// Rebalancing of erase blocks between the partitions of a patch table: partitions that must
// grow take blocks from those with spare ones, and the partitions between them move.
#include <string.h>
#include <syslog.h>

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

} // namespace

int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count)
{
    if (FixedPartitionMustGrow(pTable, count) || MoveBlocks(pTable, count) != 0) {
        syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
        return -1;
    }
    ApplyMoves(pTable);
    return 0;
}
