/*
 * Tests the UTF-8 and UTF-16 upper-casing, the case-insensitive UTF-8 comparison and the shared
 * collator. Upper-casing applies full case mapping, so a result can have more bytes or units than
 * its input. The UTF-8 call reports the result's full length even when the destination is too
 * small. The UTF-16 call can put a larger buffer in place of the caller's through the pointer it
 * is given. A failure returns -1 from the upper-casing calls and -2 from the comparison, and sets
 * a code that VLIBCErrorGetCode then reports.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "vlibc.h"

namespace {
// The case where the result outgrows its input: two bytes become three, so a 3-byte buffer cannot
// hold the result with its NUL.
constexpr const char *kNapostrophe = "\xC5\x89";       // U+0149, two bytes
constexpr const char *kNapostropheUpper = "\xCA\xBCN"; // U+02BC N, three bytes

// A failure becomes "<failed>", so a mismatch prints as text instead of reading an unfilled
// buffer; 64 bytes holds every case below.
std::string Upper(const char *szText)
{
    char szBuf[64];
    int cb = VLIBCUnicodeUTF8StrUpper(szText, szBuf, sizeof(szBuf));
    // cb counts the result's bytes without the NUL, so it is also the length for the string.
    return cb < 0 ? "<failed>" : std::string(szBuf, cb);
}
} // namespace

// "ß" maps to "SS", so the 7-byte input gives an 8-byte result, and U+0149 maps to two code
// points.
TEST(UnicodeUpper, FullCaseMappingInTheRootLocale)
{
    const struct {
        const char *szText;
        const char *szUpper;
    } cases[] = {
        {"Hello, World 123", "HELLO, WORLD 123"},
        {"stra\xC3\x9F" "e", "STRASSE"},
        {kNapostrophe, kNapostropheUpper},
        {"i", "I"}, // the root locale, not Turkish
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Upper(c.szText), c.szUpper) << c.szText;
}

// A 3-byte destination needs 4 bytes for the 3-byte result and its NUL: the call still returns 3
// and writes an empty string rather than a cut-off prefix, and a null destination of size 0 only
// measures.
TEST(UnicodeUpper, LongerResultIsMeasuredButNotCutShort)
{
    // Filled with 'Z' so the later check shows the call wrote a NUL into it.
    char szDest[3] = {'Z', 'Z', 'Z'};
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(kNapostrophe, szDest, sizeof(szDest)), 3);
    EXPECT_STREQ(szDest, "");
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(kNapostrophe, nullptr, 0), 3);
    char szFits[4];
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(kNapostrophe, szFits, sizeof(szFits)), 3);
    EXPECT_STREQ(szFits, kNapostropheUpper);
}

TEST(UnicodeUpper, InvalidInputAndArgumentsFail)
{
    char szDest[16];
    const struct {
        const char *szText;
        char *szDest;
        int cbDest;
        int code;
    } cases[] = {
        {"\xFF", szDest, sizeof(szDest), VLIBC_ERR_UNICODE},
        {"ab\xC3", szDest, sizeof(szDest), VLIBC_ERR_UNICODE},
        {"\xED\xA0\x80", szDest, sizeof(szDest), VLIBC_ERR_UNICODE}, // encoded surrogate
        {nullptr, szDest, sizeof(szDest), VLIBC_ERR_BAD_PARAMETER},
        {"a", szDest, -1, VLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, 4, VLIBC_ERR_BAD_PARAMETER},
    };
    // Each case returns -1 and leaves its own code: malformed or truncated UTF-8 and encoded
    // surrogates give VLIBC_ERR_UNICODE, and a null text, negative size or null destination give
    // VLIBC_ERR_BAD_PARAMETER.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.szText, c.szDest, c.cbDest), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
    }
}

TEST(UnicodeUpper, Utf16BufferGrowsSoThatTheResultKeepsItsNul)
{
    const struct {
        std::u16string text;
        int cUnits;
        std::u16string upper;
    } cases[] = {
        {u"abc", 3, u"ABC"},          // exact fit without room for the NUL
        {u"\u0149x", 3, u"\u02BCNX"}, // one unit becomes two
        {u"abc", 16, u"ABC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cUnits);
        auto *pDest = static_cast<UChar *>(malloc(c.cUnits * sizeof(UChar)));
        ASSERT_NE(pDest, nullptr);
        int cResult = VLIBCUnicodeUTF16StrUpper(c.text.c_str(), &pDest, c.cUnits);
        EXPECT_EQ(cResult, static_cast<int>(c.upper.size()));
        EXPECT_EQ(std::u16string(pDest), c.upper);
        free(pDest);
    }
    // A null buffer with a nonzero size is refused, not allocated.
    UChar *pNone = nullptr;
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(u"a", &pNone, 4), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// The result is -1, 0 or 1. The upper-case forms are compared by root collation, so "straße"
// equals "STRASSE". "été" sorts before "zebra" even though its first byte, 0xC3, is above 'z'.
TEST(UnicodeCaseCmp, OrdersUpperCaseFormsByRootCollation)
{
    const struct {
        const char *szA;
        const char *szB;
        int result;
    } cases[] = {
        {"stra\xC3\x9F" "e", "STRASSE", 0},
        {"Hello", "hELLO", 0},
        {"abc", "ABD", -1},
        {"b", "A", 1},
        {"\xC3\xA9t\xC3\xA9", "zebra", -1}, // collation, not byte order
        {"", "", 0},
        {"", "a", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.szA, c.szB), c.result) << c.szA << " / " << c.szB;
}

// -2 because -1, 0 and 1 are all valid orders.
TEST(UnicodeCaseCmp, FailureIsMinusTwoNeverAnOrder)
{
    const struct {
        const char *szA;
        const char *szB;
        int code;
    } cases[] = {
        {"\xFF", "a", VLIBC_ERR_UNICODE},
        {"a", "\xC3", VLIBC_ERR_UNICODE},
        {nullptr, "a", VLIBC_ERR_BAD_PARAMETER},
        {"a", nullptr, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.szA, c.szB), -2);
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
    }
}

// A second call returns the same pointer, so callers share one collator and do not close it.
TEST(UnicodeCollator, OpenedOnceForTheProcess)
{
    UCollator *pFirst = VLIBCUnicodeOpenCollator();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), pFirst);
}
