/*
 * Collects service names into the caller's list. It enumerates config paths into a temporary list,
 * keeps each path's last component and drops that component's last four characters. Paths without
 * a slash are skipped, and append failures are not reported.
 */
#include <stdio.h>
#include <string.h>

#include "quor_service.h"
#include "vlibc_internal.h"

namespace {
constexpr size_t kNameSize = 255;
constexpr size_t kCfgSuffixLength = 4; // ".cfg"
} // namespace

extern "C" int QUORServiceEnum(VLIBC_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBCListScope paths(512);
    if (paths.p == nullptr || QUORServiceCfgEnum(&paths.p) != 0)
        return -1;
    for (int i = 0; i < paths.p->count; ++i) {
        const char *szPath = VLIBCListGet(paths.p, i);
        const char *szSlash = szPath != nullptr ? strrchr(szPath, '/') : nullptr;
        if (szSlash == nullptr)
            continue;
        char szName[kNameSize];
        snprintf(szName, sizeof(szName), "%s", szSlash + 1);
        // Every listed path ends in ".cfg".
        size_t length = strlen(szName);
        // Example: "ftp.cfg" has length 7 and is cut at 3, giving "ftp"; a name shorter than four
        // characters becomes empty.
        szName[length >= kCfgSuffixLength ? length - kCfgSuffixLength : 0] = '\0';
        VLIBCListAppend(ppList, szName);
    }
    return 0;
}
