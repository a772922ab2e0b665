/*
 * Collects the strings of every table row of one config type from the merged view of all layers
 * and appends them to the caller's list. A row whose parent member is missing is skipped. A parent
 * that is present but not an object fails the whole call.
 */
#include "servicecfg_internal.h"
#include "vlibc_internal.h"

extern "C" int QUORServiceCfgConfigInfoGet(const char *szService, int type, VLIBC_LIST **ppList)
{
    // The list must already exist; strings are added to what it holds and never replace it.
    if (szService == nullptr || ppList == nullptr || *ppList == nullptr || ServiceCfgInfoRow(type) == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ServiceCfgJsonPtr pView(QUORServiceCfgRootObjectGet(szService));
    if (!pView)
        return -1;
    if (!json_object_is_type(pView.get(), json_type_object)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    for (const SERVICE_CONFIG_INFO *pRow = QUORServiceCfgConfigInfoTableGet(); pRow->szKey != nullptr; ++pRow) {
        if (pRow->type != type)
            continue;
        json_object *pContainer = pView.get();
        if (pRow->szParent != nullptr && !json_object_object_get_ex(pView.get(), pRow->szParent, &pContainer))
            continue;
        if (!json_object_is_type(pContainer, json_type_object)) {
            VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
            return -1;
        }
        // The helper drops strings the list already holds, so rows sharing values add each string
        // once.
        if (QUORServiceCfgListGetFromArray(pContainer, pRow->szKey, ppList) < 0)
            return -1;
    }
    return 0;
}
