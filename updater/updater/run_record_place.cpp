// Where the run records live: on the default volume, which outlives a reboot and a patch unpacked
// anew, whatever volume a run uses; when that volume cannot be written (a failing volume remounted
// read-only, or a device without one), in a directory of the root file system, which outlives a
// reboot too. That directory, while it stands, holds the last records written, whatever the
// volume holds: a run that finds the volume writable again first moves them back onto it, and a
// run that finds it unwritable first copies what it holds into a new directory. Each move is
// whole before it counts (the directory takes or gives up its name in one rename), so that a cut
// leaves the records of one place or the other, never a mix.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "quor_fs.h"
#include "updater.h"
#include "vlibc.h"

char gszRecordVolume[32] = "/volume1";
char gszRecordRootDir[64] = "/var/lib/quorupdate";

namespace {

// What mkdtemp adds to the directory's name while a copy is made, or while it is taken away.
constexpr size_t kTempSuffixLength = 7; // ".XXXXXX"

std::string Parent(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Why dir cannot take the records: 0 when it can.
int UnwritableReason(const char *szDir)
{
    struct stat st;
    if (stat(szDir, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(szDir, W_OK) == 0 ? 0 : errno;
}

bool IsDirectory(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HoldsRecords(const std::string &dir)
{
    struct stat st;
    for (const char *szName : kRecordFileNames) {
        if (lstat((dir + "/" + szName).c_str(), &st) == 0)
            return true;
    }
    return false;
}

// A copy or a removal of the root directory that a cut left beside it.
bool IsRootDirLeftover(const std::string &name)
{
    const std::string base = std::string(gszRecordRootDir).substr(Parent(gszRecordRootDir).size() + 1);
    return name.size() == base.size() + kTempSuffixLength && name.compare(0, base.size() + 1, base + ".") == 0;
}

// Makes toDir hold what fromDir holds of the records: each of the program's own copied, synced,
// every other name removed (what is no record of the program's counts as none).
bool CopyRecords(const std::string &fromDir, const std::string &toDir)
{
    for (const char *szName : kRecordFileNames) {
        const std::string to = toDir + "/" + szName;
        struct stat st;
        const UpdtFdScope from(VLIBCFileOpenRegular((fromDir + "/" + szName).c_str(), O_RDONLY, 0, &st));
        if (from.Get() < 0 && errno != ENOENT)
            return false;
        const bool own = from.Get() >= 0 && UPDTIsOwnStatusFile(st);
        if (!own && VLIBCFileRemovePlanted(to.c_str()) != 0)
            return false;
        if (own && UPDTRecordFileStore(to, [&](int fd) { return UPDTCopyData(from.Get(), fd, st.st_size); }) != 0)
            return false;
    }
    return UPDTSyncDirectory(toDir.c_str());
}

// The volume's records into a new directory, which takes the root directory's name once whole.
bool CopyIntoRootDir()
{
    const std::string parent = Parent(gszRecordRootDir);
    if (access(parent.c_str(), F_OK) != 0 && QUORFSMkdirP(parent.c_str(), nullptr, 0, -1, -1, 0755) != 0)
        return false;
    std::string temp = std::string(gszRecordRootDir) + ".XXXXXX";
    if (mkdtemp(temp.data()) == nullptr)
        return false;
    if (chmod(temp.c_str(), 0755) == 0 && CopyRecords(gszRecordVolume, temp) &&
        rename(temp.c_str(), gszRecordRootDir) == 0 && UPDTSyncDirectory(parent.c_str()))
        return true;
    const int err = errno;
    VLIBCFileRemovePlanted(temp.c_str());
    errno = err;
    return false;
}

// The root directory's records onto the volume; then the directory gives up its name at once, and
// goes.
bool MoveBackOntoVolume()
{
    if (!CopyRecords(gszRecordRootDir, gszRecordVolume))
        return false;
    std::string aside = std::string(gszRecordRootDir) + ".XXXXXX";
    if (mkdtemp(aside.data()) == nullptr)
        return false;
    if (rename(gszRecordRootDir, aside.c_str()) != 0 || !UPDTSyncDirectory(Parent(gszRecordRootDir).c_str())) {
        const int err = errno;
        rmdir(aside.c_str());
        errno = err;
        return false;
    }
    VLIBCFileRemovePlanted(aside.c_str());
    return true;
}

std::string DecidePlace()
{
    const std::string rootDir = gszRecordRootDir;
    UPDTClearLeftovers(Parent(rootDir), IsRootDirLeftover);
    const bool rootHolds = IsDirectory(rootDir);
    const int reason = UnwritableReason(gszRecordVolume);
    if (reason == 0) {
        if (!rootHolds)
            return gszRecordVolume;
        if (MoveBackOntoVolume()) {
            syslog(LOG_ERR, "%s:%d the run records in [%s] are moved back onto the volume [%s]", VLIBC_MODULE,
                   __LINE__, rootDir.c_str(), gszRecordVolume);
            return gszRecordVolume;
        }
        syslog(LOG_ERR, "%s:%d the run records in [%s] cannot be moved back onto the volume [%s] [%m]: they stay there",
               VLIBC_MODULE, __LINE__, rootDir.c_str(), gszRecordVolume);
        return rootDir;
    }
    syslog(LOG_ERR, "%s:%d the volume [%s] cannot take the run records (%s): they are kept in [%s]", VLIBC_MODULE,
           __LINE__, gszRecordVolume, strerror(reason), rootDir.c_str());
    if (rootHolds || !HoldsRecords(gszRecordVolume) || CopyIntoRootDir())
        return rootDir;
    syslog(LOG_ERR, "%s:%d the run records on the volume [%s] cannot be copied into [%s] [%m]: they are read there, "
           "and none can be written", VLIBC_MODULE, __LINE__, gszRecordVolume, rootDir.c_str());
    return gszRecordVolume;
}

} // namespace

std::string UPDTRecordDir(void)
{
    static std::string volume, rootDir, place;
    if (place.empty() || volume != gszRecordVolume || rootDir != gszRecordRootDir) {
        volume = gszRecordVolume;
        rootDir = gszRecordRootDir;
        place = DecidePlace();
    }
    return place;
}
