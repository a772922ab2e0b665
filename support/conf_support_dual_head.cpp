#include "conf_files.h"
#include "conf_markers.h"
#include "quor_conf.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {

constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";

// The markers carry the answer across processes; the positive one wins when both exist. Only
// root's markers count: another user's would decide what a dual-head device must do.
int DecideDualHead()
{
    if (ConfMarkerPresent(kDualHeadMarker, 0))
        return 1;
    if (ConfMarkerPresent(kNotDualHeadMarker, 0))
        return 0;
    const int isDualHead = VLIBCFileCheckKeyValue(kConfDefaultsFile, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
    const char *szMarker = isDualHead ? kDualHeadMarker : kNotDualHeadMarker;
    if (ConfMarkerMake(szMarker) != 0)
        syslog(LOG_ERR, "%s:%d Failed to touch '%s'", VLIBC_MODULE, __LINE__, szMarker);
    return isDualHead;
}

} // namespace

extern "C" int VLIBCConfSupportDualHead(void)
{
    static const int sDualHead = DecideDualHead();
    return sDualHead;
}
