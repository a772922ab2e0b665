/* Per-thread table of the device's lock files, closed in forked children and at thread end. */
#ifndef VLIBC_FILE_LOCK_H
#define VLIBC_FILE_LOCK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row per lock file; a row with bit 0 ends the table. */
typedef struct {
    FILE *stream;     /* the open lock file, or null */
    const char *path; /* a string constant */
    uint32_t bit;     /* the resource's bit */
    int32_t state;    /* kept by the lock operations while open; 0 when closed */
    int32_t extra;    /* a second value of the lock operations */
} FILE_LOCK_ENTRY;

/* The calling thread's table, created on first use, or null with an error code. */
FILE_LOCK_ENTRY *VLIBCFileLockTableGet(void);
/* Closes every open lock file of the calling thread: 0, or -1 when a close failed or no table
 * could be had. */
int VLIBCFileLockTableCloseAll(void);
/* Fork handler of the child: closes the forking thread's lock files. */
void VLIBCFileLockTableAtforkChild(void);
/* Thread-end destructor: closes the table's lock files and frees it; null is allowed. */
void VLIBCFileLockTableFree(void *pTable);
/* Start-up constructor: creates the thread key and registers the fork handler. */
void VLIBCFileLockTableInit(void);

#ifdef __cplusplus
}
#endif

#endif
