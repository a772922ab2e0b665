// Takes what the hand-over left on the volume off it again, after a failed update. What it moved
// there out of the patch directory goes back into the patch directory instead: the patch keeps
// its only copy, and a later run from it hands everything over again.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater.h"
#include "vlibc.h"

namespace {

// How often a name that another process keeps taking in the patch directory is claimed back.
constexpr int kPutBackAttempts = 4;

// One move of the hand-over: the patch's name, the path on the volume and what stood there right
// after the move, so that the put-back takes back that and nothing that took its place (a file made
// anew may get the same inode, never the same change time).
struct HandedOver {
    std::string patchName;
    std::string volumePath;
    struct stat moved;
    bool keptOnVolume = false; // its put-back failed: the volume holds the only copy
};

std::vector<HandedOver> gHandedOver;

bool SameObject(const struct stat &moved, const struct stat &st)
{
    return st.st_dev == moved.st_dev && st.st_ino == moved.st_ino && (st.st_mode & S_IFMT) == (moved.st_mode & S_IFMT) &&
           st.st_ctim.tv_sec == moved.st_ctim.tv_sec && st.st_ctim.tv_nsec == moved.st_ctim.tv_nsec;
}

void SyncDirectory(const char *szDir)
{
    const UpdtFdScope dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || fsync(dir.Get()) != 0)
        syslog(LOG_ERR, "%s:%d fsync %s fail [%m]", VLIBC_MODULE, __LINE__, szDir);
}

// The patch's name was the hand-over's to give up, so it is taken back whatever stands there now
// (removed as planted, nothing followed); the rename never replaces anything itself, so nothing
// that slips in meanwhile is renamed over. A file system without such renames gets a plain one,
// only while the name stays free. A patch directory on another file system than the volume gets
// the file back as mv moved it out.
bool MoveBack(const char *szFrom, const char *szTo)
{
    for (int attempt = 0; attempt < kPutBackAttempts; ++attempt) {
        if (renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) {
            struct stat st;
            if (lstat(szTo, &st) != 0 && errno == ENOENT && rename(szFrom, szTo) == 0)
                return true;
        } else if (errno == EXDEV) {
            char szCommand[8300];
            snprintf(szCommand, sizeof(szCommand), "/bin/mv -fT %s %s", szFrom, szTo);
            return VLIBCFileRemovePlanted(szTo) == 0 &&
                   UPDTExecuteArgs(szCommand, "/bin/mv", "-fT", "--", szFrom, szTo) == 0;
        } else if (errno != EEXIST && errno != ENOTEMPTY) {
            return false;
        }
        if (VLIBCFileRemovePlanted(szTo) != 0)
            return false;
    }
    return false;
}

void PutBack(HandedOver &moved)
{
    const std::string patchPath = std::string(gszPatchDir) + "/" + moved.patchName;
    struct stat st;
    if (lstat(moved.volumePath.c_str(), &st) != 0 || !SameObject(moved.moved, st)) {
        syslog(LOG_ERR, "%s:%d %s is no longer what the hand-over moved there: %s cannot be put back", VLIBC_MODULE,
               __LINE__, moved.volumePath.c_str(), patchPath.c_str());
        return;
    }
    if (!MoveBack(moved.volumePath.c_str(), patchPath.c_str())) {
        moved.keptOnVolume = true;
        syslog(LOG_ERR, "%s:%d mv %s back to %s fail [%m]: it stays on the volume", VLIBC_MODULE, __LINE__,
               moved.volumePath.c_str(), patchPath.c_str());
        return;
    }
    SyncDirectory(gszPatchDir);
    syslog(LOG_ERR, "%s:%d Move %s back to %s", VLIBC_MODULE, __LINE__, moved.volumePath.c_str(), patchPath.c_str());
}

bool KeptOnVolume(const char *szPath)
{
    for (const HandedOver &moved : gHandedOver) {
        if (moved.keptOnVolume && moved.volumePath == szPath)
            return true;
    }
    return false;
}

// lstat rather than access: a dangling link left there is removed too, never followed.
bool VolumePath(char (&szPath)[4096], const char *szName)
{
    snprintf(szPath, sizeof(szPath), "%s/%s", gszVolume, szName);
    struct stat st;
    return lstat(szPath, &st) == 0 && !KeptOnVolume(szPath);
}

void UnlinkFromVolume(const char *szName)
{
    char szPath[4096];
    if (VolumePath(szPath, szName) && unlink(szPath) != 0)
        syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", VLIBC_MODULE, __LINE__, szPath);
}

void RemoveTreeFromVolume(const char *szName)
{
    char szPath[4096];
    if (!VolumePath(szPath, szName))
        return;
    // An argument vector: the volume's name never passes through a shell.
    if (VLIBCProcExeclQuiet("/bin/rm", "-rf", "--", szPath, nullptr) != 0)
        syslog(LOG_ERR, "%s:%d remove %s fail [%m]", VLIBC_MODULE, __LINE__, szPath);
}

} // namespace

void UPDTNoteHandedOver(const char *szPatchName, const char *szVolumePath)
{
    struct stat st;
    if (lstat(szVolumePath, &st) != 0) {
        syslog(LOG_ERR, "%s:%d %s is not there after its move [%m]", VLIBC_MODULE, __LINE__, szVolumePath);
        return;
    }
    gHandedOver.push_back({szPatchName, szVolumePath, st});
}

void UPDTPutBackHandedOver(void)
{
    for (HandedOver &moved : gHandedOver) {
        if (!moved.keptOnVolume)
            PutBack(moved);
    }
    std::erase_if(gHandedOver, [](const HandedOver &moved) { return !moved.keptOnVolume; });
}

void UPDTRemoveUpgradeFiles(void)
{
    UPDTPutBackHandedOver();
    UnlinkFromVolume("QuorUpgrade.tar");
    UnlinkFromVolume("QuorUpgrade.tar.gz");
    RemoveTreeFromVolume("QuorUpgradePackages");
    UnlinkFromVolume("QuorUpgradeIndexdb.txz");
    UnlinkFromVolume("QuorUpgradeQuorhdpackImg.txz");
}
