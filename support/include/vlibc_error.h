/* Per-thread error state of the support library and its error codes. */
#ifndef VLIBC_ERROR_H
#define VLIBC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Codes are multiples of 0x100; callers print them as "0x%04X". */
typedef enum {
    VLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    VLIBC_ERR_FILE_NOT_FOUND = 0x0700,
    VLIBC_ERR_EXISTS_NOT_DIR = 0x0800,
    VLIBC_ERR_OPEN = 0x0900,
    VLIBC_ERR_READ = 0x0A00,
    VLIBC_ERR_WRITE = 0x0B00,
    VLIBC_ERR_BAD_PARAMETER = 0x0D00,
    VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    VLIBC_ERR_SEEK = 0x2600,
    VLIBC_ERR_STAT = 0x2700,
    VLIBC_ERR_RENAME = 0x2800,
    VLIBC_ERR_SYSTEM = 0x2A00,
    VLIBC_ERR_EMPTY_DIR = 0x3100,
    VLIBC_ERR_SAMPLE_POSITION = 0x3200,
    VLIBC_ERR_CHECKSUM_MISMATCH = 0x3800,
    VLIBC_ERR_MKDIR = 0x3C00,
    VLIBC_ERR_BAD_FORMAT = 0x4000,
    VLIBC_ERR_UNICODE = 0x8000,
    VLIBC_ERR_ACCESS = 0x8100,
    VLIBC_ERR_FORK = 0x9700,
    VLIBC_ERR_NOT_DIR = 0xA100,
    VLIBC_ERR_OUTPUT_TOO_LONG = 0xBF00,
    VLIBC_ERR_PCLOSE = 0xE300
} VLIBC_ERROR_CODE;

/* Records a failure in the calling thread's state; the last record wins. */
void VLIBCErrorSet(int code, const char *szFile, int line);
int VLIBCErrorGetCode(void);
const char *VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);

/* Appends text and a line end to the file at szPath, which is created when absent.
 * Returns 0, or -1 with the error state set. */
int VLIBCErrorLogSet(const char *szPath, const char *szText);

#ifdef __cplusplus
}
#endif

#endif
