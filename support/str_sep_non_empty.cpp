/*
 * Returns the next non-empty token from a strsep cursor, skipping the empty tokens that runs of
 * delimiters produce; for "a,,b" the calls give "a", then "b", then NULL.
 */
#include <string.h>

#include "vlibc_file.h"

extern "C" char *VLIBCStrSepNonEmpty(char **pszCursor, const char *szDelimiters)
{
    if (pszCursor == nullptr || *pszCursor == nullptr || szDelimiters == nullptr)
        return nullptr;
    char *szToken;
    do {
        szToken = strsep(pszCursor, szDelimiters);
    } while (szToken != nullptr && szToken[0] == '\0');
    return szToken;
}
