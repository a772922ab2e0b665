/* Block layout of VLIBC_LIST shared by the list operations. */
#ifndef VLIBC_LIST_INTERNAL_H
#define VLIBC_LIST_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vlibc_list.h"

// Header and slot sizes follow the pointer width: 32 and 8 bytes here, 24 and 4 on the device.
constexpr int64_t kListHeaderSize = offsetof(VLIBC_LIST, rgszEntry);
constexpr int64_t kListSlotSize = sizeof(char *);
constexpr int32_t kListMinSize = 512;

// Callers read the header's fields and the entry array directly: no padding may creep in, and on
// the device the header is exactly six 32-bit words.
static_assert(kListHeaderSize == 4 * sizeof(int32_t) + 2 * sizeof(char *));
static_assert(sizeof(char *) != 4 || kListHeaderSize == 24);

inline char *ListBlockEnd(VLIBC_LIST *pList)
{
    return reinterpret_cast<char *>(pList) + pList->cbSize;
}

// Makes pList, a block of cbSize bytes, an empty list: no entries and no texts stored.
inline void ListInitEmpty(VLIBC_LIST *pList, int32_t cbSize, int32_t order)
{
    pList->cbSize = cbSize;
    pList->count = 0;
    pList->cbFree = static_cast<int32_t>(cbSize - kListHeaderSize);
    pList->order = order;
    pList->szLow = ListBlockEnd(pList);
    pList->szEmpty = pList->szLow - 1;
    *pList->szEmpty = '\0';
}

#endif
