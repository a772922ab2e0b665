/*
 * Finds the index of the first entry equal to a text. Lists kept in strcmp order use binary
 * search, other unsorted orders use a scan that skips filler slots, and case-insensitive lists are
 * refused.
 */
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_list.h"

namespace {
int FindLinear(const VLIBC_LIST *pList, const char *szText)
{
    for (int i = 0; i < pList->count; ++i) {
        const char *szEntry = pList->rgszEntry[i];
        if (szEntry != pList->szEmpty && strcmp(szEntry, szText) == 0)
            return i;
    }
    return -1;
}
} // namespace

extern "C" int VLIBCListFind(const VLIBC_LIST *pList, const char *szText)
{
    if (pList == nullptr || szText == nullptr || pList->order == VLIBC_LIST_ORDER_NOCASE) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->order != VLIBC_LIST_ORDER_STRCMP)
        return FindLinear(pList, szText);
    // Any negative search result becomes -1.
    int found = VLIBCListBinarySearch(pList, pList->count - 1, 0, szText, 0);
    return found >= 0 ? found : -1;
}
