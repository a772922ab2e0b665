/*
 * Joins a list's entries into szBuf with szSeparator between them and returns the text's length
 * without its NUL; an empty list gives 0 and an empty string. Too small a buffer records
 * VLIBC_ERR_OUTPUT_TOO_LONG and returns -1, with the entries that fitted left in szBuf.
 */
#include <string.h>
#include <syslog.h>

#include "vlibc_internal.h"
#include "vlibc_list.h"

extern "C" int VLIBCListDump2Str(const VLIBC_LIST *pList, const char *szSeparator, char *szBuf,
                                 int cbBuf)
{
    if (pList == nullptr || szSeparator == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        syslog(LOG_ERR, "%s:%d Parameter error", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // Zeroing the whole buffer supplies the terminating NUL, as the copies below write none.
    memset(szBuf, 0, cbBuf);
    size_t cbSeparator = strlen(szSeparator);
    size_t cbTotal = 0;
    for (int i = 0; i < pList->count; ++i) {
        const char *szEntry = pList->rgszEntry[i];
        size_t cbEntry = strlen(szEntry);
        size_t cbJoin = i > 0 ? cbSeparator : 0;
        // Measured before writing, so the text always keeps its NUL inside szBuf.
        if (cbEntry + cbJoin >= static_cast<size_t>(cbBuf) - cbTotal) {
            VLIBC_RECORD(VLIBC_ERR_OUTPUT_TOO_LONG);
            return -1;
        }
        // With cbBuf 8, separator ", " and entries "ab","cd": 2 < 8 fits, then 4 < 6 fits, total
        // 6.
        memcpy(szBuf + cbTotal, szSeparator, cbJoin);
        memcpy(szBuf + cbTotal + cbJoin, szEntry, cbEntry);
        cbTotal += cbJoin + cbEntry;
    }
    return static_cast<int>(cbTotal);
}
