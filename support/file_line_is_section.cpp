#include <string.h>

#include "vlibc_file.h"

namespace {
// White space as the C locale classifies it, whatever locale the program has set.
bool IsWhiteSpace(char c)
{
    return c != '\0' && strchr(" \t\n\v\f\r", c) != nullptr;
}
} // namespace

extern "C" int VLIBCFileLineIsSection(const char *szText, int cbText)
{
    if (szText == nullptr || szText[0] != '[')
        return 0;
    for (int i = cbText - 1; i >= 1; --i) {
        if (szText[i] == ']')
            return 1;
        if (!IsWhiteSpace(szText[i]))
            return 0;
    }
    return 0;
}
