/* Case-insensitive handling of UTF-8 text through ICU: full upper-case mapping in the root
 * locale and comparison with the root collator. */
#ifndef VLIBC_UNICODE_H
#define VLIBC_UNICODE_H

#include <unicode/ucol.h>
#include <unicode/utypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Upper-cases szText into szDest of cbDest bytes and returns the upper-case length in bytes,
 * or -1. A result that does not fit leaves an empty text in szDest; cbDest 0 (szDest NULL)
 * asks only for the length. */
int VLIBCUnicodeUTF8StrUpper(const char *szText, char *szDest, int cbDest);

/* Upper-cases szText into the heap buffer *ppDest of cUnits units, which is enlarged (and
 * *ppDest replaced) when the result and its NUL do not fit. Returns the length in units, or -1. */
int VLIBCUnicodeUTF16StrUpper(const UChar *szText, UChar **ppDest, int cUnits);

/* -1, 0 or 1 as szA sorts before, equal to or after szB, ignoring case; -2 on failure. */
int VLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);

/* The process-wide root collator, opened on first use and never closed; NULL on failure. */
UCollator *VLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
