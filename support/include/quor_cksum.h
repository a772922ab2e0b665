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
