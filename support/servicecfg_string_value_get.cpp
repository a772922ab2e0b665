/*
 * Copies one top-level string member of a service's merged configuration into the caller's buffer.
 * Returns 1 when copied, 0 when the key is absent, and -1 on bad arguments, read failure or a
 * non-string value.
 */
#include <stdio.h>

#include "servicecfg_internal.h"
#include "vlibc_internal.h"

extern "C" int QUORServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szBuf, int cbBuf)
{
    if (szServ == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    ServiceCfgJsonPtr pView(QUORServiceCfgRootObjectGet(szServ));
    if (!pView)
        return -1;
    json_object *pValue = nullptr;
    if (!json_object_object_get_ex(pView.get(), szKey, &pValue))
        return 0;
    if (!json_object_is_type(pValue, json_type_string)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    // A longer value is cut to cbBuf - 1 characters and still ends in NUL; 1 is returned either
    // way.
    snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", json_object_get_string(pValue));
    return 1;
}
