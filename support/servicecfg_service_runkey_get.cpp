/*
 * Derives a service's run key from the merged auto_start and pause strings. auto_start must be
 * present. pause may be missing, which leaves it empty and so not "yes". Comparisons ignore case.
 */
#include <strings.h>

#include "quor_service.h"
#include "vlibc_internal.h"

namespace {
// Values longer than five characters are cut: "paused" reads as "pause".
constexpr int kValueSize = 6;
} // namespace

extern "C" int QUORServiceCfgServiceRunkeyGet(const char *szServ, int *pRunkey)
{
    if (szServ == nullptr || pRunkey == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szAutoStart[kValueSize] = "";
    char szPause[kValueSize] = "";
    // Each lookup reads and merges all layers again; the first must return 1 (key present), while
    // the second may also return 0.
    if (QUORServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof(szAutoStart)) != 1 ||
        QUORServiceCfgStringValueGet(szServ, "pause", szPause, sizeof(szPause)) < 0)
        return -1;
    int runkey;
    // Example: auto_start "YES" with pause "yes" gives pause; auto_start "pause" gives pause
    // whatever pause holds.
    if (strcasecmp(szAutoStart, "yes") == 0) {
        runkey = strcasecmp(szPause, "yes") == 0 ? SERVICE_RUNKEY_PAUSE : SERVICE_RUNKEY_START;
    } else if (strcasecmp(szAutoStart, "no") == 0) {
        runkey = SERVICE_RUNKEY_DISABLE;
    } else if (strcasecmp(szAutoStart, "pause") == 0) {
        runkey = SERVICE_RUNKEY_PAUSE;
    } else {
        // Any other auto_start value, including an empty one, is a format error, and *pRunkey is
        // left untouched.
        VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    *pRunkey = runkey;
    return 0;
}
