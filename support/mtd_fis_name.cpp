/*
 * Copies a FIS name, which may fill FIS_NAME_SIZE bytes unterminated, and terminates it; szName
 * needs FIS_NAME_SIZE + 1 bytes.
 */
#include <string.h>

#include "quor_mtd.h"

extern "C" char *QUORMTDFISName(const char *pName, char *szName)
{
    const size_t cbName = strnlen(pName, FIS_NAME_SIZE);
    memcpy(szName, pName, cbName);
    szName[cbName] = '\0';
    return szName;
}
