/*
 * Converts UTF-8 text to upper-case UTF-16 in two heap steps: a UTF-16 copy sized by
 * UnicodeCapacity, then a buffer of twice the converted length plus one that
 * VLIBCUnicodeUTF16StrUpper fills and szUpper takes over.
 */
#include <string.h>

#include <unicode/ustring.h>

#include "vlibc_error.h"
#include "vlibc_unicode_internal.h"

int32_t UnicodeCapacity(int64_t factor, int64_t cUnits)
{
    // Worked in 64 bits so a long text cannot wrap; factor 2 and 10 units give 21, room for 20
    // units and the NUL.
    int64_t capacity = factor * cUnits + 1;
    return capacity > INT32_MAX ? -1 : static_cast<int32_t>(capacity);
}

int UnicodeUpperFromUTF8(const char *szText, UnicodeUnits &szUpper, int32_t *pcUnits)
{
    int32_t cUtf16 = UnicodeCapacity(2, strlen(szText));
    if (cUtf16 < 0)
        return VLIBC_ERR_OUT_OF_MEMORY;
    UnicodeUnits szUtf16 = VLIBCHeapAlloc<UChar>(cUtf16);
    if (szUtf16 == nullptr)
        return VLIBC_ERR_OUT_OF_MEMORY;
    UErrorCode status = U_ZERO_ERROR;
    int32_t cConverted = 0;
    // Length -1 makes ICU read up to szText's NUL; cConverted gets the UTF-16 length without its
    // terminator.
    u_strFromUTF8(szUtf16.get(), cUtf16, &cConverted, szText, -1, &status);
    if (U_FAILURE(status))
        return VLIBC_ERR_UNICODE;

    int32_t cUpper = UnicodeCapacity(2, cConverted);
    UChar *pUpper = cUpper < 0 ? nullptr : static_cast<UChar *>(malloc(cUpper * sizeof(UChar)));
    if (pUpper == nullptr)
        return VLIBC_ERR_OUT_OF_MEMORY;
    // The upper-casing may move the buffer; it stays ours to free either way.
    int32_t cResult = VLIBCUnicodeUTF16StrUpper(szUtf16.get(), &pUpper, cUpper);
    szUpper.reset(pUpper);
    if (cResult < 0)
        return -1;
    *pcUnits = cResult;
    return 0;
}
