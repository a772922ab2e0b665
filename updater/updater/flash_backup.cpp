// Backup of every partition of the FIS directory into the patch directory's "b@ckup", before
// the flash is changed, with the run record that names the backup holding the flash's last whole
// state; and, at the end of the run, which backup folders go.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash_internal.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr int kBackupProgressFirst = 30;
constexpr int kBackupProgressStep = 5;
constexpr uint32_t kBackupBlockSize = 16384;

// A backup holds the device's system: only its owner may read it, whatever the caller's mask.
constexpr mode_t kBackupDirMode = 0700;
constexpr mode_t kBackupFileMode = 0600;

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes an earlier backup folder and makes an empty one of the program's own: a name someone
// else made there between the removal and the creation fails the creation.
int MakeBackupDir(const std::string &dir)
{
    const std::string command = "/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir;
    syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    const bool existed = Exists(dir);
    if (UPDTExecuteArgs(command.c_str(), "/bin/rm", "-rf", "--", dir.c_str(), nullptr) != 0)
        return -1;
    if (existed)
        syslog(LOG_ERR, "%s(%d): the backup folder [%s] is removed", "UPDTBackupOldPartition", __LINE__, dir.c_str());
    if (mkdir(dir.c_str(), kBackupDirMode) != 0 || chmod(dir.c_str(), kBackupDirMode) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to make the backup folder [%s]: %m", "UPDTBackupOldPartition", __LINE__,
               dir.c_str());
        return -1;
    }
    return 0;
}

// A directory holds no more entries than this: a longer one is no backup of this flash.
constexpr size_t kMaxBackupEntries = 64;

// The size of the regular file at path, or -1.
off_t RegularFileSize(const std::string &path)
{
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    return fd.Get() >= 0 ? st.st_size : -1;
}

int RemoveTree(const std::string &dir)
{
    const std::string command = "/bin/rm -rf " + dir;
    syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    return UPDTExecuteArgs(command.c_str(), "/bin/rm", "-rf", "--", dir.c_str(), nullptr);
}

// Removes a backup folder, when there is one, and says so.
void RemoveBackupFolder(const std::string &dir)
{
    if (!Exists(dir))
        return;
    if (RemoveTree(dir) == 0)
        syslog(LOG_ERR, "%s:%d the backup folder [%s] is removed", VLIBC_MODULE, __LINE__, dir.c_str());
}

// The backup the run record names for the flash, "" when no change of it is recorded. The record
// names "b@ckup.earlier" only once the folder has that name: a cut between the move and the
// record leaves the record naming "b@ckup", which is then found aside.
std::string RecordedFlashBackup()
{
    const std::string recorded = UPDTRecordedBackup(UpdtHalf::Flash);
    if (recorded == FlashBackupDir() && !Exists(recorded) && Exists(FlashEarlierBackupDir()))
        return FlashEarlierBackupDir();
    return recorded;
}

// Set by FlashJudgeRecord: the run record named a change of the flash, but no whole backup of
// the program's own.
bool gRecordUnbelieved = false;

// Moves the backup an interrupted run left aside as earlier, its owner's only.
int SetAside(const std::string &dir, const std::string &earlier)
{
    if (rename(dir.c_str(), earlier.c_str()) != 0 || chmod(earlier.c_str(), kBackupDirMode) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to keep the earlier backup [%s] as [%s]: %m", "UPDTBackupOldPartition",
               __LINE__, dir.c_str(), earlier.c_str());
        return -1;
    }
    syslog(LOG_ERR, "%s(%d): the backup [%s] an interrupted run left is kept as [%s] until a run ends with success",
           "UPDTBackupOldPartition", __LINE__, dir.c_str(), earlier.c_str());
    return 0;
}

// A backup found at the start of the backup was left by a run that did not end with success, and
// may be the only whole copy of the old partitions: it is moved aside, unless an earlier whole one
// is kept already (the flash before the first interrupted run), which is never given up for a
// later one. A folder that is not whole is no copy of anything and goes.
int KeepEarlierBackup(const std::string &dir)
{
    const std::string earlier = FlashEarlierBackupDir();
    if (Exists(earlier) && !FlashBackupIsWhole(earlier)) {
        syslog(LOG_ERR, "%s(%d): the earlier backup [%s] is not whole: removed", "UPDTBackupOldPartition", __LINE__,
               earlier.c_str());
        if (RemoveTree(earlier) != 0)
            return -1;
    }
    if (!Exists(dir))
        return 0;
    if (Exists(earlier)) {
        syslog(LOG_ERR, "%s(%d): the earlier backup [%s] is kept; [%s] is made anew", "UPDTBackupOldPartition",
               __LINE__, earlier.c_str(), dir.c_str());
        return 0;
    }
    if (!FlashBackupIsWhole(dir)) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] an earlier run left is not whole: made anew",
               "UPDTBackupOldPartition", __LINE__, dir.c_str());
        return 0;
    }
    return SetAside(dir, earlier);
}

// The backup the run record names holds the flash's last whole state while an interrupted change
// is recorded: it is never replaced. "b@ckup" moves aside as "b@ckup.earlier" (an earlier folder
// the record does not name is older than it, and goes), and the record follows it, so that this
// run's own backup of the flash as it now is takes "b@ckup". recorded is one FlashJudgeRecord
// believed: "b@ckup" or "b@ckup.earlier", whole.
int KeepRecordedBackup(const std::string &dir, const std::string &recorded)
{
    const std::string earlier = FlashEarlierBackupDir();
    if (recorded == earlier) {
        syslog(LOG_ERR, "%s(%d): the earlier backup [%s] is kept; [%s] is made anew", "UPDTBackupOldPartition",
               __LINE__, earlier.c_str(), dir.c_str());
        // A record a cut left naming the folder's old place must name it before "b@ckup" is
        // made again.
        return UPDTRecordedBackup(UpdtHalf::Flash) == earlier ? 0 : UPDTRecordChange(UpdtHalf::Flash, earlier);
    }
    if (Exists(earlier)) {
        if (!FlashBackupIsWhole(earlier))
            syslog(LOG_ERR, "%s(%d): the earlier backup [%s] is not whole: removed", "UPDTBackupOldPartition",
                   __LINE__, earlier.c_str());
        else
            syslog(LOG_ERR, "%s(%d): the earlier backup [%s] is older than the recorded backup [%s]: removed",
                   "UPDTBackupOldPartition", __LINE__, earlier.c_str(), dir.c_str());
        if (RemoveTree(earlier) != 0)
            return -1;
    }
    if (SetAside(dir, earlier) != 0)
        return -1;
    return UPDTRecordChange(UpdtHalf::Flash, earlier);
}

// A re-run in the boot of a run that was killed finds the kernel's windows where that run left
// them: each goes back to where the FIS directory says its partition lies before it is copied.
int SetWindowsFromDirectory(const FIS_ENTRY *pEntries, int count)
{
    for (int i = 0; i < count; ++i) {
        char szName[FIS_NAME_SIZE + 1];
        QUORMTDFISName(pEntries[i].name, szName);
        const char *szDevice = SzUPDTGetDeviceByName(szName);
        if (szDevice == nullptr)
            continue;
        if (QUORMTDModifyPartitionSize(szDevice, pEntries[i].flash_base, pEntries[i].size) < 0) {
            syslog(LOG_ERR, "%s(%d): fail to set the window [%s] from the FIS directory", "UPDTBackupOldPartition",
                   __LINE__, szDevice);
            return -1;
        }
    }
    syslog(LOG_ERR, "%s(%d): the kernel's windows are set from the FIS directory", "UPDTBackupOldPartition",
           __LINE__);
    return 0;
}

// The copy is only a backup once it holds the whole partition, for its owner only, and has
// reached the disk.
int CheckBackupFile(const std::string &path, uint32_t cbPartition)
{
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    const bool whole = fd.Get() >= 0 && st.st_size == static_cast<off_t>(cbPartition);
    if (!whole || fchmod(fd.Get(), kBackupFileMode) != 0 || fsync(fd.Get()) != 0) {
        syslog(LOG_ERR, "%s(%d): backup [%s] does not hold the %u bytes of its partition", "UPDTBackupOldPartition",
               __LINE__, path.c_str(), cbPartition);
        return -1;
    }
    return 0;
}

int SyncDirectory(const std::string &dir)
{
    UpdtFdScope fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || fsync(fd.Get()) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to sync [%s]", "UPDTBackupOldPartition", __LINE__, dir.c_str());
        return -1;
    }
    return 0;
}

int BackupPartition(const FIS_ENTRY &entry)
{
    char szName[FIS_NAME_SIZE + 1];
    QUORMTDFISName(entry.name, szName);
    const char *szDevice = SzUPDTGetDeviceByName(szName);
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTBackupOldPartition", __LINE__);
        return -1;
    }
    const std::string path = FlashBackupPath(szName);
    const std::string command = FlashDdCommandText(szDevice, path, kBackupBlockSize);
    syslog(LOG_ERR, "%s(%d): command=[%s]", "UPDTBackupOldPartition", __LINE__, command.c_str());
    if (FlashDdCopy(command.c_str(), szDevice, path, kBackupBlockSize) != 0)
        return -1;
    return CheckBackupFile(path, entry.size);
}

// Says that the backup folders stay for whoever recovers a flash the run could not put back whole.
void LogFoldersKept()
{
    syslog(LOG_ERR, "%s:%d the backup folder [%s/%s] is kept", VLIBC_MODULE, __LINE__, gszPatchDir, kFlashBackupDir);
    if (Exists(FlashEarlierBackupDir()))
        syslog(LOG_ERR, "%s:%d the backup folder [%s] is kept", VLIBC_MODULE, __LINE__,
               FlashEarlierBackupDir().c_str());
}

} // namespace

// A run cut while it made the backup left less than this.
bool FlashBackupIsWhole(const std::string &dir)
{
    std::vector<FIS_ENTRY> entries;
    if (!FlashReadBackupDirectory(dir, entries))
        return false;
    for (const FIS_ENTRY &entry : entries) {
        char szName[FIS_NAME_SIZE + 1];
        if (RegularFileSize(FlashBackupPath(dir, QUORMTDFISName(entry.name, szName))) !=
            static_cast<off_t>(entry.size))
            return false;
    }
    return true;
}

bool FlashReadBackupDirectory(const std::string &dir, std::vector<FIS_ENTRY> &entries)
{
    entries.clear();
    // The patch directory lies on the volume: only a folder of the program's own, not a link to
    // somewhere else, counts.
    struct stat folder;
    if (lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != geteuid())
        return false;
    return FlashReadDirectoryFile(FlashBackupPath(dir, kFisDirectoryName), entries);
}

bool FlashReadDirectoryFile(const std::string &path, std::vector<FIS_ENTRY> &entries)
{
    entries.clear();
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0)
        return false;
    FIS_ENTRY entry;
    while (entries.size() < kMaxBackupEntries &&
           VLIBCFileReadBounded(fd.Get(), &entry, sizeof(entry)) == sizeof(entry) &&
           static_cast<unsigned char>(entry.name[0]) != 0xFF) {
        char szName[FIS_NAME_SIZE + 1];
        QUORMTDFISName(entry.name, szName);
        if (szName[0] == '\0' || strchr(szName, '/') != nullptr)
            return false;
        entries.push_back(entry);
    }
    return !entries.empty() && entries.size() < kMaxBackupEntries;
}

std::string FlashRestoreDir()
{
    const std::string recorded = gRecordUnbelieved ? "" : RecordedFlashBackup();
    return recorded.empty() ? FlashBackupDir() : recorded;
}

// A record names what it can only when it names one of the program's own folders: anything else
// (a damaged or stale record, a folder another run or someone else changed) is never restored
// from. The run keeps whatever whole backup it has and leaves the flash as whole as it found it.
std::string FlashJudgeRecord()
{
    const std::string recorded = RecordedFlashBackup();
    gRecordUnbelieved = false;
    if (recorded.empty() ||
        ((recorded == FlashBackupDir() || recorded == FlashEarlierBackupDir()) && FlashBackupIsWhole(recorded)))
        return recorded;
    gRecordUnbelieved = true;
    syslog(LOG_ERR,
           "%s:%d the run record names [%s], which is no whole backup of the flash in this patch directory: it is "
           "never used for a put-back, and a failure puts back only what this run changed",
           VLIBC_MODULE, __LINE__, recorded.c_str());
    return "";
}

bool FlashRecordUnbelieved() { return gRecordUnbelieved; }

int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string dir = FlashBackupDir();
    // A backup the record names that is gone (a patch unpacked anew took it away) or not whole
    // holds no last whole state: the flash may be torn, and what this run backs up is none either.
    if (gRecordUnbelieved && UPDTRecordBackupLost(UpdtHalf::Flash, UPDTRecordedBackup(UpdtHalf::Flash)) != 0)
        return -1;
    // Whatever the record says, a change was recorded: the windows may be where a killed run
    // left them.
    if (UPDTChangeRecorded(UpdtHalf::Flash) && SetWindowsFromDirectory(pEntries, count) != 0)
        return -1;
    const std::string recorded = gRecordUnbelieved ? "" : RecordedFlashBackup();
    if ((recorded.empty() ? KeepEarlierBackup(dir) : KeepRecordedBackup(dir, recorded)) != 0 ||
        SyncDirectory(gszPatchDir) != 0 || MakeBackupDir(dir) != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (BackupPartition(pEntries[i]) != 0)
            return -1;
        UPDTSetProgress('P', kBackupProgressFirst + kBackupProgressStep * i);
    }
    return SyncDirectory(dir);
}

void UPDTEndFlashHalf(UpdtFlashOutcome outcome, bool backupMade)
{
    const std::string own = FlashBackupDir();
    const std::string recorded = RecordedFlashBackup();
    if (gRecordUnbelieved && outcome != UpdtFlashOutcome::Written) {
        // The flash may have been torn before this run, and nothing whole is known to put back: the
        // record stays, and the run's own backup of the flash as it found it is no last whole state.
        if (outcome == UpdtFlashOutcome::Torn)
            LogFoldersKept();
        else if (backupMade)
            RemoveBackupFolder(own);
        return;
    }
    switch (outcome) {
    case UpdtFlashOutcome::Written:
        // The change every backup guards is done.
        if (UPDTRecordDone(UpdtHalf::Flash) != 0)
            return;
        RemoveBackupFolder(own);
        RemoveBackupFolder(FlashEarlierBackupDir());
        return;
    case UpdtFlashOutcome::PutBack:
        if (UPDTRecordPutBack(UpdtHalf::Flash) != 0)
            return;
        break;
    case UpdtFlashOutcome::Untouched:
        // A run that changed nothing leaves a change it did not make recorded as it found it.
        if (!backupMade || (recorded == own && UPDTRecordDone(UpdtHalf::Flash) != 0))
            return;
        break;
    case UpdtFlashOutcome::Torn:
        LogFoldersKept();
        return;
    }
    // The run's own backup, unless the record still needs it.
    if (backupMade && UPDTRecordedBackup(UpdtHalf::Flash) != own)
        RemoveBackupFolder(own);
}
