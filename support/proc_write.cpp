/*
 * Writes once through ProcRetryOnInterrupt with -1 as the failure test; a partial count is
 * returned as is, and zero bytes count as a bad parameter.
 */
#include <unistd.h>

#include "proc_retry.h"
#include "vlibc_internal.h"
#include "vlibc_proc.h"

extern "C" ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf)
{
    if (fd < 0 || pBuf == nullptr || cbBuf == 0) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return ProcRetryOnInterrupt([&] { return write(fd, pBuf, cbBuf); },
                                [](ssize_t result) { return result == -1; });
}
