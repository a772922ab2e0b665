#include <string.h>

#include <functional>

#include "vlibc_heap.h"
#include "vlibc_internal.h"
#include "vlibc_list_internal.h"
#include "vlibc_unicode_optional.h"

namespace {
bool IsSorted(const VLIBC_LIST *pList)
{
    return pList->order == VLIBC_LIST_ORDER_STRCMP || pList->order == VLIBC_LIST_ORDER_NOCASE;
}

// Where szText belongs in a sorted list: before an equal entry, else at the insertion point.
int SortedIndex(const VLIBC_LIST *pList, const char *szText)
{
    int found = VLIBCListBinarySearch(pList, pList->count - 1, 0, szText,
                                      pList->order == VLIBC_LIST_ORDER_NOCASE);
    return found >= 0 ? found : ~found;
}

// Bytes that storing cbText bytes at index takes: the text, and one slot for an entry inside
// the list or one for every position from count to index (the entry and its filler slots).
int64_t BytesNeeded(const VLIBC_LIST *pList, int index, int64_t cbText)
{
    int64_t cSlots = index < pList->count ? 1 : int64_t{index} - pList->count + 1;
    return cbText + cSlots * kListSlotSize;
}

bool IsInsideBlock(const VLIBC_LIST *pList, const char *sz)
{
    std::less<const char *> before;
    const char *pBlock = reinterpret_cast<const char *>(pList);
    return !before(sz, pBlock) && before(sz, pBlock + pList->cbSize);
}

void StoreEntry(VLIBC_LIST *pList, int index, const char *szText, int64_t cbText,
                int64_t cbNeeded)
{
    pList->szLow -= cbText;
    memmove(pList->szLow, szText, cbText);
    char **rgszEntry = pList->rgszEntry;
    if (index < pList->count) {
        memmove(&rgszEntry[index + 1], &rgszEntry[index],
                (pList->count - index) * sizeof(rgszEntry[0]));
        ++pList->count;
    } else {
        for (int i = pList->count; i < index; ++i)
            rgszEntry[i] = pList->szEmpty;
        pList->count = index + 1;
    }
    rgszEntry[index] = pList->szLow;
    pList->cbFree -= cbNeeded;
}
} // namespace

extern "C" int VLIBCListInsert(VLIBC_LIST **ppList, int index, const char *szText)
{
    if (ppList == nullptr || *ppList == nullptr || index < 0 || szText == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_LIST *pList = *ppList;
    if (pList->order == VLIBC_LIST_ORDER_NOCASE && !UnicodeCollationLinked()) {
        VLIBC_RECORD(VLIBC_ERR_UNICODE);
        return -1;
    }
    if (IsSorted(pList))
        index = SortedIndex(pList, szText);
    int64_t cbText = static_cast<int64_t>(strlen(szText)) + 1;
    int64_t cbNeeded = BytesNeeded(pList, index, cbText);
    // No block an int32 size can describe would hold it: refuse before growing at all.
    if (cbNeeded > INT32_MAX - kListHeaderSize) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Growing frees the old block, so a text taken from this list must be copied first.
    VLIBCHeapPtr<char> szCopy;
    if (pList->cbFree < cbNeeded && IsInsideBlock(pList, szText)) {
        szCopy.reset(strdup(szText));
        if (szCopy == nullptr) {
            VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        szText = szCopy.get();
    }
    while (pList->cbFree < cbNeeded) {
        VLIBC_LIST *pLarger = VLIBCListExpand(pList);
        if (pLarger == nullptr) {
            VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        pList = pLarger;
        *ppList = pList;
    }
    StoreEntry(pList, index, szText, cbText, cbNeeded);
    return index;
}

extern "C" int VLIBCListAppend(VLIBC_LIST **ppList, const char *szText)
{
    if (ppList == nullptr || *ppList == nullptr || szText == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, (*ppList)->count, szText);
}

extern "C" int VLIBCListPrepend(VLIBC_LIST **ppList, const char *szText)
{
    if (ppList == nullptr || *ppList == nullptr || szText == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, 0, szText);
}
