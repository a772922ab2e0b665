/* Key/value configuration files, their line tests, and small file and text helpers. */
#ifndef VLIBC_FILE_H
#define VLIBC_FILE_H

#include "vlibc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits; a negative flags value is refused. */
#define VLIBC_FILE_LAST_MATCH 0x01     /* the last matching line wins instead of the first */
#define VLIBC_FILE_MATCH_PREFIX 0x02   /* the text must begin with the pattern */
#define VLIBC_FILE_MATCH_SUFFIX 0x04   /* the text must end (at its last line end) with it */
#define VLIBC_FILE_ENUM_DIR 0x40       /* list directories */
#define VLIBC_FILE_ENUM_REG 0x80       /* list regular files */
#define VLIBC_FILE_MATCH_NOCASE 0x400  /* compare Unicode upper-case forms; a static program using it
                                        * names VLIBCUnicodeUTF8StrUpper itself, else the match
                                        * fails with VLIBC_ERR_UNICODE */

/* Reads the value of szKey. Returns the value's length plus one; 0 when the key is absent or
 * its line has no value (VLIBC_ERR_KEY_NOT_FOUND); -1 on failure, VLIBC_ERR_BUFFER_TOO_SMALL
 * leaving szBuf unchanged. szBuf NULL with cbBuf 0 asks only for the size. */
int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf, int flags);

/* Replaces the first line of szKey (dropping later ones) or adds one, written with szFormat
 * ("%s=%s\n" when NULL) from the key and szValue. The file is replaced through a temporary
 * file that keeps its owner and mode; an absent file is created. Returns 1, or -1. */
int VLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                         const char *szFormat);

/* 1 when szKey's value equals szExpected ignoring ASCII case, whenAbsent when the key is
 * absent, else 0. */
int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected,
                           int whenAbsent);

/* Appends the names of the file's "[name]" lines to *ppList; returns its count, or -1. */
int VLIBCFileEnumSection(const char *szFile, VLIBC_LIST **ppList);

/* 1 when szText (cbText bytes, a line end included) is a section line "[...]". */
int VLIBCFileLineIsSection(const char *szText, int cbText);
/* 1 when the key text of szLine equals szKey; cuts szLine at the "=" after its key. */
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);
/* 1 when szPattern occurs in szText as flags say (anywhere, prefix, suffix, no case). */
int VLIBCFileLineMatch(const char *szText, const char *szPattern, int flags);

/* Appends to *ppList the names of the directory's entries that flags select and that match
 * szPattern (when not NULL); returns the list's count, or -1. */
int VLIBCFileEnumDir(const char *szDir, const char *szPattern, VLIBC_LIST **ppList, int flags);

/* 1 when szPath names a regular file, symbolic links followed; else 0. */
int VLIBCFileIsRegular(const char *szPath);
/* Creates szPath empty unless it is a regular file already; never through a symbolic link.
 * Returns 0, or -1. */
int VLIBCFileTouch(const char *szPath);

/* The next non-empty token of *pszCursor split at any byte of szDelimiters, or NULL. */
char *VLIBCStrSepNonEmpty(char **pszCursor, const char *szDelimiters);
/* Trims blanks and then one pair of enclosing double quotes from szText, in place (szDest
 * NULL or szText) or into szDest. Returns the trimmed length, or -1. */
int VLIBCStringTrimSpace(char *szText, char *szDest);

#ifdef __cplusplus
}
#endif

#endif
