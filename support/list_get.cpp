/*
 * Returns the entry at an index, filler slots included; an index outside 0 to count - 1 records a
 * bad parameter and returns null.
 */
#include "vlibc_internal.h"
#include "vlibc_list.h"

extern "C" const char *VLIBCListGet(const VLIBC_LIST *pList, int index)
{
    if (pList == nullptr || index < 0 || index >= pList->count) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return pList->rgszEntry[index];
}
