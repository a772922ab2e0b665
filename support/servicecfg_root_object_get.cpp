/*
 * Reads a service's configuration layers and merges them into one view. The base file must exist,
 * parse as an object and pass validation. The override and run files stand in as empty objects
 * when missing or unparsable. Override members and then run members replace base members of the
 * same top-level name wholesale, so nested objects are not merged key by key. The caller owns the
 * returned object.
 */
#include <unistd.h>

#include "servicecfg_internal.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {

// An empty object in place of a missing or unparsable override or run file.
json_object *NewEmptyObject(const char *szServ)
{
    json_object *pObj = json_object_new_object();
    if (pObj == nullptr)
        syslog(LOG_ERR, "%s:%d Failed to create json object for service [%s]", VLIBC_MODULE, __LINE__, szServ);
    return pObj;
}

// Returns the parsed base object only when the file is regular, parses as an object and validates;
// otherwise it logs the reason and returns NULL.
json_object *ReadBase(const char *szServ, const char *szPath)
{
    if (!VLIBCFileIsRegular(szPath)) {
        syslog(LOG_ERR, "%s:%d service config for service [%s] is not exist", VLIBC_MODULE, __LINE__, szServ);
        return nullptr;
    }
    json_object *pParsed = nullptr;
    int code = ServiceCfgParseFile(szPath, &pParsed);
    ServiceCfgJsonPtr pObj(pParsed);
    // Validation parses the same file again and fails on the same text, so this empty object is
    // freed and never reaches the caller.
    if (code == VLIBC_ERR_BAD_FORMAT)
        pObj.reset(NewEmptyObject(szServ)); // the validation below names the fault
    else if (code != 0) {
        syslog(LOG_ERR, "%s:%d Failed to read [%s]", VLIBC_MODULE, __LINE__, szPath);
        VLIBC_RECORD(code);
        return nullptr;
    }
    if (!pObj)
        return nullptr;
    if (!json_object_is_type(pObj.get(), json_type_object)) {
        syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s]", VLIBC_MODULE, __LINE__, szServ);
        return nullptr;
    }
    // This parses the file a second time; the object returned is the one from the first parse.
    if (QUORServiceCfgValidate(szPath) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to validate service file [%s]", VLIBC_MODULE, __LINE__, szPath);
        return nullptr;
    }
    return pObj.release();
}

// Override and run layers.
json_object *ReadUpperLayer(const char *szServ, const char *szPath, int location)
{
    if (!VLIBCFileIsRegular(szPath))
        return NewEmptyObject(szServ);
    json_object *pParsed = nullptr;
    int code = ServiceCfgParseFile(szPath, &pParsed);
    // A file that vanished between the regular-file check and the open is treated like a missing
    // one.
    if (code == VLIBC_ERR_BAD_FORMAT || code == VLIBC_ERR_FILE_NOT_FOUND)
        return NewEmptyObject(szServ);
    if (code != 0) {
        // Never an empty object: a later write of this layer would replace what it holds.
        syslog(LOG_ERR, "%s:%d Failed to read [%s]", VLIBC_MODULE, __LINE__, szPath);
        VLIBC_RECORD(code);
        return nullptr;
    }
    ServiceCfgJsonPtr pObj(pParsed);
    if (!json_object_is_type(pObj.get(), json_type_object)) {
        syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s] type [%d] config, remove file [%s]",
               VLIBC_MODULE, __LINE__, szServ, location, szPath);
        // A layer holding valid JSON that is not an object is deleted, so the next read finds it
        // missing and gets an empty object.
        unlink(szPath);
        return nullptr;
    }
    return pObj.release();
}

} // namespace

// Dispatches on location: the base layer must be valid, while the upper layers may be absent.
json_object *ServiceCfgLayerRead(const char *szServ, const char *szPath, int location)
{
    return location == SERVICE_CONFIG_LOCATION_BASE ? ReadBase(szServ, szPath)
                                                    : ReadUpperLayer(szServ, szPath, location);
}

// Returns NULL when the path builder rejects the name or location, or when the layer read fails;
// the caller owns any other result.
extern "C" json_object *QUORServiceCfgRootObjectGetByLocation(const char *szServ, int location)
{
    if (szServ == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return nullptr;
    }
    char szPath[kServiceCfgPathSize];
    if (QUORServiceCfgConfigPathGet(location, szServ, szPath, sizeof(szPath)) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get config for service [%s]", VLIBC_MODULE, __LINE__, szServ);
        return nullptr;
    }
    return ServiceCfgLayerRead(szServ, szPath, location);
}

// Each top-level member of pSrc replaces the same-named member of pDest; pSrc keeps its own
// references.
extern "C" void QUORServiceCfgObjectMerge(json_object *pSrc, json_object *pDest)
{
    // Merging an object into itself would free each member while it is being added back.
    if (pSrc == nullptr || pDest == nullptr || pSrc == pDest || !json_object_is_type(pSrc, json_type_object) ||
        !json_object_is_type(pDest, json_type_object))
        return;
    // The source may itself be a member of the destination: deleting that member must not free
    // the source while its members are still being walked.
    ServiceCfgJsonPtr pHeld(json_object_get(pSrc));
    json_object_object_foreach(pSrc, szKey, pValue)
    {
        json_object_object_del(pDest, szKey);
        // The extra reference lets pDest own the value, so releasing pSrc later leaves merged
        // values alive.
        json_object_object_add(pDest, szKey, json_object_get(pValue));
    }
}

extern "C" json_object *QUORServiceCfgRootObjectGet(const char *szServ)
{
    if (szServ == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return nullptr;
    }
    json_object *pBase = QUORServiceCfgRootObjectGetByLocation(szServ, SERVICE_CONFIG_LOCATION_BASE);
    if (pBase == nullptr)
        return nullptr;
    // Run is merged after override, so the run layer wins for a shared key. A layer that failed to
    // read is NULL, the merge ignores it, and the view is built without that layer.
    for (int location : {SERVICE_CONFIG_LOCATION_OVERRIDE, SERVICE_CONFIG_LOCATION_RUN}) {
        ServiceCfgJsonPtr pLayer(QUORServiceCfgRootObjectGetByLocation(szServ, location));
        QUORServiceCfgObjectMerge(pLayer.get(), pBase);
    }
    return pBase;
}
