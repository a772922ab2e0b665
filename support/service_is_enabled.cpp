/*
 * Returns 1 when the merged configuration gives a run key of start or pause, and 0 on bad input,
 * read failure or any other run key.
 */
#include "quor_service.h"
#include "vlibc_internal.h"

extern "C" int QUORServiceIsEnabled(const char *szService)
{
    if (szService == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        return 0;
    }
    int runkey = 0;
    if (QUORServiceCfgServiceRunkeyGet(szService, &runkey) != 0)
        return 0;
    return runkey == SERVICE_RUNKEY_START || runkey == SERVICE_RUNKEY_PAUSE ? 1 : 0;
}
