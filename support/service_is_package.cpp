/*
 * Returns 1 only when the merged configuration holds an is_package string exactly equal to "yes";
 * a missing key, read failure or any other text gives 0.
 */
#include <string.h>

#include "quor_service.h"
#include "vlibc_internal.h"

extern "C" int QUORServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        return 0;
    }
    char szValue[32] = "";
    return QUORServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) == 1 &&
                   strcmp(szValue, "yes") == 0
               ? 1
               : 0;
}
