/* What the service-configuration sources share: JSON ownership, the item table's lookup, file
 * parsing that tells a read error from bad JSON, and the reader of one layer file. */
#ifndef SERVICECFG_INTERNAL_H
#define SERVICECFG_INTERNAL_H

#include <json-c/json.h>

#include <memory>

#include "quor_service.h"

/* Buffer of a layer file's path. */
constexpr int kServiceCfgPathSize = 4095;
constexpr const char *kServiceCfgBaseDir = "/usr/quor/etc/quorservice.d";

struct ServiceCfgJsonPutter {
    void operator()(json_object *p) const noexcept { json_object_put(p); }
};

using ServiceCfgJsonPtr = std::unique_ptr<json_object, ServiceCfgJsonPutter>;

/* The row of the configuration-item table for type, or NULL when the table has none. */
inline const SERVICE_CONFIG_INFO *ServiceCfgInfoRow(int type)
{
    for (const SERVICE_CONFIG_INFO *pRow = QUORServiceCfgConfigInfoTableGet(); pRow->szKey != nullptr; ++pRow) {
        if (pRow->type == type)
            return pRow;
    }
    return nullptr;
}

/* Reads szPath whole and parses it as json_object_from_file does (JSON null and trailing
 * bytes included). Records nothing: 0 with *ppObj set (never NULL), or the code of the
 * failure: VLIBC_ERR_FILE_NOT_FOUND, VLIBC_ERR_READ (any other open or read error) or
 * VLIBC_ERR_BAD_FORMAT (not JSON, or JSON null). */
int ServiceCfgParseFile(const char *szPath, json_object **ppObj);

/* The object of the layer file szPath of szServ (its name only for the log lines), as
 * QUORServiceCfgRootObjectGetByLocation gives it. */
json_object *ServiceCfgLayerRead(const char *szServ, const char *szPath, int location);

#endif
