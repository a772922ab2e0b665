/*
 * Maps each config type to the key that holds its string array, the parent object that key sits in
 * (top level when NULL), and the layer file a set writes to. The table ends in a row with a null
 * key, and every walk over it stops there.
 */
#include "quor_service.h"

namespace {
// Item 0x80 lives at the top level and in the run layer; the others in the override layer.
constexpr SERVICE_CONFIG_INFO kServiceConfigInfo[] = {
    {SERVICE_CONFIG_TYPE_VOLUME, "volume", "required_resource", SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_SHARE, "share", "required_resource", SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_CUSTOM, "custom", nullptr, SERVICE_CONFIG_LOCATION_RUN},
    {SERVICE_CONFIG_TYPE_UPSTART, "upstart", "init_job_map", SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_SYSV, "sysv", "init_job_map", SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_REQUIRED_QUORSERVICE, "required_quorservice", nullptr, SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_CONFLICT_QUORSERVICE, "conflict_quorservice", nullptr, SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_FIREWALL_SECTION_MAP, "firewall_section_map", nullptr, SERVICE_CONFIG_LOCATION_OVERRIDE},
    {SERVICE_CONFIG_TYPE_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CONFIG_LOCATION_OVERRIDE},
    {0, nullptr, nullptr, 0},
};
} // namespace

// Returns the static table itself, so callers must not free it and must stop at the row whose
// szKey is null.
extern "C" const SERVICE_CONFIG_INFO *QUORServiceCfgConfigInfoTableGet(void) { return kServiceConfigInfo; }
