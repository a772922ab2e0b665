#include <stdlib.h>
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_list_internal.h"

namespace {
// Copies the live texts of pOld into pNew, which is empty; filler slots stay fillers.
void ListRepack(const VLIBC_LIST *pOld, VLIBC_LIST *pNew)
{
    for (int i = 0; i < pOld->count; ++i) {
        const char *szText = pOld->rgszEntry[i];
        int64_t cbCost = kListSlotSize;
        if (szText == pOld->szEmpty) {
            pNew->rgszEntry[i] = pNew->szEmpty;
        } else {
            size_t cbText = strlen(szText) + 1;
            pNew->szLow -= cbText;
            memcpy(pNew->szLow, szText, cbText);
            pNew->rgszEntry[i] = pNew->szLow;
            cbCost += cbText;
        }
        pNew->cbFree -= cbCost;
    }
    pNew->count = pOld->count;
}
} // namespace

extern "C" VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *pList)
{
    if (pList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The block size is an int32 field: a size it cannot hold is refused like a failed malloc.
    int64_t cbNew = int64_t{pList->cbSize} * 2;
    if (cbNew > INT32_MAX) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *pNew = static_cast<VLIBC_LIST *>(malloc(cbNew));
    if (pNew == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    ListInitEmpty(pNew, static_cast<int32_t>(cbNew), pList->order);
    ListRepack(pList, pNew);
    free(pList);
    return pNew;
}
