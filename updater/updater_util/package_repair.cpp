// After a failed update on an installed build "7135": the package services' "custom" item
// loses its "kro-upgrade" entry, which that build leaves behind for the update.
#include <string.h>
#include <syslog.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
constexpr const char *kAffectedBuild = "7135";
constexpr const char *kUpgradeEntry = "kro-upgrade";

void LogFailure(int line, const char *szWhat, const char *szService = nullptr)
{
    if (szService != nullptr)
        syslog(LOG_ERR, "%s:%d %s %s [0x%04X %s:%d]", VLIBC_MODULE, line, szWhat, szService, VLIBCErrorGetCode(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
    else
        syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", VLIBC_MODULE, line, szWhat, VLIBCErrorGetCode(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
}

// Takes the entry out of one package service's item; a service without it is not written.
// Reading may grow the list: it takes the address of the caller's pointer.
void RepairService(const char *szService, VLIBC_LIST **ppEntries)
{
    VLIBCListClear(*ppEntries);
    if (QUORServiceCfgConfigInfoGet(szService, SERVICE_CONFIG_TYPE_CUSTOM, ppEntries) != 0) {
        LogFailure(__LINE__, "Failed to get info of", szService);
        return;
    }
    VLIBC_LIST *pEntries = *ppEntries;
    const int index = VLIBCListFind(pEntries, kUpgradeEntry);
    if (index < 0)
        return;
    if (VLIBCListRemove(pEntries, index) == nullptr ||
        QUORServiceCfgConfigInfoSet(szService, SERVICE_CONFIG_TYPE_CUSTOM, pEntries) != 0)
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
