/* The kernel's mount table, read line by line with getmntent_r. */
#ifndef FS_MOUNT_TABLE_H
#define FS_MOUNT_TABLE_H

#include <mntent.h>
#include <stdio.h>

#include "vlibc_fd.h"

using FSMountTablePtr = VLIBCMountTablePtr;

inline FSMountTablePtr FSMountTableOpen() { return FSMountTablePtr(setmntent("/proc/mounts", "re")); }

/* Size of the string buffer of one mount-table line. */
constexpr int kFSMountLineSize = 4096;

#endif
