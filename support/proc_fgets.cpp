/*
 * Reads a line like fgets, handing the call to ProcRetryOnInterrupt with a null result as its
 * failure test; bad arguments give null.
 */
#include <stdio.h>

#include "proc_retry.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

extern "C" char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream)
{
    if (szBuf == nullptr || cbBuf <= 0 || pStream == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ProcRetryOnInterrupt([&] { return fgets(szBuf, cbBuf, pStream); },
                                [](char *szResult) { return szResult == nullptr; });
}
