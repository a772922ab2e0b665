/*
 * Compares the first two fields of a temporary's first line with an expected checksum and size,
 * returning 0 on a match and VLIBC_ERR_CHECKSUM_MISMATCH otherwise.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cksum_internal.h"
#include "quor_cksum.h"
#include "vlibc_error.h"
#include "vlibc_file.h"
#include "vlibc_proc.h"

int CksumTmpCompareFd(int fd, const char *szCksum, const char *szSize)
{
    char szLine[kCksumLineSize] = {};
    // pread from offset 0 reads the start whatever the descriptor's position; an empty or
    // unreadable file is a mismatch.
    if (pread(fd, szLine, sizeof(szLine) - 1, 0) <= 0)
        return VLIBC_ERR_CHECKSUM_MISMATCH;
    // Only the first line is compared.
    szLine[strcspn(szLine, "\n")] = '\0';

    const char *pCursor = szLine;
    std::string cksum, size;
    // The null checks come before the comparisons, so a null expected string is a mismatch.
    const bool equal = CksumFieldRead(pCursor, kCksumWordWidth, cksum) &&
                       CksumFieldRead(pCursor, kCksumWordWidth, size) && szCksum != nullptr &&
                       szSize != nullptr && cksum == szCksum && size == szSize;
    return equal ? 0 : VLIBC_ERR_CHECKSUM_MISMATCH;
}

extern "C" int QUORCksumTmpCompare(const char *szCksum, const char *szSize)
{
    // Only the program's own temporary holds an answer; one that another user put at the name
    // would say whatever they like.
    struct stat st;
    VLIBCFd tmp(VLIBCFileOpenRegular(kCksumTmpPath, O_RDONLY, 0, &st));
    if (tmp.fd < 0 || (st.st_uid != geteuid() && st.st_uid != 0))
        return VLIBC_ERR_OPEN;
    return CksumTmpCompareFd(tmp.fd, szCksum, szSize);
}
