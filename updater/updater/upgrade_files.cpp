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

std::vector<UpdtHandedOver> gHandedOver;
// Whether this run holds the hand-over's record: it noted a move, or took a killed run's moves.
bool gRecordHeld = false;

// What stands at the volume's name now (st) is what was moved there: a file made anew may get the
// same inode, never the same change time, which only a move this run saw end gives to compare.
bool SameObject(const UpdtHandedOver &moved, const struct stat &st)
{
    const struct stat &was = moved.moved;
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino || (st.st_mode & S_IFMT) != (was.st_mode & S_IFMT) ||
        st.st_uid != was.st_uid)
        return false;
    return moved.fromRecord || (st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec);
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

void PutBack(UpdtHandedOver &moved)
{
    const std::string patchPath = std::string(gszPatchDir) + "/" + moved.patchName;
    struct stat st;
    if (lstat(moved.volumePath.c_str(), &st) != 0 || !SameObject(moved, st)) {
        syslog(LOG_ERR, "%s:%d %s is no longer what the hand-over moved there: %s cannot be put back", VLIBC_MODULE,
               __LINE__, moved.volumePath.c_str(), patchPath.c_str());
        return;
    }
    // After a killed run, what holds the patch's name was put there since: by its owner, maybe.
    if (moved.fromRecord && lstat(patchPath.c_str(), &st) == 0) {
        syslog(LOG_ERR, "%s:%d %s is there again: %s stays on the volume", VLIBC_MODULE, __LINE__, patchPath.c_str(),
               moved.volumePath.c_str());
        return;
    }
    if (!MoveBack(moved.volumePath.c_str(), patchPath.c_str())) {
        moved.keptOnVolume = true;
        syslog(LOG_ERR, "%s:%d mv %s back to %s fail [%m]: it stays on the volume", VLIBC_MODULE, __LINE__,
               moved.volumePath.c_str(), patchPath.c_str());
        return;
    }
    if (!UPDTSyncDirectory(gszPatchDir))
        syslog(LOG_ERR, "%s:%d fsync %s fail [%m]", VLIBC_MODULE, __LINE__, gszPatchDir);
    syslog(LOG_ERR, "%s:%d Move %s back to %s", VLIBC_MODULE, __LINE__, moved.volumePath.c_str(), patchPath.c_str());
}

bool KeptOnVolume(const char *szPath)
{
    for (const UpdtHandedOver &moved : gHandedOver) {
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

void UPDTNoteHandingOver(const char *szPatchName, const char *szSourcePath, const char *szVolumePath)
{
    UpdtHandedOver moving{szPatchName, szVolumePath, {}};
    if (lstat(szSourcePath, &moving.moved) != 0)
        return;
    gRecordHeld = true;
    UPDTHandOverRecordAppend(moving);
}

void UPDTNoteHandedOver(const char *szPatchName, const char *szVolumePath)
{
    UpdtHandedOver moved{szPatchName, szVolumePath, {}};
    if (lstat(szVolumePath, &moved.moved) != 0) {
        syslog(LOG_ERR, "%s:%d %s is not there after its move [%m]", VLIBC_MODULE, __LINE__, szVolumePath);
        return;
    }
    gHandedOver.push_back(moved);
    gRecordHeld = true;
}

void UPDTPutBackHandedOver(void)
{
    if (!gRecordHeld)
        return;
    for (UpdtHandedOver &moved : gHandedOver) {
        if (!moved.keptOnVolume)
            PutBack(moved);
    }
    std::erase_if(gHandedOver, [](const UpdtHandedOver &moved) { return !moved.keptOnVolume; });
    UPDTHandOverRecordStore(gHandedOver);
}

void UPDTPutBackAfterKilledRun(void)
{
    std::vector<UpdtHandedOver> found;
    if (!UPDTHandOverRecordRead(found))
        return;
    syslog(LOG_ERR, "%s:%d a run ended during the hand-over: what it moved out of %s goes back", VLIBC_MODULE,
           __LINE__, gszPatchDir);
    gHandedOver = std::move(found);
    gRecordHeld = true;
    UPDTPutBackHandedOver();
}

void UPDTEndHandOver(void)
{
    if (!gRecordHeld)
        return;
    gHandedOver.clear();
    UPDTHandOverRecordStore(gHandedOver);
    gRecordHeld = false;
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
