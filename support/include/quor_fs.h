/* Mounted file systems: records of mount points with their room, mount-point listing, free
 * space of a path, and directory creation with parents. */
#ifndef QUOR_FS_H
#define QUOR_FS_H

#include <stdint.h>

#include "vlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File-system type code of an FS_INFO record. */
typedef enum {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1, /* ext2, ext3 and tmpfs */
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_DOZUREVUDED = 20 /* the FUSE file system "fuse.dozurevuded" */
} FS_TYPE;

/* State of an FS_INFO record. */
#define FS_STATE_READ_WRITE 1
#define FS_STATE_READ_ONLY 2 /* mounted read-only, or marked corrupt */

typedef struct {
    char szName[256];   /* the directory as the caller listed it */
    char szDevice[256]; /* the mount source */
    uint64_t cbAvail;   /* bytes available to unprivileged users */
    uint64_t cbTotal;
    int32_t state;      /* FS_STATE_READ_WRITE or FS_STATE_READ_ONLY */
    int32_t type;       /* an FS_TYPE */
    uint64_t freeInodes;
    uint64_t totalInodes;
} FS_INFO;

/* Flag bits of FS_PATH_FILTER; 0 keeps every mount. */
#define FS_PATH_FILTER_RW 0x1
#define FS_PATH_FILTER_RO 0x2

typedef struct {
    const char *szPrefix; /* NULL selects every directory */
    int32_t flags;
} FS_PATH_FILTER;

/* One slot per entry of pList, in list order: the directory's record, or NULL when it is not a
 * mount point. Returns the number of records, or -1 (*prgpFSInfo NULL). Free every record with
 * FSInfoFree, then the array with free(). */
int FSInfoGetAll(const VLIBC_LIST *pList, FS_INFO ***prgpFSInfo);
/* The record of one directory; *ppFSInfo is NULL when it is not a mount point or on failure,
 * so it can always be given to FSInfoFree. Returns what FSInfoGetAll returned. */
int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pFSInfo);

/* Appends the mount directories that pFilter (or NULL) selects to *ppList; 0, or -1. */
int QUORFSPathEnum(const FS_PATH_FILTER *pFilter, VLIBC_LIST **ppList);

/* Bytes available to unprivileged users on the file system of szPath; 0 on any failure. */
uint64_t QUORFSGetFSAvailSize(const char *szPath);

/* Creates szPath and its missing parents. uid and gid -1 keep the owner (one of them -1 means
 * the effective id); mode -1 means 0777 under the umask, any other mode is applied exactly.
 * replaceNonDir unlinks non-directories in the way. *pszFailedAt points into szPath: at the end
 * of the last component on success, at the end of the failing component on failure.
 * Returns 0, or -1 with errno and the error state set. */
int QUORFSMkdirP(const char *szPath, char **pszFailedAt, int replaceNonDir, int uid, int gid, int mode);

/* Makes szPath, a mount point at a fixed name in a directory everyone may write, a directory of
 * the caller's own: one that is already the caller's stays; anything else there (a link itself,
 * never what it leads to, a file, a FIFO, another user's directory with all it holds) is replaced
 * by a new directory (VLIBCFileReplaceDirectory), with a log line; missing parents are made by
 * "/bin/mkdir -p". Such a directory cannot be renamed or replaced by a link in a sticky
 * directory, so a mount by its name lands in it. 0, or -1 with errno. */
int QUORFSMountPointMake(const char *szPath);

/* Moves the calling process (single-threaded) into a mount namespace of its own, once: what it
 * and its children mount from then on is seen by no other process, so no other user can enter
 * it or keep it busy, and it goes away with the process; mounts made outside still reach it.
 * Later calls do nothing. 0, or -1 with errno (logged). */
int QUORFSMountsMakePrivate(void);

/* Unmounts everything mounted at szMountPoint, never following a link at its name; a busy mount
 * is tried again a few times, a second apart, each failure logged. Returns the number of mounts
 * taken away (0 when nothing was mounted there), or -1 with errno (logged) when one stays. */
int QUORFSUnmountAll(const char *szMountPoint);

#ifdef __cplusplus
}
#endif

#endif
