// Shared state and operations of the update program's modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// Flash patch table: one entry per partition the flash update knows (or per boot image).
struct PATCHINFO {
    const char *part;    // partition name; a null part ends a table
    const char *file;    // image file in the patch directory
    uint32_t start;      // flash base address
    int32_t datalen;     // image bytes for the partition
    uint32_t size;       // partition size in bytes
    int32_t balance;     // spare erase blocks; negative: the partition must grow
    int32_t nresize;     // erase blocks gained (positive) or given away by the rebalancing
    int32_t fneedupdate; // 1: the image is to be written
    int32_t frequired;   // 1: the patch must contain the image
};

// A partition name and its MTD device; a pair of nulls ends a map.
struct MTD_DEVICE_MAP {
    const char *part;
    const char *device;
};

inline constexpr int kPatchInfoCapacity = 8;
inline constexpr int kMtdImageRows = 6;
inline constexpr const char *kFisDirectoryName = "FIS Directory";
inline constexpr const char *kBootloaderFile = "RedBoot.msys";
inline constexpr const char *kFlashBackupDir = "b@ckup";

extern const PATCHINFO gMtdImageTable[kMtdImageRows];
extern const MTD_DEVICE_MAP gMtdDeviceMap[kMtdImageRows + 1];
extern MTD_DEVICE_MAP gDeviceMap[kPatchInfoCapacity + 1]; // the run's copy; empty until installed
extern PATCHINFO gPatchInfo[kPatchInfoCapacity + 1];       // ends with a null part
extern int gPatchInfoCount;
extern uint32_t gEraseBlockSize;
extern char gszDevMtdPartition[32]; // device of the FIS directory

// Flash progress: weighted work (erase 5 per byte of partition, write and verify 1 per byte).
extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gProgressErased;

#include <memory>

#include "quor_mtd.h"

// Installs the six-partition image table into gPatchInfo, the device map and "/dev/mtd5".
void UPDTInstallMtdTables(void);
const char *SzUPDTGetDeviceByName(const char *szPart);
int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int count);
int UPDTIsFixedPartition(const char *szPart);
int UPDTGetFileCksum(const char *szPath, char *szCksum, char *szSize); // 16 bytes each
int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int count);
int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count);

// Writing, verifying, backup and rollback of the flash partitions in gPatchInfo.
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk);
int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk);
void UPDTReportFlashProgress(void);
int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int count);
int UPDTDoPatch(const FIS_ENTRY *pEntries, int count);
int UPDTRollBack(const FIS_ENTRY *pEntries, int count);

// The FIS directory the run's flash step read, kept to the end of the run for the rollback.
struct UpdtFisDirectory {
    std::unique_ptr<FIS_ENTRY[]> pEntries;
    int count = 0;
};
// The run's flash step (tables, flash buffer, bootloader script, MTD work): a result code;
// stage follows the progress records it writes; rollBack is set when the flash may have changed.
int UPDTFlashStep(UpdtFisDirectory &fis, char &stage, bool &rollBack);

// Runs szPath with up to four arguments (a null one ends them) by argument vector, so that no
// name reaches a shell; szCommandText is how the command is shown in the log. 0 when it ran
// and exited with 0, else -1 with the failure logged.
int UPDTExecuteArgs(const char *szCommandText, const char *szPath, const char *szArg1, const char *szArg2,
                    const char *szArg3, const char *szArg4);

// Status files.
int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry);
int UPDTSetProgress(char stage, int value);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTAppendLog(const char *szText);

// Hand-over: removes what it left on the volume (the archive, the packages and the two
// archives), each only when it is there; failures are logged.
void UPDTRemoveUpgradeFiles(void);
