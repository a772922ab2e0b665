/* Service configuration: one JSON ".cfg" file per service in three layers (base, override,
 * run), checked against a format table, read one layer at a time or merged, written back
 * atomically; and the queries and list-valued items built on it. JSON values are json-c
 * objects: one that an operation returns belongs to the caller (json_object_put). */
#ifndef QUOR_SERVICE_H
#define QUOR_SERVICE_H

#include <stdint.h>

#include "vlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* Layer of a service's configuration; the file of service S is:
 * 0 "/usr/quor/etc/quorservice.d/S.cfg" (installed, never written here),
 * 1 "/usr/quor/etc/quorservice.override/S.cfg", 2 "/run/quorservice/service/S.cfg". */
typedef enum {
    SERVICE_CONFIG_LOCATION_BASE = 0,
    SERVICE_CONFIG_LOCATION_OVERRIDE = 1,
    SERVICE_CONFIG_LOCATION_RUN = 2
} SERVICE_CONFIG_LOCATION;

/* One row of the format a base file must satisfy: the member szKey of the root (szParent NULL)
 * or of the root's member szParent, of json-c type (4 object, 5 array, 6 string); optional
 * non-zero when it may be absent. */
typedef struct {
    const char *szKey;
    const char *szParent;
    int32_t type;
    int32_t optional;
} SERVICE_CONFIG_FORMAT;

/* The 23 rows in the order they are tested, ended by a row with a NULL key. */
extern const SERVICE_CONFIG_FORMAT gServiceConfigFormat[];

/* Run state of a service. */
typedef enum {
    SERVICE_RUNKEY_START = 1,   /* started at boot */
    SERVICE_RUNKEY_DISABLE = 2,
    SERVICE_RUNKEY_PAUSE = 3
} SERVICE_RUNKEY;

/* One list-valued item of a service's configuration. */
typedef enum {
    SERVICE_CONFIG_TYPE_VOLUME = 0x01,
    SERVICE_CONFIG_TYPE_SHARE = 0x02,
    SERVICE_CONFIG_TYPE_UPSTART = 0x04,
    SERVICE_CONFIG_TYPE_SYSV = 0x08,
    SERVICE_CONFIG_TYPE_REQUIRED_QUORSERVICE = 0x10,
    SERVICE_CONFIG_TYPE_CONFLICT_QUORSERVICE = 0x20,
    SERVICE_CONFIG_TYPE_FIREWALL_SECTION_MAP = 0x40,
    SERVICE_CONFIG_TYPE_CUSTOM = 0x80,
    SERVICE_CONFIG_TYPE_REQUEST_SERVICE = 0x100
} SERVICE_CONFIG_TYPE;

/* Where an item lives: the array szKey of the merged view's member szParent (or of the view
 * itself), written to layer location. */
typedef struct {
    int32_t type;       /* a SERVICE_CONFIG_TYPE bit */
    const char *szKey;
    const char *szParent;
    int32_t location;   /* a SERVICE_CONFIG_LOCATION */
} SERVICE_CONFIG_INFO;

/* The layer's file of szServ into szPath. A name that is empty, holds "/" or is "." or ".."
 * is refused (VLIBC_ERR_BAD_PARAMETER); a path longer than the buffer is refused
 * (VLIBC_ERR_BUFFER_TOO_SMALL), never cut. 0, or -1. */
int QUORServiceCfgConfigPathGet(int location, const char *szServ, char *szPath, int cbPath);

/* The largest layer file that is read, in bytes: a larger one cannot be read (VLIBC_ERR_READ),
 * so that a huge or sparse file never decides what is allocated. */
#define QUOR_SERVICE_CFG_MAX_BYTES (1024 * 1024)

/* 0 when the base file szPath is JSON that satisfies the format, else -1: VLIBC_ERR_BAD_FORMAT
 * for bad JSON or a failed row, VLIBC_ERR_READ when it cannot be read or is larger than
 * QUOR_SERVICE_CFG_MAX_BYTES. */
int QUORServiceCfgValidate(const char *szPath);

/* Appends to *ppList the full path of every valid base file; a base file that fails the format
 * is moved into "/usr/quor/etc/quorservice.d/error". 0, or -1. */
int QUORServiceCfgEnum(VLIBC_LIST **ppList);

/* One layer's object, or NULL (a base file missing or invalid, a layer that cannot be read).
 * A missing or unparsable override or run file reads as an empty object; one that holds JSON
 * other than an object is removed. */
struct json_object *QUORServiceCfgRootObjectGetByLocation(const char *szServ, int location);
/* The merged view: the base object with the override's and then the run layer's top-level
 * members laid over it; NULL when the base is missing or invalid. */
struct json_object *QUORServiceCfgRootObjectGet(const char *szServ);
/* Replaces the top-level members of pDest by those of pSrc (references taken); nothing when
 * either is NULL or not an object, or both are the same object. */
void QUORServiceCfgObjectMerge(struct json_object *pSrc, struct json_object *pDest);

/* Writes pObj pretty-printed to szPath through a synced temporary file renamed over it, mode
 * 0644, the directory made (root, 0755) when missing. On failure the old file stays whole and
 * no temporary is left. 0, or -1. */
int QUORServiceCfgRootObjectWrite(const char *szPath, struct json_object *pObj);
/* QUORServiceCfgRootObjectWrite to the layer's file of szServ. 0, or -1. */
int QUORServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int location);

/* The top-level string szKey of the merged view, cut to the buffer: 1 found, 0 absent (buffer
 * untouched), -1 error (VLIBC_ERR_BAD_FORMAT when it is not a string). */
int QUORServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf);
/* The SERVICE_RUNKEY from "auto_start" (yes, no, pause in any case) and "pause". 0, or -1. */
int QUORServiceCfgServiceRunkeyGet(const char *szServ, int *pRunkey);

/* Appends the name of every service with a valid base file to *ppList. 0, or -1. */
int QUORServiceEnum(VLIBC_LIST **ppList);
/* 1 when the service starts at boot or is paused, else 0. */
int QUORServiceIsEnabled(const char *szService);
/* 1 when "is_package" is exactly "yes", else 0. */
int QUORServiceIsPackage(const char *szService);

/* The constant item table (9 rows, ended by a row with a NULL key); not to be changed or freed. */
const SERVICE_CONFIG_INFO *QUORServiceCfgConfigInfoTableGet(void);
/* Appends the strings of item type of the merged view to *ppList (no duplicates). 0, or -1. */
int QUORServiceCfgConfigInfoGet(const char *szService, int type, VLIBC_LIST **ppList);
/* Replaces item type in its layer file by the entries of pList; NULL or empty removes it.
 * 0, or -1 (the layer file unchanged). */
int QUORServiceCfgConfigInfoSet(const char *szService, int type, const VLIBC_LIST *pList);
/* Appends the strings of pObj's array szKey that *ppList lacks; the list's count, 0 when szKey
 * holds no array, -1 on bad arguments. */
int QUORServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey, VLIBC_LIST **ppList);

#ifdef __cplusplus
}
#endif

#endif
