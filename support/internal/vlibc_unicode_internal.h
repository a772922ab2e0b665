/* UTF-8 to upper-case UTF-16 conversion shared by the Unicode helpers. */
#ifndef VLIBC_UNICODE_INTERNAL_H
#define VLIBC_UNICODE_INTERNAL_H

#include <stdint.h>

#include "vlibc_heap.h"
#include "vlibc_unicode.h"

using UnicodeUnits = VLIBCHeapPtr<UChar>;

// Converts szText to NUL-terminated upper-case UTF-16 in szUpper, its length in *pcUnits.
// Returns 0; or the error code for the caller to record (VLIBC_ERR_OUT_OF_MEMORY,
// VLIBC_ERR_UNICODE); or -1 when the upper-casing failed and recorded its own code.
int UnicodeUpperFromUTF8(const char *szText, UnicodeUnits &szUpper, int32_t *pcUnits);

// Buffer capacity of factor * cUnits + 1 as ICU takes it, or -1 when an int32 cannot hold it.
int32_t UnicodeCapacity(int64_t factor, int64_t cUnits);

#endif
