/*
 * Lists mount directories by reading the mount table one entry at a time and appending each
 * directory that IsSelected accepts to the caller's list. aufs mounts are always left out; a null
 * filter keeps every other mount.
 */
#include <string.h>

#include "fs_mount_table.h"
#include "quor_fs.h"
#include "vlibc_internal.h"

namespace {

bool IsSelected(const FS_PATH_FILTER *pFilter, const mntent &entry)
{
    if (strcmp(entry.mnt_type, "aufs") == 0)
        return false;
    if (pFilter == nullptr)
        return true;
    // Only the leading characters are compared, so the prefix "/vol" also selects "/volume1".
    if (pFilter->szPrefix != nullptr && strncmp(entry.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0)
        return false;
    if (pFilter->flags == 0)
        return true;
    // Only the first option is checked, and with both flags set a mount that is either read-only
    // or read-write is kept.
    return ((pFilter->flags & FS_PATH_FILTER_RO) != 0 && strncmp(entry.mnt_opts, "ro", 2) == 0) ||
           ((pFilter->flags & FS_PATH_FILTER_RW) != 0 && strncmp(entry.mnt_opts, "rw", 2) == 0);
}

} // namespace

extern "C" int QUORFSPathEnum(const FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList)
{
    // The list must already exist; a null *ppList is rejected.
    if (ppList == nullptr || *ppList == nullptr) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", VLIBC_MODULE, __LINE__);
        return -1;
    }
    FSMountTablePtr pTable = FSMountTableOpen();
    if (!pTable) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", VLIBC_MODULE, __LINE__);
        return -1;
    }
    mntent entry;
    char szLine[kFSMountLineSize];
    while (getmntent_r(pTable.get(), &entry, szLine, sizeof(szLine)) != nullptr) {
        if (IsSelected(pFilter, entry))
            VLIBCListAppend(ppList, entry.mnt_dir);
    }
    return 0;
}
