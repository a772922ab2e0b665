/* Pieces of a key/value line shared by the reader and the writer. A line is NUL-terminated
 * and may end with its line end ("\n"). */
#ifndef VLIBC_KEY_VALUE_INTERNAL_H
#define VLIBC_KEY_VALUE_INTERNAL_H

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_heap.h"

// A key/value file opened for reading: a link to a configuration file is followed (except one
// planted in a shared sticky directory), but a FIFO or device in its place is refused rather
// than waited on. Null with errno (ENOENT when the file is not there).
inline VLIBCStreamPtr KeyValueOpenForReading(const char *szFile, struct stat *pStat = nullptr)
{
    VLIBCFd file(VLIBCFileOpenRegularFollow(szFile, pStat));
    if (file.fd < 0)
        return nullptr;
    VLIBCStreamPtr pStream(fdopen(file.fd, "r"));
    if (pStream)
        file.fd = -1;
    return pStream;
}

inline bool KeyValueIsComment(const char *szLine)
{
    return szLine[0] == ';' || szLine[0] == '#';
}

// Start of the key piece: "=" bytes at the start of the line are skipped.
inline char *KeyValueKeyBegin(char *szLine)
{
    return szLine + strspn(szLine, "=");
}

// Length of the key piece as written: up to the next "=" or the line end.
inline size_t KeyValueKeyLength(const char *pKey)
{
    return strcspn(pKey, "=\n");
}

// The untrimmed value after the "=" that ends the key piece, or null when the line has no
// value: no "=" after the key, or nothing after that "=" but the line end.
inline char *KeyValueValue(char *szLine)
{
    char *pKey = KeyValueKeyBegin(szLine);
    char *pAfterKey = pKey + KeyValueKeyLength(pKey);
    if (*pAfterKey != '=')
        return nullptr;
    char *szValue = pAfterKey + 1;
    return (*szValue == '\0' || *szValue == '\n') ? nullptr : szValue;
}

// Whether the line's key text is szKey; the line itself stays whole.
inline bool KeyValueLineHasKey(const char *szLine, const char *szKey)
{
    VLIBCHeapPtr<char> szCopy(strdup(szLine));
    return szCopy != nullptr && VLIBCFileLineKeyMatch(szCopy.get(), szKey) == 1;
}

#endif
