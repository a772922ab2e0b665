/*
 * Trims tabs, newlines, carriage returns and spaces from both ends of a string, then strips one
 * pair of enclosing double quotes. The result goes into szDest, or back into szText when szDest is
 * NULL, and its length is returned.
 */
#include <stdint.h>
#include <string.h>

#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {
bool IsBlank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// A destination inside the text after its first byte would be overwritten while it is read.
bool OverlapsTail(const char *szText, size_t cbText, const char *szDest)
{
    auto text = reinterpret_cast<uintptr_t>(szText);
    auto dest = reinterpret_cast<uintptr_t>(szDest);
    return dest > text && dest <= text + cbText;
}
} // namespace

extern "C" int VLIBCStringTrimSpace(char *szText, char *szDest)
{
    size_t cbText = szText == nullptr ? 0 : strlen(szText);
    // A szDest equal to szText passes this check and acts like NULL.
    if (szText == nullptr || (szDest != nullptr && OverlapsTail(szText, cbText, szDest))) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szDest == nullptr)
        szDest = szText;
    const char *pBegin = szText;
    const char *pEnd = szText + cbText;
    while (pBegin < pEnd && IsBlank(*pBegin))
        ++pBegin;
    while (pEnd > pBegin && IsBlank(pEnd[-1]))
        --pEnd;
    // Example: "  \"ab\" \n" trims to "\"ab\"" and then to "ab", returning 2; a lone "\"" stays,
    // being shorter than two characters.
    if (pEnd - pBegin >= 2 && pBegin[0] == '"' && pEnd[-1] == '"') {
        ++pBegin;
        --pEnd;
    }
    size_t cbResult = pEnd - pBegin;
    memmove(szDest, pBegin, cbResult);
    szDest[cbResult] = '\0';
    return static_cast<int>(cbResult);
}
