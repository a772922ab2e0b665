#include "conf_files.h"
#include "conf_markers.h"
#include "quor_conf.h"
#include "vlibc_file.h"

namespace {

constexpr char kHARunningMarker[] = "/tmp/.ha.running";
constexpr char kHANotRunningMarker[] = "/tmp/.ha.not.running";
constexpr char kHARoleActiveMarker[] = "/tmp/ha_role_active";

} // namespace

extern "C" int QUORHAIsRunning(void)
{
    // Only root's markers count: another user's would choose the pre-check's verdict.
    if (ConfMarkerPresent(kHARunningMarker, 1))
        return 1;
    if (ConfMarkerPresent(kHANotRunningMarker, 1))
        return 0;
    // A positive answer is asked of the files on every call; only a negative one is kept.
    if (VLIBCFileCheckKeyValue(kConfDefaultsFile, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(kConfSettingsFile, "runha", "yes", 0) == 1)
        return 1;
    ConfMarkerMake(kHANotRunningMarker);
    return 0;
}

extern "C" int QUORHAIsRoleActive(void)
{
    return QUORHAIsRunning() == 1 && ConfMarkerPresent(kHARoleActiveMarker, 1) ? 1 : 0;
}
