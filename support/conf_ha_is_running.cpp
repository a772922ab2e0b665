#include "conf_files.h"
#include "quor_conf.h"
#include "vlibc_file.h"

namespace {

constexpr char kHARunningMarker[] = "/tmp/.ha.running";
constexpr char kHANotRunningMarker[] = "/tmp/.ha.not.running";
constexpr char kHARoleActiveMarker[] = "/tmp/ha_role_active";

} // namespace

extern "C" int QUORHAIsRunning(void)
{
    if (VLIBCFileIsRegular(kHARunningMarker))
        return 1;
    if (VLIBCFileIsRegular(kHANotRunningMarker))
        return 0;
    // A positive answer is asked of the files on every call; only a negative one is kept.
    if (VLIBCFileCheckKeyValue(kConfDefaultsFile, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(kConfSettingsFile, "runha", "yes", 0) == 1)
        return 1;
    VLIBCFileTouch(kHANotRunningMarker);
    return 0;
}

extern "C" int QUORHAIsRoleActive(void)
{
    return QUORHAIsRunning() == 1 && VLIBCFileIsRegular(kHARoleActiveMarker) ? 1 : 0;
}
