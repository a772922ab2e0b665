// After a failed update on an installed build "7135": the package services' "custom" item
// loses its "kro-upgrade" entry, which that build leaves behind for the update.
#include <json-c/json.h>
#include <string.h>
#include <syslog.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
constexpr const char *kAffectedBuild = "7135";
constexpr const char *kUpgradeEntry = "kro-upgrade";
constexpr const char *kCustomKey = "custom"; // the item's member in the run layer

void LogFailure(int line, const char *szWhat, const char *szService = nullptr)
{
    if (szService != nullptr)
        syslog(LOG_ERR, "%s:%d %s %s [0x%04X %s:%d]", VLIBC_MODULE, line, szWhat, szService, VLIBCErrorGetCode(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
    else
        syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", VLIBC_MODULE, line, szWhat, VLIBCErrorGetCode(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
}

// Whether the service's combined item (every layer laid over the other) holds the entry; the
// list is cleared first and receives the item. -1 when it cannot be read.
int ItemHoldsEntry(const char *szService, VLIBC_LIST **ppEntries)
{
    VLIBCListClear(*ppEntries);
    if (QUORServiceCfgConfigInfoGet(szService, SERVICE_CONFIG_TYPE_CUSTOM, ppEntries) != 0)
        return -1;
    return VLIBCListFind(*ppEntries, kUpgradeEntry) >= 0 ? 1 : 0;
}

// An empty item in the run layer, which replaces what a lower layer holds: writing the item
// without entries deletes it from the run layer, and the base's or the override's would show
// again. 0 or -1.
int WriteEmptyItemInRunLayer(const char *szService)
{
    json_object *pRun = QUORServiceCfgRootObjectGetByLocation(szService, SERVICE_CONFIG_LOCATION_RUN);
    if (pRun == nullptr)
        return -1;
    json_object *pEmpty = json_object_new_array();
    const int result = pEmpty != nullptr && json_object_object_add(pRun, kCustomKey, pEmpty) == 0
                           ? QUORServiceCfgRootObjectSet(szService, pRun, SERVICE_CONFIG_LOCATION_RUN)
                           : -1;
    json_object_put(pRun);
    return result;
}

// Takes the entry out of one package service's item, whichever layer holds it; a service without
// it is not written. Reading may grow the list: it takes the address of the caller's pointer.
void RepairService(const char *szService, VLIBC_LIST **ppEntries)
{
    const int holds = ItemHoldsEntry(szService, ppEntries);
    if (holds < 0) {
        LogFailure(__LINE__, "Failed to get info of", szService);
        return;
    }
    if (holds == 0)
        return;
    VLIBC_LIST *pEntries = *ppEntries;
    if (VLIBCListRemove(pEntries, VLIBCListFind(pEntries, kUpgradeEntry)) == nullptr ||
        QUORServiceCfgConfigInfoSet(szService, SERVICE_CONFIG_TYPE_CUSTOM, pEntries) != 0) {
        LogFailure(__LINE__, "Failed to reset", szService);
        return;
    }
    // The item had no other entry and a lower layer still holds it.
    if (ItemHoldsEntry(szService, ppEntries) != 0 &&
        (WriteEmptyItemInRunLayer(szService) != 0 || ItemHoldsEntry(szService, ppEntries) != 0))
        LogFailure(__LINE__, "Failed to reset", szService);
}

} // namespace

void UPDTRepairPackageServices(void)
{
    char szBuild[16] = "";
    if (VLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        LogFailure(__LINE__, "Failed to get build number");
        return;
    }
    if (strcmp(szBuild, kAffectedBuild) != 0) {
        syslog(LOG_ERR, "%s:%d No need to reset reason for v.%s ", VLIBC_MODULE, __LINE__, szBuild);
        return;
    }
    syslog(LOG_ERR, "%s:%d Start reset reason for v.%s ", VLIBC_MODULE, __LINE__, szBuild);
    VLIBCListScope services(1024);
    VLIBCListScope entries(1024);
    if (services.p == nullptr || entries.p == nullptr) {
        LogFailure(__LINE__, "Failed to alloc list");
        return;
    }
    if (QUORServiceEnum(&services.p) != 0) {
        LogFailure(__LINE__, "Failed to enum service");
        return;
    }
    for (int i = 0; i < services.p->count; ++i) {
        const char *szService = VLIBCListGet(services.p, i);
        if (szService != nullptr && QUORServiceIsPackage(szService) == 1)
            RepairService(szService, &entries.p);
    }
}
