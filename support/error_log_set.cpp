#include <stdio.h>
#include <unistd.h>

#include "vlibc_internal.h"

extern "C" int VLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (szPath == nullptr || szText == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE *pFile = fopen(szPath, "a+e");
    if (pFile == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    if (fprintf(pFile, "%s", szText) < 0 || fputs("\n", pFile) == EOF) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        fclose(pFile);
        return -1;
    }
    // A line that never reached the file must not be reported as written; a failed fsync
    // (e.g. on a file system without it) does not lose the line.
    int flushed = fflush(pFile);
    fsync(fileno(pFile));
    int closed = fclose(pFile);
    if (flushed != 0 || closed != 0) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
