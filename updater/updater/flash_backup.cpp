// Backup of every partition of the FIS directory into the patch directory's "b@ckup", before
// the flash is changed.
#include <fcntl.h>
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
    if (MakeBackupDir(dir) != 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (BackupPartition(pEntries[i]) != 0)
            return -1;
        UPDTSetProgress('P', kBackupProgressFirst + kBackupProgressStep * i);
    }
    return SyncDirectory(dir);
}
