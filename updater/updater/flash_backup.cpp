// Backup of every partition of the FIS directory into the patch directory's "b@ckup", before
// the flash is changed.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "flash_internal.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr int kBackupProgressFirst = 30;
constexpr int kBackupProgressStep = 5;
constexpr uint32_t kBackupBlockSize = 16384;

// Removes an earlier backup folder and makes an empty one.
int MakeBackupDir(const std::string &dir)
{
    const std::string command = "/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir;
    syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    if (UPDTExecuteArgs(command.c_str(), "/bin/rm", "-rf", "--", dir.c_str(), nullptr) != 0 ||
        UPDTExecuteArgs(command.c_str(), "/bin/mkdir", "-p", "--", dir.c_str(), nullptr) != 0)
        return -1;
    return 0;
}

// A directory holds no more entries than this: a longer one is no backup of this flash.
constexpr size_t kMaxBackupEntries = 64;

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The size of the regular file at path, or -1.
off_t RegularFileSize(const std::string &path)
{
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    return fd.Get() >= 0 ? st.st_size : -1;
}

// A backup folder is whole when the directory it holds names partitions, each of which has its
// file there at the full size the entry gives: a run cut while it made the backup left less.
bool BackupIsWhole(const std::string &dir)
{
    // The patch directory lies on the volume: only a folder of the program's own, not a link to
    // somewhere else, counts.
    struct stat folder;
    if (lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != geteuid())
        return false;
    const std::string directoryPath = dir + "/mtd_" + kFisDirectoryName;
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(directoryPath.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0)
        return false;
    size_t entries = 0;
    FIS_ENTRY entry;
    while (entries < kMaxBackupEntries && VLIBCFileReadBounded(fd.Get(), &entry, sizeof(entry)) == sizeof(entry) &&
           static_cast<unsigned char>(entry.name[0]) != 0xFF) {
        char szName[FIS_NAME_SIZE + 1];
        QUORMTDFISName(entry.name, szName);
        if (szName[0] == '\0' || strchr(szName, '/') != nullptr ||
            RegularFileSize(dir + "/mtd_" + szName) != static_cast<off_t>(entry.size))
            return false;
        ++entries;
    }
    return entries > 0 && entries < kMaxBackupEntries;
}

int RemoveTree(const std::string &dir)
{
    const std::string command = "/bin/rm -rf " + dir;
    syslog(LOG_ERR, "szCmd=[%s]", command.c_str());
    return UPDTExecuteArgs(command.c_str(), "/bin/rm", "-rf", "--", dir.c_str(), nullptr);
}

// A backup found at the start of the backup was left by a run that did not end with success, and
// may be the only whole copy of the old partitions: it is moved aside, unless an earlier whole one
// is kept already (the flash before the first interrupted run), which is never given up for a
// later one. A folder that is not whole is no copy of anything and goes.
int KeepEarlierBackup(const std::string &dir)
{
    const std::string earlier = FlashEarlierBackupDir();
    if (Exists(earlier) && !BackupIsWhole(earlier)) {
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
    if (!BackupIsWhole(dir)) {
        syslog(LOG_ERR, "%s(%d): the backup [%s] an earlier run left is not whole: made anew",
               "UPDTBackupOldPartition", __LINE__, dir.c_str());
        return 0;
    }
    if (rename(dir.c_str(), earlier.c_str()) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to keep the earlier backup [%s] as [%s]: %m", "UPDTBackupOldPartition",
               __LINE__, dir.c_str(), earlier.c_str());
        return -1;
    }
    syslog(LOG_ERR, "%s(%d): the backup [%s] an interrupted run left is kept as [%s] until a run ends with success",
           "UPDTBackupOldPartition", __LINE__, dir.c_str(), earlier.c_str());
    return 0;
}

// The copy is only a backup once it holds the whole partition and has reached the disk.
int CheckBackupFile(const std::string &path, uint32_t cbPartition)
{
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    const bool whole = fd.Get() >= 0 && st.st_size == static_cast<off_t>(cbPartition);
    if (!whole || fsync(fd.Get()) != 0) {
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

} // namespace

int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int count)
{
    if (pEntries == nullptr || count < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string dir = FlashBackupDir();
    if (KeepEarlierBackup(dir) != 0 || SyncDirectory(gszPatchDir) != 0 || MakeBackupDir(dir) != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (BackupPartition(pEntries[i]) != 0)
            return -1;
        UPDTSetProgress('P', kBackupProgressFirst + kBackupProgressStep * i);
    }
    return SyncDirectory(dir);
}
