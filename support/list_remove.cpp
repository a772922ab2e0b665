/*
 * Removes an entry by index and returns its text pointer, shifting later entries down by one.
 */
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_list_internal.h"

extern "C" const char *VLIBCListRemove(VLIBC_LIST *pList, int index)
{
    if (pList == nullptr || index < 0 || index >= pList->count) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char **rgszEntry = pList->rgszEntry;
    const char *szText = rgszEntry[index];
    memmove(&rgszEntry[index], &rgszEntry[index + 1],
            (pList->count - index - 1) * sizeof(rgszEntry[0]));
    --pList->count;
    // Only the slot comes back: the text's bytes stay until the block is repacked or cleared.
    pList->cbFree += kListSlotSize;
    return szText;
}

// On an empty list, index 0 is not below count 0, so the call is refused as a bad parameter.
extern "C" const char *VLIBCListRemoveFirst(VLIBC_LIST *pList)
{
    if (pList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(pList, 0);
}

extern "C" const char *VLIBCListRemoveLast(VLIBC_LIST *pList)
{
    if (pList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // On an empty list this asks for index -1, which VLIBCListRemove refuses.
    return VLIBCListRemove(pList, pList->count - 1);
}
