/*
 * Compares two UTF-8 strings ignoring case: both are uppercased to UTF-16 and ordered by the
 * shared root collator, giving -1, 0 or 1, or -2 on any failure.
 */
#include "vlibc_internal.h"
#include "vlibc_unicode_internal.h"

namespace {
constexpr int kCompareFailed = -2;
}

extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB)
{
    if (szA == nullptr || szB == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return kCompareFailed;
    }
    UCollator *pCollator = VLIBCUnicodeOpenCollator();
    if (pCollator == nullptr)
        return kCompareFailed;
    UnicodeUnits szUpperA;
    UnicodeUnits szUpperB;
    int32_t cUnits = 0;
    int code = UnicodeUpperFromUTF8(szA, szUpperA, &cUnits);
    if (code == 0)
        code = UnicodeUpperFromUTF8(szB, szUpperB, &cUnits);
    // Only a positive code is recorded; any nonzero code still fails the comparison.
    if (code > 0)
        VLIBC_RECORD(code);
    if (code != 0)
        return kCompareFailed;
    switch (ucol_strcoll(pCollator, szUpperA.get(), -1, szUpperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}
