#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {
bool IsDotOrDotDot(const char *szName)
{
    return strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0;
}

// Whether the entry is of a kind that flags select (neither kind named means both); symbolic
// links are followed, and an entry that cannot be examined is not selected.
bool IsSelectedKind(DIR *pDir, const char *szName, int flags)
{
    struct stat st;
    if (fstatat(dirfd(pDir), szName, &st, 0) != 0)
        return false;
    int kinds = flags & (VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG);
    if (kinds == 0)
        kinds = VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG;
    return ((kinds & VLIBC_FILE_ENUM_DIR) && S_ISDIR(st.st_mode)) ||
           ((kinds & VLIBC_FILE_ENUM_REG) && S_ISREG(st.st_mode));
}
} // namespace

extern "C" int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBC_LIST **ppList,
                                int flags)
{
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBCDirPtr pDir(opendir(szDir));
    if (pDir == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    while (const dirent *pEntry = readdir(pDir.get())) {
        const char *szName = pEntry->d_name;
        if (IsDotOrDotDot(szName) || !IsSelectedKind(pDir.get(), szName, flags))
            continue;
        if (szPattern != nullptr && VLIBCFileLineMatch(szName, szPattern, flags) != 1)
            continue;
        // An entry the list cannot take is passed over; the others still come.
        VLIBCListAppend(ppList, szName);
    }
    return (*ppList)->count;
}
