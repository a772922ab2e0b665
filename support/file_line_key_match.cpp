/*
 * Compares the trimmed text before the first "=" of a non-comment line with szKey, exactly and
 * with case; 1 when they are equal, 0 otherwise or on failure.
 */
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_key_value_internal.h"

extern "C" int VLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (szLine == nullptr || szKey == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (KeyValueIsComment(szLine))
        return 0;
    // The trimmed key can be no longer than the line, so the line's length plus one byte is
    // enough.
    VLIBCHeapPtr<char> szKeyText = VLIBCHeapAlloc<char>(strlen(szLine) + 1);
    if (szKeyText == nullptr)
        return 0;
    char *szCursor = szLine;
    char *szPiece = VLIBCStrSepNonEmpty(&szCursor, "=");
    if (szPiece == nullptr)
        return 0;
    VLIBCStringTrimSpace(szPiece, szKeyText.get());
    return strcmp(szKeyText.get(), szKey) == 0 ? 1 : 0;
}
