// Shared state and operations of the update program's modules.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quor_mtd.h"
#include "vlibc_proc.h"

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
// The status files are the program's own: whatever else holds one's name in the shared "/tmp" (a
// link of either kind, a FIFO or device, a directory, another user's file, one others may write)
// is replaced, with a log line, by a new file the program makes exclusively, so that nothing it
// writes lands in what someone planted or can rewrite. Returns a descriptor of the program's own
// file at szPath, open for reading and writing, or -1.
int UPDTClaimStatusFile(const char *szPath);
// A status file of the program's own: a regular file of its user with no other name, which no one
// else may write. In the sticky "/tmp" no one else can take such a name from it, so a later open
// by name finds the same file.
bool UPDTIsOwnStatusFile(const struct stat &st);
// Makes the message file's name the program's own for the whole run: whatever stands there that is
// not its own file is taken away (with a log line) and an empty file of its own stands there
// instead, so that after the run the name holds the program's message or nothing.
void UPDTClaimMessageFile(void);
int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry);
int UPDTSetProgress(char stage, int value);
// The run's last record (its end, or its failure code): written as UPDTSetProgress writes, or, when
// that cannot be done (another process holds the file locked), in a new file that takes the name.
int UPDTSetLastProgress(char stage, int value);
int UPDTSetMessage(const char *szKey, const char *szValue);
void UPDTAppendLog(const char *szText);

// Hand-over: notes in its record, synced, that it is about to move szSourcePath, the file or
// folder szPatchName of the patch directory, to szVolumePath, so that the next run from the same
// patch directory can move it back after a kill.
void UPDTNoteHandingOver(const char *szPatchName, const char *szSourcePath, const char *szVolumePath);
// Notes, as the move ends, what now stands at szVolumePath, so that a run that stops or fails
// afterwards moves it back.
void UPDTNoteHandedOver(const char *szPatchName, const char *szVolumePath);
// Moves what the hand-over noted back into the patch directory (logged), each only while the
// volume holds what was moved there; what cannot go back stays on the volume, logged, and in the
// record. The record goes with the last file put back.
void UPDTPutBackHandedOver(void);
// What a killed run's hand-over moved out of this run's patch directory goes back into it, as its
// record says; a record of another patch directory is left alone.
void UPDTPutBackAfterKilledRun(void);
// The hand-over is done: what it moved belongs to the volume now, and its record goes.
void UPDTEndHandOver(void);
// One move of the hand-over: the patch's name, the path on the volume and the object moved
// (device, inode, type, owner; and, when the run saw the move end, the change time the move gave
// it), so that a put-back takes back that and nothing that took its place.
struct UpdtHandedOver {
    std::string patchName;
    std::string volumePath;
    struct stat moved;
    bool fromRecord = false;   // known only from a killed run's record: no change time
    bool keptOnVolume = false; // its put-back failed: the volume holds the only copy
};
// fsync of the directory szDir: true when its entries are on disk.
bool UPDTSyncDirectory(const char *szDir);
// The hand-over's record, kHandOverRecordFile in UPDTRecordDir(): Append adds a move, synced (the
// first of a run replaces an earlier record); Store makes it hold exactly handedOver (none: no
// record); Read gives its moves, fromRecord, when all are of this run's patch directory, else false.
void UPDTHandOverRecordAppend(const UpdtHandedOver &moved);
void UPDTHandOverRecordStore(const std::vector<UpdtHandedOver> &handedOver);
bool UPDTHandOverRecordRead(std::vector<UpdtHandedOver> &handedOver);
// Puts back what the hand-over moved, then removes what else it left on the volume (the
// archive, the packages and the two archives), each only when it is there; failures are logged.
void UPDTRemoveUpgradeFiles(void);

// Shell commands and the system disk's root partition.
inline constexpr const char *kRootMountPoint = "/tmpRoot";
int UPDTExecute(const char *szCommand);
// UPDTExecute's failure line, also for a command that the program runs another way (by argument
// vector, or in a child of its own), so that the log reads the same whichever way it ran.
void UPDTLogExecuteFailure(const char *szCommand, int ret);
// The exit status of a command line run by the shell: 255 when the shell did not run or the
// command was ended by a signal, so that no failure reads as success.
int UPDTShellStatus(const char *szCommand);
int UPDTUmount(const char *szMountPoint);
int UPDTMountRootPartition(const char *szDevice);
// Unmounts a mount point with unmount (UPDTUmount unless another is given) when it leaves scope,
// so that no return forgets it.
class UpdtUnmountScope {
public:
    explicit UpdtUnmountScope(const char *szMountPoint, bool active = true,
                              int (*unmount)(const char *) = UPDTUmount)
        : szMountPoint_(szMountPoint), active_(active), unmount_(unmount) {}
    ~UpdtUnmountScope()
    {
        if (active_)
            unmount_(szMountPoint_);
    }
    UpdtUnmountScope(const UpdtUnmountScope &) = delete;
    UpdtUnmountScope &operator=(const UpdtUnmountScope &) = delete;

private:
    const char *szMountPoint_;
    bool active_;
    int (*unmount_)(const char *);
};

// Closes a stream when it leaves scope.
struct UpdtStreamCloser {
    void operator()(FILE *p) const noexcept { fclose(p); }
};
using UpdtStreamPtr = std::unique_ptr<FILE, UpdtStreamCloser>;

// Closes a descriptor when it leaves scope.
class UpdtFdScope {
public:
    explicit UpdtFdScope(int fd) : fd_(fd) {}
    ~UpdtFdScope()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    UpdtFdScope(const UpdtFdScope &) = delete;
    UpdtFdScope &operator=(const UpdtFdScope &) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Version of an installed system, from "<root>/etc.defaults/VERSION" and the capability file.
struct SYS_VERSION_INFO {
    int32_t majorversion;
    int32_t minorversion;
    int32_t version; // majorversion * 100 + minorversion % 100
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

// Version and extracted sizes (KB) of an update patch, from its "VERSION".
struct PATCH_VERSION_INFO {
    char unique[129];
    char productversion[33];
    int32_t majorversion;
    int32_t minorversion;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t version;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t quorhdpackimgextractsize;
};

// 0 for a valid record; -1 with the result code in *pCode (6/8 system, 7/9 patch).
int UPDTGetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pCode);
int UPDTGetPatchVersionInfo(const char *szPatchDir, PATCH_VERSION_INFO *pInfo, int *pCode);
// A patch's "VERSION": a regular, non-empty file its owner may read (links followed).
bool UPDTIsVersionFileUsable(const char *szPath);
// Logs what keeps szPath from being such a file (missing, empty, no regular file, unreadable).
void UPDTLogVersionFileFault(const char *szPath);

// Analysis of a patch against the installed system; a result code.
int UPDTAnalyze(int networkInstall, PATCH_VERSION_INFO *pPatch);
int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int networkInstall,
                     int onDisk, int *pCode);
int UPDTCheckSysPartitionSize(int64_t extractSizeKB);
int UPDTCheckSysPartitionResizable(uint64_t partition1Sectors);
int UPDTCompareVersionString(const char *szA, const char *szB);
// Whether system and patch share their "unique" (128 characters, case ignored); logs a difference.
bool UPDTSameUnique(const char *szSystem, const char *szPatch);
// Disk-check mode (-d): the patch in gszVolume against the system on the device's disk.
int UPDTCheckDiskVersion(void);
// Writes a sentence for the user under "extramsg" of the message file.
void UPDTSetExtraMessage(const char *szText);
// Whether this process has written a sentence for the user.
bool UPDTExtraMessageWritten(void);
// After a refusal or failure that leaves the flash or the boot images torn or changed: the
// message says what is left so (szLeft, a sentence without its full stop), not to reboot, and
// the next step (szNextStep, likewise, in lower case). The one form of every such message.
void UPDTSetUnfinishedMessage(const char *szLeft, const char *szNextStep);
// After a failed run that wrote no message: while a change of the flash or the boot images stays
// recorded (an update that did not finish, this one or an earlier one), the message says so.
void UPDTSetMessageForUnfinishedChange(void);
// The sentence after a refused request of the flash driver's buffer, and after a stop signal
// while the flash is whole.
inline constexpr const char *kUpdtRebootMessage = "Please reboot the system and upgrade immediately.";
// The sentence after a stop signal while the run record says the flash or the boot images are
// being changed (torn, or not yet put back): a reboot then would start from a torn device.
inline constexpr const char *kUpdtInterruptedMessage =
    "The update was interrupted. Please run it again before you reboot the system.";
// The sentence after a refusal over a flash that cannot be read or holds partitions over each
// other, which no whole backup the run record names could put back.
inline constexpr const char *kUpdtFlashNotRepairedMessage =
    "The flash cannot be read, and the update cannot put it back from a whole backup. Keep the system running "
    "and restore the flash by hand from the backup folder b@ckup of the update before it is started again.";
// The same where the patch directory holds no backup folder (a group update keeps none, and a
// patch unpacked anew takes it away) and no copy of the FIS directory the record names can be
// believed.
inline constexpr const char *kUpdtFlashNoCopyMessage =
    "The flash cannot be read, and the update kept no whole copy to put it back from. Keep the system running "
    "and restore the flash by hand (from a copy of it you made, or from the bootloader's console) before it is "
    "started again.";
// The sentence after a refusal over a flash whose directory the kernel did not find when the
// system started, once the whole backup the run record names is put back through the whole chip.
inline constexpr const char *kUpdtFlashRestartMessage =
    "The flash was put back as it was before the interrupted update, but the system cannot use it until it "
    "starts again. Please reboot the system, then run the update again.";
// Gives the user the sentence that fits a stopped run (a stop signal, a refused flash buffer):
// to reboot only when no change of the flash or the boot images is recorded as under way.
void UPDTSetStopMessage(void);

// Termination signals (SIGTERM, SIGINT, SIGHUP) during the full run: the handler only notes
// the signal, and the run ends at its next stop point with kUpdtStopCode, as a failed run
// (rollback, failure line, progress record). Its code is the one whose sentence for the user,
// to reboot and update again, is what an interrupted run calls for.
inline constexpr int kUpdtStopCode = UPDT_ERR_FLASH_BUFFER;
void UPDTCatchStopSignals(void);
// The signal noted, 0 for none.
int UPDTStopSignal(void);
// UPDT_OK, or kUpdtStopCode once a signal was noted (logged, with the message for the user, once).
int UPDTStopPoint(void);
// The run's code at the end of a step that returned code: once a signal was noted, the stop's
// (UPDTStopPoint), whatever the step returned. A stop to every process of the run may reach a
// program the step started before the step sees it: the step then fails with its own code,
// and a stopped service would read as a damaged patch. Only a failure of a change that held the
// signal (see UpdtChangeScope) keeps its code: the signal came during it and did not cause it.
int UPDTAfterStep(int code);
// Notes the stop signal that ended a child (status as waitpid gives it), when the run may not
// have seen it itself; a child's other ends are no stop.
void UPDTNoteChildStop(int status);
// Holds the stop signals while the boot partition or the flash changes: they stay pending
// until the scope ends, when the handler notes them.
class UpdtChangeScope {
public:
    UpdtChangeScope();
    ~UpdtChangeScope();
    UpdtChangeScope(const UpdtChangeScope &) = delete;
    UpdtChangeScope &operator=(const UpdtChangeScope &) = delete;

private:
    sigset_t saved_;
};

// The full update run. Each step returns the run's result code (0 to go on).
struct UPDT_RUN_OPTIONS {
    int smallUpdate;    // -r
    int decompress;     // -x
    int finalLetterS;   // -s: the final record carries 'S' instead of 'R'
    int migration;      // -i
    int bootPartitions; // the device has dedicated boot partitions
};
// szProgram: the program's first argument, which names the patch directory.
int UPDTRunUpdate(const char *szProgram, const UPDT_RUN_OPTIONS *pOptions);
// Before any change: the patch directory and, where the run writes there, the volume can be
// written. UPDT_OK, or 15 with a log line and the message naming the volume and the reason.
int UPDTCheckPlacesWritable(const UPDT_RUN_OPTIONS &options);
// Whether err says that a file system has no room left: no space, no inode, or no quota.
bool UPDTIsNoRoom(int err);
// The temporary szTemporary in "/tmp" cannot be written for want of room (err), so szWhat cannot
// be done: logged as the machine's fault, never the patch's, with the message; returns 16.
int UPDTRefuseForNoRoomInTmp(const char *szTemporary, int err, const char *szWhat);

// Checksum lines: the lines of a checksum list whose third field, the file name, equals a given
// name (case ignored), gathered into a list of their own.
// Claims szPath, a name in "/tmp", anew for them (VLIBCFileReplaceRegular): whatever stood there
// is replaced by the program's own new file. A descriptor open for reading and writing, through
// which UPDTCksumLinesInstall reads them back, or -1 with errno.
int UPDTCksumLinesCreate(const char *szPath);
// Appends to fd, in the list's order, every line of the list szListPath that names one of the
// nameCount names; each line taken ends with a newline. The number of lines appended (0 when no
// line names any of them), or -1 with errno when the list cannot be read or fd not written.
int UPDTCksumLinesAppend(int fd, const char *szListPath, const char *const *rgszNames, int nameCount);
// Writes one line of the caller's own to fd, with its newline: 0, or -1 with errno.
int UPDTCksumLinesWrite(int fd, const char *szLine);
// Copies the first length bytes of fromFd (read from its start, whatever its offset; fewer when
// it ends sooner) to toFd, going on after a signal or a short write: false, with errno, when a
// read or a write fails.
bool UPDTCopyData(int fromFd, int toFd, off_t length);
// Writes everything gathered in fd (read from its start, never by its name) into szTarget,
// created or emptied first; a link, FIFO or device at szTarget is refused, never written
// through. 0, or -1 with errno.
int UPDTCksumLinesInstall(int fd, const char *szTarget);

// Before the first change: a system archive that the hand-over would refuse (present, but no
// regular file of the patch) ends the run with 26 while the flash is still as it was.
int UPDTCheckArchive(void);
// Post-action of the run (not in a group update): System-Migration copy, then the system
// archive, the package folder and two archives handed over to gszVolume. 0; 26 when the
// archive could not be handed over; 61 when the copy failed on a dual-head device.
int UPDTPostAction(const PATCH_VERSION_INFO *pPatch, const UPDT_RUN_OPTIONS *pOptions);
// The patch's own files with their checksum lines into "/.quor/patch" of the root partition,
// which is unmounted again on every way out: 0 or -1.
int UPDTSystemMigrationCopy(void);

// One entry of a patch table, for the flash partitions and the boot images alike; an entry
// whose part is null ends a table.
struct PATCHINFO {
    const char *part;    // partition or boot-partition name
    const char *file;    // image file in the patch directory
    uint32_t start;      // flash base address
    int32_t datalen;     // image bytes (boot images: allocated size)
    uint32_t size;       // partition size
    int32_t balance;     // spare erase blocks
    int32_t nresize;     // erase blocks gained or given away
    int32_t fneedupdate; // 1: the image is to be written or installed
    int32_t frequired;   // 1: the patch must hold the image
};

// Boot images on the eMMC boot partition mounted at "/tmp/bootmnt" (or a dedicated boot
// partition), with their backup in the volume's "quorb@ckup".
inline constexpr int kBootImageCount = 3;
extern const PATCHINFO gBootImageTable[kBootImageCount];
inline constexpr const char *kBootMountPoint = "/tmp/bootmnt";

// Fills fneedupdate and datalen from the patch directory (the current directory): 0 or -1.
int QUORBootInitPatch(PATCHINFO *pInfo, int count);
// Copies the installed images to be replaced into the backup folder: 0 or -1.
int QUORBootBackupPatch(PATCHINFO *pInfo, int count);
// Before the boot images change: their backup (QUORBootBackupPatch), or for a group update, which
// keeps none, the record that their change is under way: 0 or -1.
int UPDTBootBackupOrRecord(PATCHINFO *pInfo, int count);
// Installs the patch's images and their checksum lines: 0, -1, or the result code 6-9 of an
// unreadable version record.
int QUORBootInstallPatch(PATCHINFO *pInfo, int count, int smallUpdate);
// 0 when szDir matches its "checksum.quor", else -1.
int QUORBootVerifyPatch(const char *szDir);
// Puts the backed-up images back (removes those without a backup): 0, or -1 when any failed.
int QUORBootRestorePatch(PATCHINFO *pInfo, int count);

// The MTD flash update: its tables, lookups, writing, backup and rollback.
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
// Beside it: the whole backup an interrupted run left, kept until a run writes the flash and
// ends with success.
inline constexpr const char *kFlashEarlierBackupDir = "b@ckup.earlier";

// The run's record: what a run is about to change and which backup, if any, holds the device's
// last whole state, one line "HALF BACKUP" per half being changed ("flash" or "boot", then the
// backup folder's path, or "-" when no backup holds a whole state: a group update's change, or one
// whose backup is gone). Both halves' files lie in UPDTRecordDir(), where every mode finds them
// whatever -g, -v or -r make the volume, and where a patch unpacked anew cannot take them away:
// "update.record" for the flash, "quorb@ckup.record" for the boot images. Written and synced
// before the change, and cleared only when that half is done (written and verified, or put back
// and verified from a whole backup), so that a later run knows, without guessing from what files
// hold, that a change was interrupted and which backup it must keep and restore from. Only a
// regular file of the program's own user with a single link that no one else may write counts;
// anything else there is no record.
inline constexpr const char *kRunRecordFile = "update.record";
inline constexpr const char *kBootRunRecordFile = "quorb@ckup.record";
inline constexpr const char *kHandOverRecordFile = "handover.record";
// Beside the records: the copy of the FIS directory as it was before a run's first change of it,
// which puts the directory back when a cut left it torn or overlapping and no whole backup of the
// flash is there. The flash's record names it in a line "directory PATH SIZE CRC32".
inline constexpr const char *kDirectoryCopyFile = "update.fis";
// Every file the records' place holds; they move together between the two places.
inline constexpr const char *kRecordFileNames[] = {kRunRecordFile, kBootRunRecordFile, kHandOverRecordFile,
                                                   kDirectoryCopyFile};
// The default volume: the records' place, whatever the options make gszVolume.
extern char gszRecordVolume[32];
// The records' place on the root file system, while the default volume cannot be written
// (read-only, or missing); it outlives a reboot as the volume does.
extern char gszRecordRootDir[64];
// Where the run records live for this run, decided once (the records moved first between the two
// places when the volume's state changed, with a log line): the default volume when it can be
// written, else gszRecordRootDir. Every file kept beside the records takes its path from here.
std::string UPDTRecordDir(void);
// Writes path anew: a temporary beside it (mode 0600) that fill fills through its descriptor,
// synced, then renamed over the name, and the directory synced. 0, or -1 with errno.
int UPDTRecordFileStore(const std::string &path, const std::function<bool(int fd)> &fill);
// Reads into text the file at path when it is of the program's own (a regular file of its user
// with a single link that no one else may write: others may plant one where the program keeps a
// file) and of at most cbMax bytes, through the descriptor that was checked. szKind, when given,
// names the file in the log line of a file that cannot be read or is not the program's own.
bool UPDTReadOwnFile(const std::string &path, size_t cbMax, const char *szKind, std::string &text);
// The sentence when a record cannot be written before a change: the record's path, the reason.
inline constexpr const char *kUpdtRecordUnwritableFormat =
    "The run record [%s] cannot be written (%s): the update stopped before the change it was to record. Repair "
    "the file system that holds it, then run the update again.";
enum class UpdtHalf { Flash, Boot };
// The backup folder the record names for half: empty when no change of that half is recorded,
// or one without a backup.
std::string UPDTRecordedBackup(UpdtHalf half);
// Whether a change of half is recorded, with a backup or without one.
bool UPDTChangeRecorded(UpdtHalf half);
// Whether a change of half is recorded that no backup holds a whole state of: half may be torn.
bool UPDTHalfMayBeTorn(UpdtHalf half);
// Whether szName is one of the record files or a temporary a killed run left of one.
bool UPDTIsRecordFileName(const char *szName);
// Records, synced, that half is about to change and that backup holds its last whole state
// (replacing an earlier line of that half): 0, or -1 with a log line.
int UPDTRecordChange(UpdtHalf half, const std::string &backup);
// Records, synced, that half is about to change without a backup of the run's own (a group
// update), unless a change of it is recorded already, whose line still says what holds its last
// whole state: 0, or -1 with a log line.
int UPDTRecordUnbackedChange(UpdtHalf half);
// The backup the record names for half is gone (a patch unpacked anew took it) or not the
// program's own whole backup, as the log line says: the line says from now on that no backup
// holds a whole state. 0, or -1 with a log line.
int UPDTRecordBackupLost(UpdtHalf half, const std::string &backup);
// How the log names a recorded backup that is not believed: "is gone" when nothing stands at its
// path, else "is not the program's own whole backup", and the one that is ("[own]") when given.
std::string UPDTUnbelievedBackupWords(const std::string &backup, const std::string &own = "");
// Clears half's line, synced (the file goes with its last line), and for the flash the line that
// names the copy of its FIS directory and that copy: 0, or -1 with a log line.
int UPDTRecordDone(UpdtHalf half);
// Where the copy of the FIS directory lies: kDirectoryCopyFile beside the run records.
std::string UPDTDirectoryCopyPath();
// Makes bytes the copy (a new file of mode 0600 made exclusively beside its name, synced, renamed
// over whatever stood there) and records line after the "directory" key of the flash's record,
// with a line "partition NAME" for each of partitions, the partitions the run is about to write,
// beside those an interrupted run named: 0, or -1 with a log line.
int UPDTKeepDirectoryCopy(const std::string &bytes, const std::string &line, const std::vector<std::string> &partitions);
// What the flash record's "directory" line says after its key: "" for no line.
std::string UPDTRecordedDirectoryCopy();
// The partitions the flash record's "partition" lines name: what interrupted runs were about to
// write since the change was recorded.
std::vector<std::string> UPDTRecordedPartitions();
// Half is back as the run's backup holds it: its line is cleared, unless it says that no backup
// holds a whole state (what was put back may be torn). 0, or -1 with a log line.
int UPDTRecordPutBack(UpdtHalf half);
// Removes each entry of dir for whose name isLeftover is true: what a run killed while it wrote
// there left, in a folder of the program's own. The log line says where each went: removed, or
// moved aside (what could not be emptied) into a folder that goes when the program ends.
void UPDTClearLeftovers(const std::string &dir, const std::function<bool(const std::string &)> &isLeftover);
// After a failed run: where a half may be torn, the message says that the update must be run
// to its end before a reboot, unless the run has given its own advice for the flash.
void UPDTSetMessageForTornHalf(void);
// Writes the sentence that tells the user what the flash's state calls for (a run again would
// refuse the same way), which no later sentence of the run replaces.
void UPDTSetFlashAdvice(const char *szText);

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

// Installs the six-partition image table into gPatchInfo, the device map and "/dev/mtd5".
void UPDTInstallMtdTables(void);
const char *SzUPDTGetDeviceByName(const char *szPart);
int GetIdxByName(const char *szName, const FIS_ENTRY *pEntries, int count);
int UPDTIsFixedPartition(const char *szPart);
int UPDTGetFileCksum(const char *szPath, char *szCksum, char *szSize); // 16 bytes each
int UPDTInitPatchInfo(const FIS_ENTRY *pEntries, int count);
int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count);

// Before the backup and the first change: the FIS directory as read must place every
// partition inside the flash and no two over each other (else 18), and so must the layout the
// patch table plans once rebalanced (else 19); a rebalancing that cannot be done, or an image
// that cannot be written, ends it as a failed write would (20). Each refusal logged with the
// partitions or images concerned. UPDT_OK, 18, 19 or 20.
int UPDTCheckFlashLayout(const FIS_ENTRY *pEntries, int count);
// Before the first change: every image the flash step will write (the MTD rows marked for
// writing and the eMMC's boot images, or with bootPartitions the boot images of the active table)
// that the patch's "checksum.quor" names must agree with each line naming it; else 20, logged
// with the image and what differs. A patch without a list passes. UPDT_OK or 20.
int UPDTCheckImagesWithList(bool bootPartitions);
// Before the first change, while the run record says an earlier change of the flash was
// interrupted: every partition this run will not write must still lie where, and hold what, the
// recorded backup says, or the run could end with success over a partition the interrupted run
// left torn; else 20, logged with the partition and the backup. UPDT_OK or 20.
int UPDTCheckUntouchedPartitions(const FIS_ENTRY *pEntries, int count);

// Writing, verifying, backup and rollback of the flash partitions in gPatchInfo.
// What UPDTDoPatch ends with: the partitions written; refused before any change, which leaves
// nothing to roll back; or failed after the flash may have changed, which calls for the rollback.
inline constexpr int kUpdtPatchDone = 0;
inline constexpr int kUpdtPatchFailed = -1;
inline constexpr int kUpdtPatchRefused = -2;
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk);
int UPDTVerifyFile(const char *szSrc, const char *szDst, int64_t expected, size_t cbChunk);
void UPDTReportFlashProgress(void);
int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int count);
int UPDTDoPatch(const FIS_ENTRY *pEntries, int count);
int UPDTRollBack(const FIS_ENTRY *pEntries, int count);

// Asks the flash driver for its buffer (take 1) or gives it back (take 0): 0, or 23 after a
// refusal, logged and the user told what to do (UPDTSetStopMessage); a kernel without the call
// refuses nothing.
int UPDTFlashBuffer(int take);
// The FIS directory the run's flash step read, kept to the end of the run for the rollback.
// What a run put back before it went on from a FIS directory it could not go on from.
enum class UpdtRepair { None, WholeBackup, DirectoryCopy };
struct UpdtFisDirectory {
    std::unique_ptr<FIS_ENTRY[]> pEntries;
    int count = 0;
    bool backupMade = false; // the run made "b@ckup" itself
    bool changed = false;    // the run has written to the flash (a partition, or a part of one)
    UpdtRepair repaired = UpdtRepair::None;
};
// How the run leaves the flash: as it found it; written and verified, with the run ending in
// success; put back and verified; or neither written nor put back whole.
enum class UpdtFlashOutcome { Untouched, Written, PutBack, Torn };
// The end of the run's flash half: clears the run record when the flash is whole by this run,
// and removes, with a log line each, the backup folders the outcome no longer needs: the run's
// own unless it is the copy to restore from, and the earlier one only after the flash was written.
void UPDTEndFlashHalf(UpdtFlashOutcome outcome, bool backupMade);
// The run's flash step (tables, flash buffer, bootloader script, MTD work): a result code;
// stage follows the progress records it writes; rollBack is set when the flash may have changed.
int UPDTFlashStep(const UPDT_RUN_OPTIONS &options, UpdtFisDirectory &fis, char &stage, bool &rollBack);
// Device with dedicated boot partitions: the boot-image rows as the run's table gPatchInfo.
void UPDTInstallBootPartitionTable(void);
// The boot images of gPatchInfo installed on the boot partition under the boot-device lock and
// verified: a result code; rollBack is set when every verification failed (images restored).
int UPDTBootPartitionPass(int smallUpdate, bool &rollBack);
// Puts the images of gPatchInfo that the pass replaced back on the boot partition, under the
// lock: 0 or -1. A group update keeps no backup and restores nothing.
int UPDTBootPartitionRestore(void);

// The eight-partition layout, whose table the flash driver behind "/dev/mtd0" keeps: the
// partition at position n is "/dev/mtd<n>", its size whole blocks of 16384 bytes, 967 in all.
// The operations pair gPatchInfo's entries with FIS entries by position, not by name.
inline constexpr int kMsysPartitions = 8;
inline constexpr uint32_t kMsysBlockSize = 16384;
inline constexpr uint32_t kMsysBlocks = 967;
// Fills eight FIS entries from the driver's table (names from gPatchInfo's positions): 8, or -1.
int UPDTMSysGetPartitionInfo(FIS_ENTRY *pEntries);
// Fills gPatchInfo's entries from their images or their partitions; sets gEraseBlockSize to 16384.
int UPDTMSysInitPatchInfo(const FIS_ENTRY *pEntries, int count);
// Formats the flash and lays out eight partitions of these block counts (count must be 8).
int UPDTMSysFormat(const uint32_t *pCounts, int count);
// Writes the marked partitions, re-partitioning first when an image does not fit; sets
// *pRepartitioned to 1 once the flash may have been re-partitioned.
int UPDTMSysDoPatch(const FIS_ENTRY *pEntries, int count, int *pRepartitioned);
// Restores every table entry's partition from "b@ckup" (pEntries holds one entry per table
// entry), with the old layout of pEntries (then eight entries) first when the flash was
// re-partitioned.
int UPDTMSysRollBack(const FIS_ENTRY *pEntries, int count, int repartitioned);

// Runs szPath with the given arguments by argument vector and waits: its exit status, or -1.
// The child stays in the current directory (the patch directory, where the patch's files are
// named), with its standard streams on "/dev/null", no lock files, a clean environment and a
// session of its own.
inline constexpr unsigned kUpdtRunInPlaceOptions = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_LOCKS |
                                                   VLIBC_FORK_CLEAR_ENV | VLIBC_FORK_SETSID | VLIBC_FORK_NICE_ZERO;
template <typename... Args> int UPDTRunInPlace(const char *szPath, Args... args)
{
    return VLIBCProcExecl(szPath, kUpdtRunInPlaceOptions, args..., static_cast<const char *>(nullptr));
}

// Runs szPath with up to four arguments (a null one ends them) by argument vector, so that no
// name reaches a shell; szCommandText is how the command is shown in the log. 0 when it ran
// and exited with 0, else -1 with the failure logged.
int UPDTExecuteArgs(const char *szCommandText, const char *szPath, const char *szArg1, const char *szArg2,
                    const char *szArg3, const char *szArg4);

// The eMMC pass of the flash step on gEmmcPatchInfo, with "/dev/sda4" mounted at kBootMountPoint
// for it: a result code (21 when the partition cannot be mounted there). Restore puts the
// backed-up images back, mounting the partition first: 0 or -1.
extern PATCHINFO gEmmcPatchInfo[kBootImageCount];
extern int gEmmcPatchInfoCount;
void UPDTInstallEmmcTable(void);
int UPDTEmmcPass(int smallUpdate);
int UPDTEmmcRestore(void);

// Recovery check (-a): verifies szRoot + "/.quor/patch"; 0 or -1.
int UPDTCheckRecoverPatch(const char *szRoot);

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

// Room for a patch's packages: more than twice their size free on an internal volume.
struct UPDT_PACKAGE_SPACE {
    uint64_t needKB; // twice the packages' size (all there is for a negative or overflowing size)
    int listed;      // the read-write "/volume" mounts
    int external;    // of those, the ones that are no internal volume, up to where the walk stopped
};
// 1 when an internal volume has room, or none is mounted; 0 when none has room; -1 when the
// mounts cannot be listed. Logged under the caller's module (szModule) and check (szLabel).
int UPDTFindPackageSpace(int64_t packageExtractSizeKB, UPDT_PACKAGE_SPACE *pSpace, const char *szModule,
                         const char *szLabel);

// Pre-check (-p): the verdict and its reason in "/tmp/customized_reason"; 0, or 62.
int UPDTPreCheck(void);
// After a failed run on an installed build "7135": takes "kro-upgrade" out of the "custom" item
// of every package service. Failures are only logged.
void UPDTRepairPackageServices(void);
