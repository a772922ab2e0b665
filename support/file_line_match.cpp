#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_key_value_internal.h"
#include "vlibc_unicode_optional.h"

namespace {
// The upper-case form of szText in a buffer sized by the upper-casing's own answer, which
// may be longer than the text. Returns 0; VLIBC_ERR_OUT_OF_MEMORY or VLIBC_ERR_UNICODE for the
// caller to record; or -1 when the upper-casing recorded its failure.
int UpperForm(const char *szText, VLIBCHeapPtr<char> &szUpper)
{
    if (!UnicodeUpperLinked())
        return VLIBC_ERR_UNICODE;
    int cbUpper = VLIBCUnicodeUTF8StrUpper(szText, nullptr, 0);
    if (cbUpper < 0)
        return -1;
    szUpper = VLIBCHeapAlloc<char>(static_cast<size_t>(cbUpper) + 1);
    if (szUpper == nullptr)
        return VLIBC_ERR_OUT_OF_MEMORY;
    return VLIBCUnicodeUTF8StrUpper(szText, szUpper.get(), cbUpper + 1) < 0 ? -1 : 0;
}

// Whether szPattern ends szText, the end being its last line end or else its NUL.
bool EndsWith(const char *szText, const char *szPattern)
{
    const char *pEnd = strrchr(szText, '\n');
    if (pEnd == nullptr)
        pEnd = szText + strlen(szText);
    size_t cbPattern = strlen(szPattern);
    return cbPattern <= static_cast<size_t>(pEnd - szText) &&
           memcmp(pEnd - cbPattern, szPattern, cbPattern) == 0;
}

bool Matches(const char *szText, const char *szPattern, int flags)
{
    if (flags & VLIBC_FILE_MATCH_PREFIX)
        return strncmp(szText, szPattern, strlen(szPattern)) == 0;
    if (flags & VLIBC_FILE_MATCH_SUFFIX)
        return EndsWith(szText, szPattern);
    return strstr(szText, szPattern) != nullptr;
}
} // namespace

extern "C" int VLIBCFileLineMatch(const char *szText, const char *szPattern, int flags)
{
    if (szText == nullptr || szPattern == nullptr || flags < 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (KeyValueIsComment(szText))
        return 0;
    if (!(flags & VLIBC_FILE_MATCH_NOCASE))
        return Matches(szText, szPattern, flags) ? 1 : 0;
    VLIBCHeapPtr<char> szUpperText;
    VLIBCHeapPtr<char> szUpperPattern;
    int code = UpperForm(szText, szUpperText);
    if (code == 0)
        code = UpperForm(szPattern, szUpperPattern);
    if (code > 0)
        VLIBC_RECORD(code);
    if (code != 0)
        return 0;
    return Matches(szUpperText.get(), szUpperPattern.get(), flags) ? 1 : 0;
}
