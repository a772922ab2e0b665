/* Volume paths: the kind and number of a volume path, and the root of the volume that holds a
 * path. */
#ifndef QUOR_VOLUME_H
#define QUOR_VOLUME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VOLUME_TYPE_INTERNAL = 0x01, /* "/volume" and a number */
    VOLUME_TYPE_X = 0x02,        /* "/volumeX" */
    VOLUME_TYPE_USB = 0x04,      /* "/volumeUSB" */
    VOLUME_TYPE_SATA = 0x08,     /* "/volumeSATA" */
    VOLUME_TYPE_GLUSTER = 0x40   /* "/volumeGluster" */
} VOLUME_TYPE;

typedef struct {
    int32_t number;
    int32_t type; /* a VOLUME_TYPE */
} VOLUME_PATH_INFO;

typedef struct {
    char szRoot[128];
    int32_t type; /* a VOLUME_TYPE */
} VOLUME_ROOT_INFO;

/* 1 with *pInfo filled; 0 when szPath is not a supported volume path; -1 for bad arguments. */
int QUORVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);
/* 0 with *pRoot filled with the root of the volume, snapshot or share that holds szPath;
 * -1 for bad arguments or a path of no known form. */
int QUORVolumeRootPathGet(const char *szPath, VOLUME_ROOT_INFO *pRoot);

#ifdef __cplusplus
}
#endif

#endif
