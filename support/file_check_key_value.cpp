/*
 * Tells whether a key's value in a file equals szExpected, ignoring case. It returns 1 on a match;
 * 0 on a mismatch, a read failure or a null argument; and whenAbsent when the key has no value.
 */
#include <strings.h>
#include <syslog.h>

#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {
constexpr int kValueMax = 512;
}

extern "C" int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey,
                                      const char *szExpected, int whenAbsent)
{
    if (szFile == nullptr || szKey == nullptr || szExpected == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // A value of 512 bytes or more, counting its NUL, fails the read as too small and so yields 0.
    char szValue[kValueMax] = {};
    int result = VLIBCFileGetKeyValue(szFile, szKey, szValue, sizeof(szValue), 0);
    if (result < 0) {
        syslog(LOG_DEBUG, "%s:%d VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", VLIBC_MODULE,
               __LINE__, szKey, VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return 0;
    }
    // Zero means no matching line carried a value.
    if (result == 0)
        return whenAbsent;
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
