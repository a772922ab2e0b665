/* Pieces shared by the checksum-list sources: the fields of a list line, their numbers, and
 * the fixed temporary that holds what cksum printed for the file being verified. */
#ifndef CKSUM_INTERNAL_H
#define CKSUM_INTERNAL_H

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "vlibc_fd.h"

// Its name lies in a directory everyone may write: each verified line claims it afresh
// (VLIBCFileReplaceRegular) and reads it back through the descriptor it wrote.
constexpr const char *kCksumTmpPath = "/tmp/cksum.tmp";
constexpr int kCksumLineSize = 512; // a line is read 511 characters at a time
constexpr size_t kCksumWordWidth = 15;
constexpr size_t kCksumNameWidth = 255;

inline bool CksumIsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next field at *ppCursor: blanks and tabs are skipped, then the field runs to a blank,
// a tab, a line end or the end of the text, or stops after width characters (the next one then
// begins the next field). False when the line ends before the field begins.
inline bool CksumFieldRead(const char *&pCursor, size_t width, std::string &field)
{
    while (CksumIsBlank(*pCursor))
        ++pCursor;
    const char *pBegin = pCursor;
    while (static_cast<size_t>(pCursor - pBegin) < width && *pCursor != '\0' && *pCursor != '\n' &&
           !CksumIsBlank(*pCursor))
        ++pCursor;
    field.assign(pBegin, pCursor);
    return !field.empty();
}

// Decimal value of a field as a signed 32-bit number: a field without digits is 0, and values
// beyond the range stop at its limits.
inline int32_t CksumNumber(const std::string &field)
{
    const long long value = strtoll(field.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// 0 when the first two words of the file open at fd (read from its start) are szCksum and
// szSize, else VLIBC_ERR_CHECKSUM_MISMATCH.
int CksumTmpCompareFd(int fd, const char *szCksum, const char *szSize);

#endif
