/*
 * Uppercases UTF-8 text by way of uppercased UTF-16, converts it back to UTF-8 in a heap buffer,
 * and copies that to the caller only when it fits.
 */
#include <string.h>

#include <unicode/ustring.h>

#include "vlibc_internal.h"
#include "vlibc_unicode_internal.h"

namespace {
// Writes szResult into szDest when it fits with its NUL, else an empty text.
void CopyIfFits(const char *szResult, int32_t cbResult, char *szDest, int cbDest)
{
    // The NUL needs one byte more: cbResult 5 fits cbDest 6, while cbDest 5 leaves an empty
    // string.
    if (cbResult < cbDest)
        memcpy(szDest, szResult, cbResult + 1);
    else
        szDest[0] = '\0';
}
} // namespace

extern "C" int VLIBCUnicodeUTF8StrUpper(const char *szText, char *szDest, int cbDest)
{
    // szDest may be NULL only with cbDest 0, which asks just for the length.
    if (szText == nullptr || cbDest < 0 || (szDest == nullptr && cbDest > 0)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szText[0] == '\0') {
        if (cbDest > 0)
            szDest[0] = '\0';
        return 0;
    }
    UnicodeUnits szUpper;
    int32_t cUnits = 0;
    int code = UnicodeUpperFromUTF8(szText, szUpper, &cUnits);
    if (code > 0)
        VLIBC_RECORD(code);
    if (code != 0)
        return -1;

    int32_t cbUtf8 = UnicodeCapacity(6, cUnits);
    VLIBCHeapPtr<char> szUtf8;
    if (cbUtf8 > 0)
        szUtf8 = VLIBCHeapAlloc<char>(cbUtf8);
    if (szUtf8 == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t cbResult = 0;
    u_strToUTF8(szUtf8.get(), cbUtf8, &cbResult, szUpper.get(), -1, &status);
    if (U_FAILURE(status)) {
        VLIBC_RECORD(VLIBC_ERR_UNICODE);
        return -1;
    }
    if (cbDest > 0)
        CopyIfFits(szUtf8.get(), cbResult, szDest, cbDest);
    // The full length is returned even when nothing was copied, so a caller can retry with
    // cbResult + 1 bytes.
    return cbResult;
}
