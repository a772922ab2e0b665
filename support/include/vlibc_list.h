/* String list: one heap block holding a header, the entry pointers growing upward after it
 * and the texts packed downward from the block's end. Callers read count and rgszEntry
 * directly; sizes follow the machine's pointer width. */
#ifndef VLIBC_LIST_H
#define VLIBC_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VLIBC_LIST_ORDER_NONE = 0,    /* entries stay where the caller puts them */
    VLIBC_LIST_ORDER_STRCMP = 1,  /* kept sorted by byte comparison */
    VLIBC_LIST_ORDER_NOCASE = 16  /* kept sorted by case-insensitive Unicode collation; a static
                                   * program keeping such a list names VLIBCUnicodeUTF8StrCaseCmp
                                   * itself, else adding to it fails with VLIBC_ERR_UNICODE */
} VLIBC_LIST_ORDER;

typedef struct VLIBC_LIST {
    int32_t cbSize;     /* bytes of the whole block, at least 512 */
    int32_t count;      /* number of entries */
    int32_t cbFree;     /* bytes between the end of the entry array and szLow */
    int32_t order;      /* a VLIBC_LIST_ORDER */
    char *szLow;        /* lowest text byte in use; the block's end when no text is stored */
    char *szEmpty;      /* the block's last byte, always NUL: the text of filler slots */
    char *rgszEntry[];  /* count entries, each pointing into the block */
} VLIBC_LIST;

/* A new empty list of max(cbSize, 512) bytes, or NULL. */
VLIBC_LIST *VLIBCListAlloc(int cbSize);
void VLIBCListFree(VLIBC_LIST *pList);
/* Empties the list in place and returns it (NULL for NULL). */
VLIBC_LIST *VLIBCListClear(VLIBC_LIST *pList);

/* Text of entry index (an empty text for a filler slot), or NULL. */
const char *VLIBCListGet(const VLIBC_LIST *pList, int index);
/* Index of the entry equal to szText, or -1; refused for VLIBC_LIST_ORDER_NOCASE lists. */
int VLIBCListFind(const VLIBC_LIST *pList, const char *szText);

/* The functions that add entries may replace the block: they take the address of the caller's
 * pointer. Each returns the index at which the text now stands, or -1. In the sorted orders
 * the index is ignored; beyond the last entry the gap is filled with empty filler slots. */
int VLIBCListInsert(VLIBC_LIST **ppList, int index, const char *szText);
int VLIBCListAppend(VLIBC_LIST **ppList, const char *szText);
int VLIBCListPrepend(VLIBC_LIST **ppList, const char *szText);

/* Removes an entry and returns its text, which stays in the block until it is expanded,
 * cleared or freed; NULL on failure. */
const char *VLIBCListRemove(VLIBC_LIST *pList, int index);
const char *VLIBCListRemoveFirst(VLIBC_LIST *pList);
const char *VLIBCListRemoveLast(VLIBC_LIST *pList);

/* Joins the entries with szSeparator into szBuf of cbBuf bytes; returns the joined length,
 * or -1 (VLIBC_ERR_OUTPUT_TOO_LONG when it does not fit, szBuf holding what was joined). */
int VLIBCListDump2Str(const VLIBC_LIST *pList, const char *szSeparator, char *szBuf, int cbBuf);

/* Searches entries lo..hi of a sorted list: the index of an equal entry, or the one's
 * complement of the insertion point. noCase selects the Unicode case-insensitive order. */
int VLIBCListBinarySearch(const VLIBC_LIST *pList, int hi, int lo, const char *szText, int noCase);

/* A list of twice the size holding the same entries; frees pList. NULL (pList untouched)
 * when the larger block cannot be made. */
VLIBC_LIST *VLIBCListExpand(VLIBC_LIST *pList);

#ifdef __cplusplus
}

/* For C++ callers: a list that the functions which grow it may replace (pass &p), freed when it
 * leaves scope. */
struct VLIBCListScope {
    VLIBC_LIST *p;

    explicit VLIBCListScope(int cbSize) : p(VLIBCListAlloc(cbSize)) {}
    VLIBCListScope(const VLIBCListScope &) = delete;
    VLIBCListScope &operator=(const VLIBCListScope &) = delete;
    ~VLIBCListScope() { VLIBCListFree(p); }
};
#endif

#endif
