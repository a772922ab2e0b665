/*
 * Replaces one config type's string array in the single layer file that type's row names, then
 * writes that whole layer back. Only that layer is read, not the merged view, so values from other
 * layers never get copied into it. Container finds or makes the object that holds the key, and
 * NewStringArray builds the new value. A null or empty list leaves the key removed.
 */
#include "servicecfg_internal.h"
#include "vlibc_internal.h"

namespace {

// The object that holds the row's array: the layer itself, or its parent member, made an
// empty object when it is missing or not an object. NULL when no object can be made.
json_object *Container(json_object *pLayer, const SERVICE_CONFIG_INFO &row)
{
    if (row.szParent == nullptr)
        return pLayer;
    json_object *pParent = nullptr;
    if (json_object_object_get_ex(pLayer, row.szParent, &pParent) && json_object_is_type(pParent, json_type_object))
        return pParent;
    // Any non-object value under that name is dropped first so the new object can take the name.
    json_object_object_del(pLayer, row.szParent);
    pParent = json_object_new_object();
    if (pParent == nullptr || json_object_object_add(pLayer, row.szParent, pParent) != 0)
        return nullptr;
    return pParent;
}

// Copies every list entry into a new JSON string array owned by the caller; after a failed add the
// holder frees the partial array and NULL is returned.
json_object *NewStringArray(const VLIBC_LIST *pList)
{
    ServiceCfgJsonPtr pArray(json_object_new_array());
    if (!pArray)
        return nullptr;
    for (int i = 0; i < pList->count; ++i) {
        if (json_object_array_add(pArray.get(), json_object_new_string(VLIBCListGet(pList, i))) != 0)
            return nullptr;
    }
    // Releasing hands ownership out; on any earlier return the holder frees the array.
    return pArray.release();
}

} // namespace

extern "C" int QUORServiceCfgConfigInfoSet(const char *szService, int type, const VLIBC_LIST *pList)
{
    // A null service goes down the same bad-parameter path as a type with no row.
    const SERVICE_CONFIG_INFO *pRow = szService != nullptr ? ServiceCfgInfoRow(type) : nullptr;
    if (pRow == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // The row's own layer is read alone, so writing it back changes that one file and no other.
    ServiceCfgJsonPtr pLayer(QUORServiceCfgRootObjectGetByLocation(szService, pRow->location));
    if (!pLayer) {
        syslog(LOG_ERR, "%s:%d Failed to get json object for set service config info", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (!json_object_is_type(pLayer.get(), json_type_object)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *pContainer = Container(pLayer.get(), *pRow);
    if (pContainer == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The old array goes first, so a null or empty list leaves the key absent instead of holding
    // an empty array.
    json_object_object_del(pContainer, pRow->szKey);
    if (pList != nullptr && pList->count > 0) {
        json_object *pArray = NewStringArray(pList);
        if (pArray == nullptr || json_object_object_add(pContainer, pRow->szKey, pArray) != 0) {
            // json-c ignores NULL here, so one release covers both a failed build and a failed
            // add; an array that was added belongs to the container.
            json_object_put(pArray);
            VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    // The whole layer object is written, changed member included; pLayer still frees it on return.
    return QUORServiceCfgRootObjectSet(szService, pLayer.get(), pRow->location);
}
