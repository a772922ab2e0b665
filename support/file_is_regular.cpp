/*
 * 1 only when szPath names a regular file, with symbolic links followed.
 */
#include <sys/stat.h>

#include "vlibc_file.h"

extern "C" int VLIBCFileIsRegular(const char *szPath)
{
    struct stat st;
    return szPath != nullptr && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
