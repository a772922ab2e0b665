/*
 * Empties a list in place, keeping its block size and order; null passes through.
 */
#include "vlibc_list_internal.h"

extern "C" VLIBC_LIST *VLIBCListClear(VLIBC_LIST *pList)
{
    if (pList != nullptr)
        ListInitEmpty(pList, pList->cbSize, pList->order);
    return pList;
}
