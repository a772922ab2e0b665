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

// Hooks run right before (-k pre) and right after (-k post) an update, each in a child of its own.
typedef int (*UPDT_HOOK_ACTION)(void);
struct UPDT_HOOK {
    int version;             // 0: every system; else only while the installed build is at most this
    UPDT_HOOK_ACTION action; // null ends a table
    int type;                // HOOK_TYPE_HARD: a failing pre-hook stops the walk
};
inline constexpr int HOOK_TYPE_HARD = 2;
extern const UPDT_HOOK gPreHookTable[];
extern const UPDT_HOOK gPostHookTable[];
// Walks the pre-hook table (pre 1) or the post-hook table: 0, or the failed hard pre-hook's status.
int UPDTRunHooks(int pre);
// The same walk over a table given by the caller.
int UPDTRunHookTable(const UPDT_HOOK *pTable, int pre);
int UPDTExecuteHook(const UPDT_HOOK *pHook, unsigned int build);
int UPDTExecuteHookAction(UPDT_HOOK_ACTION action);
int UPDTPreHookAction(void);
int UPDTPostHookAction(void);

// Standing in for "/sbin/reboot", so that a reboot becomes a power-off and a power-on soon after.
int UPDTSwapReboot(void);
int UPDTRestoreReboot(void);
int UPDTRunAsReboot(const char *szName);
int UPDTScheduleNextPowerOn(void);
// The power-on minutesAhead minutes after the given time, one more from 30 seconds on.
void UPDTNextPowerOnTime(int hours, int minutes, int seconds, int minutesAhead, int *pHour, int *pMinute);
