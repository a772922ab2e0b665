/* Key/value configuration files, their line tests, and small file and text helpers. */
#ifndef VLIBC_FILE_H
#define VLIBC_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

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

/* Opens szPath, a name someone else may have planted (in a directory everyone may write, or in a
 * patch unpacked from a download), as open(2) does with flags and mode, under one rule: a
 * symbolic link at the name is never followed (ELOOP); nothing but a regular file is opened, and a
 * FIFO or device is refused before it is opened, so the call never waits (EPERM; a directory
 * EISDIR); a file opened for writing must have no other link (EMLINK), so that nothing written
 * lands in a file known by another name. flags: O_RDONLY, O_WRONLY or O_RDWR, with any of O_CREAT
 * (an absent file is created, exclusively, of mode), O_EXCL (with O_CREAT: only a new file),
 * O_TRUNC (applied once the file has passed) and O_APPEND; other flags give EINVAL. pStat, when
 * not NULL, receives the status of the file opened: its size bounds what there is to read.
 * Returns a close-on-exec descriptor that blocks as usual, or -1 with errno; nothing is recorded
 * in the error state. */
int VLIBCFileOpenRegular(const char *szPath, int flags, mode_t mode, struct stat *pStat);
/* VLIBCFileOpenRegular for reading a file that its owner may link on purpose (configuration): a
 * symbolic link is followed, except one that lies in a sticky directory everyone may write and
 * belongs neither to that directory's owner nor to the caller, which is refused with EACCES (the
 * kernel's protected_symlinks rule). Every link on the way is held to that rule, a second hop
 * and a link naming a directory on the path too (at most 40 links, else ELOOP). What the links
 * lead to must pass the rule. */
int VLIBCFileOpenRegularFollow(const char *szPath, struct stat *pStat);
/* Claims szPath, a name in a directory others may write, for the caller: whatever stands there (a
 * file of any kind, a link itself and never its target, a directory with all it holds, never
 * entering a link or a mount inside it) is replaced by a new, empty regular file of exactly mode,
 * made exclusively by the caller beside the name and renamed into place, so that nothing can take
 * the name in between. When another process keeps taking the name, the claim starts over a
 * bounded number of times and then fails (EBUSY), with a log line naming the path. flags: O_WRONLY
 * or O_RDWR, optionally O_APPEND. Returns a close-on-exec descriptor of the new file, open for
 * reading and writing, through which the caller reads back what it wrote; or -1 with errno. */
int VLIBCFileReplaceRegular(const char *szPath, int flags, mode_t mode);
/* As VLIBCFileReplaceRegular, for a new file that holds the cbText bytes of szText before it takes
 * the name: a reader that opens the name finds either what stood there or the whole text, never
 * less, and a lock someone holds on the file that stood there holds up nothing. 0, or -1 with
 * errno (the name as it was). */
int VLIBCFileReplaceRegularWith(const char *szPath, const char *szText, size_t cbText, mode_t mode);
/* As VLIBCFileReplaceRegular for a new, empty directory of exactly mode: 0, or -1 with errno. */
int VLIBCFileReplaceDirectory(const char *szPath, mode_t mode);
/* Removes whatever stands at szPath as VLIBCFileReplaceRegular does before its claim (what
 * cannot be emptied is moved whole into a new directory of the caller's own beside it, with a log
 * line). 0 when the name is free, or -1 with errno (EBUSY: a mount). */
int VLIBCFileRemovePlanted(const char *szPath);
/* As VLIBCFileRemovePlanted; szAside (cbAside bytes, may be NULL with 0) receives the new
 * directory what stood there was moved whole into, or "" when it was removed. */
int VLIBCFileRemovePlantedAside(const char *szPath, char *szAside, size_t cbAside);
/* Reads from fd until cbBuf bytes are in or the file ends, never more than cbBuf, retrying a read
 * that a signal interrupted. Returns the count (less than cbBuf only at the end of the file), or
 * -1 with errno. */
ssize_t VLIBCFileReadBounded(int fd, void *pBuf, size_t cbBuf);
/* Writes all cbData bytes of pData to fd, retrying a write that a signal interrupted: 0, or -1
 * with errno (ENOSPC also when a write stores nothing). */
int VLIBCFileWriteAll(int fd, const void *pData, size_t cbData);

/* The next non-empty token of *pszCursor split at any byte of szDelimiters, or NULL. */
char *VLIBCStrSepNonEmpty(char **pszCursor, const char *szDelimiters);
/* Trims blanks and then one pair of enclosing double quotes from szText, in place (szDest
 * NULL or szText) or into szDest. Returns the trimmed length, or -1. */
int VLIBCStringTrimSpace(char *szText, char *szDest);

#ifdef __cplusplus
}
#endif

#endif
