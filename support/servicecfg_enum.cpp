/*
 * Lists the base layer's service files that pass validation and appends each one's full path to
 * the caller's list. Only regular files ending in .cfg are checked. A file that validation reports
 * as bad format is moved into the error folder, so later scans no longer see it. A file that could
 * not be read stays where it is. Only a failure to list the directory fails the call; a problem
 * with one file never does.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "servicecfg_internal.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {

constexpr const char *kErrorDir = "/usr/quor/etc/quorservice.d/error";
constexpr size_t kBasePathSize = 255;
constexpr const char kCfgSuffix[] = ".cfg";

bool HasCfgSuffix(const char *szName)
{
    size_t length = strlen(szName);
    // Example: for "a.cfg" the length is 5 and the suffix 4, so the compare starts at offset 1;
    // ".cfg" on its own also matches.
    return length >= strlen(kCfgSuffix) && strcmp(szName + length - strlen(kCfgSuffix), kCfgSuffix) == 0;
}

// Moves an invalid base file into the error folder; failures are only logged.
void MoveAside(const char *szName, const char *szPath)
{
    // The rename is tried whatever mkdir returned, so a folder that already exists does not stop
    // the move.
    if (mkdir(kErrorDir, 0755) != 0)
        syslog(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", VLIBC_MODULE, __LINE__, kErrorDir, errno);
    char szDest[kBasePathSize];
    int length = snprintf(szDest, sizeof(szDest), "%s/%s", kErrorDir, szName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(szDest) || rename(szPath, szDest) != 0)
        syslog(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", VLIBC_MODULE, __LINE__, szPath, szDest,
               errno);
}

} // namespace

extern "C" int QUORServiceCfgEnum(VLIBC_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A scoped list that is freed on return; it holds bare file names, and the full paths are
    // built below.
    VLIBCListScope names(1024);
    if (names.p == nullptr || VLIBCFileEnumDir(kServiceCfgBaseDir, nullptr, &names.p, VLIBC_FILE_ENUM_REG) < 0)
        return -1;
    for (int i = 0; i < names.p->count; ++i) {
        const char *szName = VLIBCListGet(names.p, i);
        if (szName == nullptr || !HasCfgSuffix(szName))
            continue;
        char szPath[kBasePathSize];
        int length = snprintf(szPath, sizeof(szPath), "%s/%s", kServiceCfgBaseDir, szName);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(szPath))
            continue; // a cut path would name another file
        // After a failure, VLIBCErrorGetCode reads the code this validation recorded, which tells
        // a bad file from an unreadable one.
        if (QUORServiceCfgValidate(szPath) == 0) {
            VLIBCListAppend(ppList, szPath);
        } else if (VLIBCErrorGetCode() == VLIBC_ERR_BAD_FORMAT) {
            // Only a file known to be bad moves; one that could not be read may be fine.
            MoveAside(szName, szPath);
        }
    }
    return 0;
}
