/*
 * Binary search of entries lo..hi in a sorted list, by byte order or, with noCase, by the weakly
 * linked collation. Returns the match's index, or ~lo, the complement of where szText would go.
 */
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_list_internal.h"
#include "vlibc_unicode_optional.h"

namespace {
constexpr int kCompareFailed = -2;
}

extern "C" int VLIBCListBinarySearch(const VLIBC_LIST *pList, int hi, int lo, const char *szText,
                                     int noCase)
{
    // A range outside the entries would read slots that do not exist.
    if (pList == nullptr || szText == nullptr || lo < 0 || hi >= pList->count) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (noCase && !UnicodeCollationLinked()) {
        VLIBC_RECORD(VLIBC_ERR_UNICODE);
        return -1;
    }
    while (lo <= hi) {
        // Halving the distance keeps lo + hi from overflowing.
        int mid = lo + (hi - lo) / 2;
        const char *szEntry = pList->rgszEntry[mid];
        int order = noCase ? VLIBCUnicodeUTF8StrCaseCmp(szText, szEntry) : strcmp(szText, szEntry);
        // A failed comparison ends the search with the range narrowed so far.
        if (order == kCompareFailed && noCase)
            break;
        if (order < 0)
            hi = mid - 1;
        else if (order > 0)
            lo = mid + 1;
        else
            return mid;
    }
    // Entries "b","d" searched for "c": lo ends at 1, giving -2.
    return ~lo;
}
