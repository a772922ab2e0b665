#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "vlibc_internal.h"
#include "vlibc_key_value_internal.h"

namespace {
constexpr ssize_t kSectionLineMax = 1024;

// Appends the name between the first "[" and the last "]" of a section line of fewer than
// kSectionLineMax bytes; false when the list cannot take it.
bool AppendSectionName(const char *szLine, ssize_t cbLine, VLIBC_LIST **ppList)
{
    char szWork[kSectionLineMax] = {};
    memcpy(szWork, szLine, cbLine);
    VLIBCStringTrimSpace(szWork, nullptr);
    char *pOpen = strchr(szWork, '[');
    char *pClose = strrchr(szWork, ']');
    // A NUL inside the line can hide the closing bracket from the text functions.
    if (pOpen == nullptr || pClose == nullptr || pClose < pOpen)
        return true;
    *pClose = '\0';
    return VLIBCListAppend(ppList, pOpen + 1) >= 0;
}
} // namespace

extern "C" int VLIBCFileEnumSection(const char *szFile, VLIBC_LIST **ppList)
{
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBCStreamPtr pStream(KeyValueOpenForReading(szFile));
    if (pStream == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    VLIBCLineBuffer line;
    ssize_t cbLine;
    while ((cbLine = line.Read(pStream.get())) >= 0) {
        if (!VLIBCFileLineIsSection(line.sz, static_cast<int>(std::min<ssize_t>(cbLine, INT_MAX))))
            continue;
        if (cbLine >= kSectionLineMax) {
            syslog(LOG_ERR, "%s:%d Section line too long in %s", VLIBC_MODULE, __LINE__, szFile);
            return -1;
        }
        if (!AppendSectionName(line.sz, cbLine, ppList))
            return -1;
    }
    return (*ppList)->count;
}
