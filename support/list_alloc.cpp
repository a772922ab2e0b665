/*
 * Allocates a list block of at least kListMinSize bytes and makes it empty and unordered; a failed
 * malloc records VLIBC_ERR_OUT_OF_MEMORY and gives null.
 */
#include <stdlib.h>

#include "vlibc_internal.h"
#include "vlibc_list_internal.h"

extern "C" VLIBC_LIST *VLIBCListAlloc(int cbSize)
{
    if (cbSize < kListMinSize)
        cbSize = kListMinSize;
    auto *pList = static_cast<VLIBC_LIST *>(malloc(cbSize));
    if (pList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    ListInitEmpty(pList, cbSize, VLIBC_LIST_ORDER_NONE);
    return pList;
}
