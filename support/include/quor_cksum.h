/* Update-patch checksum list "checksum.quor": verification of a directory against its list,
 * the byte sample that each line carries, and the patch directory's own files. */
#ifndef QUOR_CKSUM_H
#define QUOR_CKSUM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The checksum operations return 0 or a VLIBC_ERR_ code and leave the error state alone. */

/* Verifies szDir against its "checksum.quor", trailer optional. VLIBC_ERR_EMPTY_DIR for a null
 * or empty szDir. */
int QUORCksumVerify(const char *szDir);
/* As QUORCksumVerify; a strict call (strict not 0) also requires the trailer line. */
int QUORCksumVerifyList(const char *szDir, int strict);

/* What a file fails first of its line: its size (field 2), the sum of the bytes at the
 * line's sample position (fields 4 and 5), or what cksum prints (fields 1 and 2); or the line
 * naming it lacks a field. */
enum {
    QUOR_CKSUM_SAME = 0,
    QUOR_CKSUM_DIFF_SIZE = 1,
    QUOR_CKSUM_DIFF_SAMPLE = 2,
    QUOR_CKSUM_DIFF_CKSUM = 3,
    QUOR_CKSUM_DIFF_LINE = 4,
};

/* How one file compares with the lines of its list that name it. The sizes and sums are those
 * of the last line compared (the file's sum is 0 when no sample could be taken). */
typedef struct {
    int lines;   /* lines naming the file, up to the first that fails */
    int differs; /* QUOR_CKSUM_SAME or a QUOR_CKSUM_DIFF_ value */
    int lineSize;
    int fileSize;
    int lineSum;
    int fileSum;
    int badLine; /* the number of a line that fails the list itself, whatever file it is for, or 0 */
    int tmpErrno; /* why "/tmp/cksum.tmp" could not be made or written (the file was not compared
                   * for it: ENOSPC when "/tmp" is full), or 0 */
} QUOR_CKSUM_FILE_CHECK;

/* Verifies the one file szName of szDir against each line of the directory's "checksum.quor"
 * whose name field is szName exactly, as QUORCksumVerify verifies a line; the list itself is read
 * as QUORCksumVerify reads it, up to its trailer: an empty line, a line short of a field, or a "#"
 * line that is not the trailer of the lines before it fails it (VLIBC_ERR_CHECKSUM_MISMATCH, with
 * pCheck->badLine its number), whichever file the lines name. 0 when every line naming the file
 * agrees, also when none does (pCheck->lines 0); VLIBC_ERR_OPEN when the list cannot be opened;
 * else the error of the first line that fails, with pCheck->differs set when the file differs
 * from it (VLIBC_ERR_CHECKSUM_MISMATCH, VLIBC_ERR_SAMPLE_POSITION). *pCheck is filled on every
 * way out; pCheck may be null. */
int QUORCksumVerifyFile(const char *szDir, const char *szName, QUOR_CKSUM_FILE_CHECK *pCheck);

/* Samples up to four bytes of szPath. *pPosition is the stored position (sample offset plus
 * file size), or negative for a fresh random offset; on success it receives the offset
 * sampled, *pSum the sum of the sampled bytes and *pSize the file size. Devices, FIFOs and
 * empty files get fixed values. On failure the outputs stay as they were. */
int QUORCksumSampleGet(const char *szPath, int *pPosition, int *pSum, int *pSize);

/* 0 when the first two words of "/tmp/cksum.tmp" are szCksum and szSize. */
int QUORCksumTmpCompare(const char *szCksum, const char *szSize);

/* Stores the names of the regular files in szDir, apart from the patch's fixed members, in
 * the 64-byte slots of rgszPathInfo (cbPathInfo bytes) and their number in *pCount.
 * Returns 0; -1 for a bad argument, -5 when szDir cannot be opened, -7 when a name does not
 * fit (the slots run out, or the name has 64 bytes or more). */
int QUORSystemPatchFileGet(const char *szDir, char *rgszPathInfo, int cbPathInfo, int *pCount);

#ifdef __cplusplus
}
#endif

#endif
