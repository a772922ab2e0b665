/*
 * Appends the string elements of one named array member to a list, skipping non-string elements
 * and strings the list already holds. A missing member or a non-array value is not an error:
 * nothing is added.
 */
#include "servicecfg_internal.h"
#include "vlibc_internal.h"

extern "C" int QUORServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBC_LIST **ppList)
{
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *pArray = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &pArray) || !json_object_is_type(pArray, json_type_array))
        return 0;
    const size_t count = json_object_array_length(pArray);
    for (size_t i = 0; i < count; ++i) {
        json_object *pElement = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pElement, json_type_string))
            continue;
        const char *szText = json_object_get_string(pElement);
        // A failed append (memory) leaves what the list held; the others are still tried.
        if (VLIBCListFind(*ppList, szText) < 0)
            VLIBCListAppend(ppList, szText);
    }
    // The total count, including entries held before the call, not only the ones added here.
    return (*ppList)->count;
}
