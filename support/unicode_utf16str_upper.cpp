#include <stdlib.h>

#include <unicode/ustring.h>

#include "vlibc_internal.h"
#include "vlibc_unicode.h"

namespace {
// Full case mapping in the root locale; returns the length ICU needs, NUL excluded.
int32_t UpperRoot(const UChar *szText, UChar *pDest, int32_t cUnits, UErrorCode *pStatus)
{
    *pStatus = U_ZERO_ERROR;
    return u_strToUpper(pDest, cUnits, szText, -1, "", pStatus);
}
} // namespace

extern "C" int VLIBCUnicodeUTF16StrUpper(const UChar *szText, UChar **ppDest, int cUnits)
{
    if (szText == nullptr || ppDest == nullptr || *ppDest == nullptr || cUnits <= 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UErrorCode status;
    int32_t cNeeded = UpperRoot(szText, *ppDest, cUnits, &status);
    // A result that fills the buffer exactly has no NUL: it counts as too small.
    if (U_SUCCESS(status) && cNeeded < cUnits)
        return cNeeded;
    if (cNeeded < cUnits) {
        VLIBC_RECORD(VLIBC_ERR_UNICODE);
        return -1;
    }
    if (cNeeded >= INT32_MAX) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int32_t cLarger = cNeeded + 1;
    auto *pLarger = static_cast<UChar *>(realloc(*ppDest, cLarger * sizeof(UChar)));
    if (pLarger == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDest = pLarger;
    cNeeded = UpperRoot(szText, pLarger, cLarger, &status);
    if (U_FAILURE(status) || cNeeded >= cLarger) {
        VLIBC_RECORD(VLIBC_ERR_UNICODE);
        return -1;
    }
    return cNeeded;
}
