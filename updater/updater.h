// Shared state and operations of the update program's modules.
#pragma once

#include <stddef.h>

// Process-wide state of one invocation (single-threaded).
extern int gNetworkInstall;   // 1 when "/initrd" is absent
extern int gEmmcBoot;         // the device boots from its eMMC
extern int gGroupUpdate;      // -g
extern char gszVolume[32];    // -v, -r, -d; "/tmp" for -g on an eMMC device
extern char gszLang[8];       // -l
extern char gszUpdaterPath[1024]; // the program's first argument, for the pre-check
extern char gszPatchDir[256]; // set by the full run

// Fixed paths of the status files.
inline constexpr const char *kProgressPath = "/tmp/update.progress";
inline constexpr const char *kMessagePath = "/tmp/update.message";
inline constexpr const char *kUpdateLogPath = "/var/log/quorupdate.log";

// Progress value written after an option error.
inline constexpr int kOptionErrorProgress = -21;

// Result codes: the exit status of a run, negated in the progress record of a failed run.
enum UpdtResult {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_CHDIR_PATCH = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_NOT_NEWER = 10,
    UPDT_ERR_UNIQUE_MISMATCH = 12,
    UPDT_ERR_MAJOR_TOO_OLD = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_INSTALL_OR_SPACE = 16,
    UPDT_ERR_READ_FIS = 18,
    UPDT_ERR_INIT_TABLE = 19,
    UPDT_ERR_TOO_OLD_OR_WRITE = 20,
    UPDT_ERR_VERIFY_BOOT = 21,
    UPDT_ERR_FLASH_BUFFER = 23,
    UPDT_ERR_HANDOVER = 26,
    UPDT_ERR_MIGRATION_DUALHEAD = 61,
    UPDT_ERR_PRECHECK = 62,
    UPDT_ERR_OPTION = -1,
};

// Status files.
int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry);
int UPDTSetProgress(char stage, int value);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTAppendLog(const char *szText);

// Checksum lines: the lines of a checksum list whose third field, the file name, equals a given
// name (case ignored), gathered into a list of their own.
// Creates szPath anew for them: an earlier file is unlinked first, and anything that appears at
// the name meanwhile (a symbolic link above all) is refused, never followed. A descriptor open
// for writing, or -1 with errno.
int UPDTCksumLinesCreate(const char *szPath);
// Appends to fd, in the list's order, every line of the list szListPath that names one of the
// nameCount names; each line taken ends with a newline. The number of lines appended (0 when no
// line names any of them), or -1 with errno when the list cannot be read or fd not written.
int UPDTCksumLinesAppend(int fd, const char *szListPath, const char *const *rgszNames, int nameCount);
