#include <fcntl.h>
#include <string.h>

#include <string>

#include "cksum_internal.h"
#include "quor_cksum.h"
#include "vlibc_error.h"
#include "vlibc_file.h"
#include "vlibc_proc.h"

extern "C" int QUORCksumTmpCompare(const char *szCksum, const char *szSize)
{
    VLIBCFd tmp(VLIBCFileOpenRegular(kCksumTmpPath, O_RDONLY, 0, nullptr));
    if (tmp.fd < 0)
        return VLIBC_ERR_OPEN;
    char szLine[kCksumLineSize] = {};
    if (VLIBCProcRead(tmp.fd, szLine, sizeof(szLine) - 1) <= 0)
        return VLIBC_ERR_CHECKSUM_MISMATCH;
    szLine[strcspn(szLine, "\n")] = '\0';

    const char *pCursor = szLine;
    std::string cksum, size;
    const bool equal = CksumFieldRead(pCursor, kCksumWordWidth, cksum) &&
                       CksumFieldRead(pCursor, kCksumWordWidth, size) && szCksum != nullptr &&
                       szSize != nullptr && cksum == szCksum && size == szSize;
    return equal ? 0 : VLIBC_ERR_CHECKSUM_MISMATCH;
}
