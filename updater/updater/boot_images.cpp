// Boot images on the boot partition mounted at "/tmp/bootmnt": the table, and filling it,
// backing the installed images up into the volume's "quorb@ckup", installing the patch's
// images with their checksum lines, verifying and restoring them; and the recovery check.
// Programs are started by argument vector, never through a shell: the volume path comes from
// the command line. The logged command texts are those the device's support staff know.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater.h"
#include "vlibc.h"

const PATCHINFO gBootImageTable[kBootImageCount] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr const char *kBackupFolder = "quorb@ckup";
constexpr const char *kListName = "checksum.quor";
constexpr const char *kCollectedLines = "/tmp/checksum.quor.tmp";
constexpr const char *kRecoverPatchDir = "/.quor/patch";
// The backup is the device's memory of its boot images: no one else's to read or change,
// whatever mask the caller runs with.
constexpr mode_t kBackupFolderMode = 0700;
constexpr mode_t kBackupFileMode = 0600;
// An image put back on the boot partition is readable as the installation leaves its list.
constexpr mode_t kBootFileMode = 0644;

// The backup a put-back of this run restores from. One an interrupted earlier run left holds
// the whole partition as it was before that run, names this run does not install included.
struct BootBackup {
    std::string folder;
    bool earlier = false;
};
BootBackup gRunBackup; // set once the run has its backup
// The run record named a change of the boot images but no whole backup of the program's own.
bool gRecordUnbelieved = false;

int CopyFile(const std::string &from, const std::string &to)
{
    return UPDTRunInPlace("/bin/cp", "-f", "--", from.c_str(), to.c_str());
}

// Whether the file copy holds the first length bytes of from and nothing more; both are read
// from their start.
bool SameContent(int fromFd, int copyFd, off_t length)
{
    struct stat st;
    if (fstat(copyFd, &st) != 0 || st.st_size != length || lseek(fromFd, 0, SEEK_SET) != 0 ||
        lseek(copyFd, 0, SEEK_SET) != 0)
        return false;
    char from[8192];
    char copy[sizeof(from)];
    for (off_t offset = 0; offset < length;) {
        const auto cb = static_cast<size_t>(std::min<off_t>(length - offset, sizeof(from)));
        if (VLIBCFileReadBounded(fromFd, from, cb) != static_cast<ssize_t>(cb) ||
            VLIBCFileReadBounded(copyFd, copy, cb) != static_cast<ssize_t>(cb) || memcmp(from, copy, cb) != 0)
            return false;
        offset += static_cast<off_t>(cb);
    }
    return true;
}

// Copies the regular file from (never a link, a FIFO or a device, so that nothing waits and
// nothing is read from elsewhere) into a new file to of exactly mode, which replaces whatever
// held its name (a link itself, never what it leads to), and reads the copy back through its
// descriptor. Reads no more than the size the file had when it was opened. 0 when the copy
// holds what from held, or -1 with errno.
int CopyRegularFile(const std::string &from, const std::string &to, mode_t mode)
{
    struct stat st;
    const UpdtFdScope in(VLIBCFileOpenRegular(from.c_str(), O_RDONLY, 0, &st));
    if (in.Get() < 0)
        return -1;
    const UpdtFdScope out(VLIBCFileReplaceRegular(to.c_str(), O_RDWR, mode));
    if (out.Get() < 0)
        return -1;
    if (!UPDTCopyData(in.Get(), out.Get(), st.st_size) || fsync(out.Get()) != 0)
        return -1;
    if (SameContent(in.Get(), out.Get(), st.st_size))
        return 0;
    errno = EIO;
    return -1;
}

// Removing what is not there leaves the state asked for.
int RemoveFile(const std::string &path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1; }

std::string InBootMount(const char *szName) { return std::string(kBootMountPoint) + "/" + szName; }

std::string BackupFolder() { return std::string(gszVolume) + "/" + kBackupFolder; }

std::string InFolder(const std::string &folder, const char *szName) { return folder + "/" + szName; }

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The allocated size of a file, in the low 32 bits.
int32_t AllocatedSize(const struct stat &st)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512u));
}

// The names an entry occupies on the boot partition: its own and, where it differs, the name
// under which the installation puts the image. Both are backed up and restored, so that a
// failed installation leaves the partition as it was.
int NamesOf(const PATCHINFO &entry, const char *rgszNames[2])
{
    rgszNames[0] = entry.part;
    rgszNames[1] = entry.file;
    return strcmp(entry.part, entry.file) == 0 ? 1 : 2;
}

// QUORBootInitPatch for one entry: 0 or -1.
int InitEntry(PATCHINFO &entry)
{
    struct stat st;
    if (access(entry.file, F_OK) == 0) {
        if (stat(entry.file, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "QUORBootInitPatch", __LINE__, entry.file);
            return -1;
        }
        // The copy onto the partition would wait for a FIFO's writer for good, or follow a link
        // anywhere: only the patch's own regular file is an image, refused before any change.
        if (const UpdtFdScope image(VLIBCFileOpenRegular(entry.file, O_RDONLY, 0, nullptr)); image.Get() < 0) {
            syslog(LOG_ERR, "%s:%d image [%s] cannot be read, or is no regular file of the patch [%m]", VLIBC_MODULE,
                   __LINE__, entry.file);
            return -1;
        }
        entry.fneedupdate = 1;
        entry.datalen = AllocatedSize(st);
        return 0;
    }
    entry.fneedupdate = 0;
    if (entry.frequired == 1) {
        syslog(LOG_ERR, "%s:%d Lake of %s for upgrade", VLIBC_MODULE, __LINE__, entry.file);
        return -1;
    }
    const std::string installed = InBootMount(entry.file);
    if (stat(installed.c_str(), &st) == 0) {
        entry.datalen = AllocatedSize(st);
    } else if (errno == ENOENT) {
        entry.datalen = 0;
    } else {
        syslog(LOG_ERR, "%s:%d Failed to stat file %s", VLIBC_MODULE, __LINE__, installed.c_str());
        return -1;
    }
    return 0;
}

// Backs up one name of the boot partition. A name the partition lacks has no backup either:
// a stale one from an earlier run would otherwise be restored in its place. Anything but a
// regular file there (a FIFO, a device, a link) cannot be backed up, and fails the backup.
int BackupName(const char *szName)
{
    const std::string installed = InBootMount(szName);
    const std::string backup = InFolder(BackupFolder(), szName);
    if (!Exists(installed)) {
        if (RemoveFile(backup) == 0)
            return 0;
        syslog(LOG_ERR, "%s:%d fail to backup images. rm -f %s", VLIBC_MODULE, __LINE__, backup.c_str());
        return -1;
    }
    if (CopyRegularFile(installed, backup, kBackupFileMode) == 0)
        return 0;
    syslog(LOG_ERR, "%s:%d fail to backup images. cp -f %s %s [%m]", VLIBC_MODULE, __LINE__, installed.c_str(),
           backup.c_str());
    return -1;
}

// Backs up every name the table's images occupy on the boot partition, and its list: the
// backup is a copy of the whole partition, whichever images this patch brings. 0 or -1.
int BackupPartition(const PATCHINFO *pInfo, int count)
{
    for (int i = 0; i < count; ++i) {
        const char *rgszNames[2];
        const int nameCount = NamesOf(pInfo[i], rgszNames);
        for (int n = 0; n < nameCount; ++n) {
            if (BackupName(rgszNames[n]) != 0)
                return -1;
        }
    }
    return BackupName(kListName);
}

// A directory of the program's own user: no one else can change what it holds.
bool IsOwnDirectory(const struct stat &st) { return S_ISDIR(st.st_mode) && st.st_uid == geteuid(); }

// What stands at the backup folder's name and is no directory of the program's own goes first:
// a symbolic link or any other file would take the backup elsewhere, and another user's
// directory there could be changed under the run (it is replaced). 0, or -1 logged.
int ClearBackupFolderName(const std::string &folder)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || IsOwnDirectory(st))
        return 0;
    if (S_ISDIR(st.st_mode)) {
        if (VLIBCFileReplaceDirectory(folder.c_str(), kBackupFolderMode) != 0) {
            syslog(LOG_ERR, "%s:%d [%s] is another user's directory and cannot be replaced [%m]", VLIBC_MODULE,
                   __LINE__, folder.c_str());
            return -1;
        }
        syslog(LOG_ERR, "%s:%d [%s] was another user's directory, not the backup folder: replaced", VLIBC_MODULE,
               __LINE__, folder.c_str());
        return 0;
    }
    if (unlink(folder.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d [%s] is no directory and cannot be removed [%m]", VLIBC_MODULE, __LINE__,
               folder.c_str());
        return -1;
    }
    syslog(LOG_ERR, "%s:%d [%s] was %s, not the backup folder: removed", VLIBC_MODULE, __LINE__, folder.c_str(),
           S_ISLNK(st.st_mode) ? "a symbolic link" : "no directory");
    return 0;
}

// The backup folder, a directory of the program's own on the volume, made when missing. 0 or -1.
int MakeBackupFolder(const std::string &folder)
{
    if (ClearBackupFolderName(folder) != 0)
        return -1;
    // The volume's missing directories are made too.
    if (mkdir(folder.c_str(), kBackupFolderMode) != 0 && errno == ENOENT &&
        QUORFSMkdirP(gszVolume, nullptr, 0, -1, -1, -1) == 0)
        mkdir(folder.c_str(), kBackupFolderMode);
    // A link or another user's directory that appeared at the name meanwhile is no folder of the
    // program's own; a folder an earlier run made, or made under another mask, is the owner's
    // alone from now on.
    const UpdtFdScope dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.Get() < 0 || fstat(dir.Get(), &st) != 0 || !IsOwnDirectory(st))
        return -1;
    return fchmod(dir.Get(), kBackupFolderMode);
}

// Whether szName is one the backup holds: a name the table's images occupy, or the list.
bool IsBackupName(const std::string &name, const PATCHINFO *pInfo, int count)
{
    for (int i = 0; i < count; ++i) {
        const char *rgszNames[2];
        const int nameCount = NamesOf(pInfo[i], rgszNames);
        if (std::find(rgszNames, rgszNames + nameCount, name) != rgszNames + nameCount)
            return true;
    }
    return name == kListName;
}

// The folder is the program's own: anything else in it is what a copy into it that was killed
// left (a temporary), no file of the backup, and goes.
void ClearBackupLeftovers(const std::string &folder, const PATCHINFO *pInfo, int count)
{
    UPDTClearLeftovers(folder,
                       [pInfo, count](const std::string &name) { return !IsBackupName(name, pInfo, count); });
}

// Restores one name of the boot partition from its backup in folder (read back to be sure), or
// removes it when there is none. missingIsRestored: a name absent from both places is as it was.
int RestoreName(const std::string &folder, const char *szName, bool missingIsRestored)
{
    syslog(LOG_ERR, "%s:%d Restoring [%s]", VLIBC_MODULE, __LINE__, szName);
    const std::string backup = InFolder(folder, szName);
    const std::string target = InBootMount(szName);
    int result;
    if (Exists(backup)) {
        result = CopyRegularFile(backup, target, kBootFileMode);
        syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", VLIBC_MODULE, __LINE__, backup.c_str(),
               target.c_str(), result);
    } else {
        result = unlink(target.c_str());
        if (result != 0 && errno == ENOENT && missingIsRestored)
            result = 0;
        syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", VLIBC_MODULE, __LINE__, target.c_str(), result);
    }
    if (result != 0)
        syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from quorboot", VLIBC_MODULE, __LINE__, szName);
    return result;
}

// Images of these names are taken off the boot partition rather than installed on it.
bool IsRemovedFile(const char *szFile)
{
    return strcmp(szFile, "updater") == 0 || strcmp(szFile, "VERSION") == 0 ||
           (strcmp(szFile, "hda1.tgz") == 0 && !gEmmcBoot);
}

// The installation runs only for a readable system and patch: 0, or their result code.
int CheckVersionRecords()
{
    SYS_VERSION_INFO sys{};
    int code = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &code) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get sys (/) info", VLIBC_MODULE, __LINE__);
        return code != 0 ? code : -1;
    }
    PATCH_VERSION_INFO patch{};
    code = 0;
    if (UPDTGetPatchVersionInfo(gszPatchDir, &patch, &code) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch (%s) info", VLIBC_MODULE, __LINE__, gszPatchDir);
        return code != 0 ? code : -1;
    }
    return 0;
}

// Appends the patch list's lines of the entry's names (either of them) to linesFd: 0 or -1.
int CollectLines(const PATCHINFO &entry, int linesFd)
{
    const std::string command =
        std::string("/bin/grep -i ") + entry.part + " " + kListName + " >> " + kCollectedLines;
    const char *rgszNames[2];
    if (UPDTCksumLinesAppend(linesFd, kListName, rgszNames, NamesOf(entry, rgszNames)) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to get checksum. [%s]", VLIBC_MODULE, __LINE__, command.c_str());
        return -1;
    }
    syslog(LOG_ERR, "%s:%d checksum generated by [%s]", VLIBC_MODULE, __LINE__, command.c_str());
    return 0;
}

// Puts one entry's image onto the boot partition (or takes it off): 0 or -1.
int InstallEntry(const PATCHINFO &entry)
{
    const std::string target = InBootMount(entry.file);
    int result;
    if (IsRemovedFile(entry.file)) {
        syslog(LOG_ERR, "%s:%d file [%s/%s] is being removed", VLIBC_MODULE, __LINE__, kBootMountPoint,
               entry.file);
        result = RemoveFile(target);
    } else {
        syslog(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", VLIBC_MODULE, __LINE__, entry.file,
               kBootMountPoint);
        result = CopyFile(entry.file, target);
    }
    if (result != 0) {
        syslog(LOG_ERR, "%s:%d fail to install patch.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d file [%s/%s] process done.", VLIBC_MODULE, __LINE__, kBootMountPoint, entry.file);
    return 0;
}

// Replaces the boot partition's list by the collected lines, read back through their descriptor:
// 0 or -1.
int InstallCollectedLines(int linesFd)
{
    const std::string list = InBootMount(kListName);
    const std::string command = std::string("/bin/cp -f ") + kCollectedLines + " " + list;
    const int result = UPDTCksumLinesInstall(linesFd, list.c_str());
    if (result != 0) {
        syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", VLIBC_MODULE, __LINE__, command.c_str(), result);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d checksum file updated by [%s]", VLIBC_MODULE, __LINE__, command.c_str());
    return 0;
}

// Whether path is a regular file of the program's own, with one link, that reads back whole.
bool ReadsBackWhole(const std::string &path)
{
    struct stat st;
    const UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0 || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    char buffer[8192];
    off_t total = 0;
    for (ssize_t cb; (cb = VLIBCFileReadBounded(fd.Get(), buffer, sizeof(buffer))) > 0;)
        total += cb;
    return total == st.st_size;
}

// The name a list line gives its file: the third field when the second, the size, is a number;
// null for any other line.
const char *ListedName(char *szLine)
{
    constexpr const char *kBlanks = " \t\r\v\f";
    char *szCursor = szLine;
    const char *szSum = VLIBCStrSepNonEmpty(&szCursor, kBlanks);
    const char *szSize = VLIBCStrSepNonEmpty(&szCursor, kBlanks);
    const char *szName = VLIBCStrSepNonEmpty(&szCursor, kBlanks);
    if (szSum == nullptr || szName == nullptr || szSize[strspn(szSize, "0123456789")] != '\0')
        return nullptr;
    return szName;
}

// The names the list at path gives its files; false when the list cannot be read whole, or holds
// a byte no list does (a NUL would hide the lines after it).
bool ListedNames(const std::string &path, std::vector<std::string> &names)
{
    constexpr size_t kListMax = 65536; // a boot partition's list holds a few lines
    struct stat st;
    const UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0 || st.st_size > static_cast<off_t>(kListMax))
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (VLIBCFileReadBounded(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        text.find('\0') != std::string::npos)
        return false;
    char *szCursor = text.data();
    while (char *szLine = VLIBCStrSepNonEmpty(&szCursor, "\n")) {
        if (const char *szName = ListedName(szLine))
            names.emplace_back(szName);
    }
    return true;
}

// A volume's backup folder: the record lives on one volume, and a run on another volume records
// that volume's folder.
bool IsBackupFolderPath(const std::string &path)
{
    const std::string tail = std::string("/") + kBackupFolder;
    return path.size() > tail.size() && path[0] == '/' && path.find("/../") == std::string::npos &&
           path.find("/./") == std::string::npos && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// A record is believed only for what it can be: a volume's "quorb@ckup", a directory of the
// program's own holding a whole copy (its list, and every file the list names, each reading back
// whole). A damaged or stale record, or one someone else wrote, names anything else. The sums of
// the lines are not compared: a small update leaves a list that no longer describes its images.
bool IsWholeRecordedBackup(const std::string &recorded)
{
    struct stat st;
    std::vector<std::string> names;
    if (!IsBackupFolderPath(recorded) || lstat(recorded.c_str(), &st) != 0 || !IsOwnDirectory(st) ||
        !ListedNames(InFolder(recorded, kListName), names))
        return false;
    return std::all_of(names.begin(), names.end(), [&recorded](const std::string &name) {
        return name.find('/') == std::string::npos && ReadsBackWhole(InFolder(recorded, name.c_str()));
    });
}

// The backup this run made or kept; without one (a put-back of its own), the one the run record
// names when it is believed, else the volume's.
BootBackup BackupToRestore()
{
    if (!gRunBackup.folder.empty())
        return gRunBackup;
    const std::string recorded = UPDTRecordedBackup(UpdtHalf::Boot);
    return IsWholeRecordedBackup(recorded) ? BootBackup{recorded, true} : BootBackup{BackupFolder(), false};
}

} // namespace

int QUORBootInitPatch(PATCHINFO *pInfo, int count)
{
    for (int i = 0; i < count; ++i) {
        if (InitEntry(pInfo[i]) != 0)
            return -1;
    }
    return 0;
}

// Every image about to be replaced must have its backup: an image installed without one could
// not be put back. The run record, read first, says whether an earlier change of the boot
// images was interrupted: its backup then holds the images the device had before that change,
// and is kept (never replaced by what the partition holds now) until the change is completed
// or put back. Otherwise the backup is what the partition holds, whether or not it matches its
// list (a small update keeps the old list), and it is recorded before the partition changes.
int QUORBootBackupPatch(PATCHINFO *pInfo, int count)
{
    const std::string recorded = UPDTRecordedBackup(UpdtHalf::Boot);
    if (IsWholeRecordedBackup(recorded)) {
        syslog(LOG_ERR,
               "%s:%d the run record names the backup [%s] of an interrupted change of the boot images: it is "
               "kept, and a failure restores the images from it",
               VLIBC_MODULE, __LINE__, recorded.c_str());
        if (recorded == BackupFolder())
            ClearBackupLeftovers(recorded, pInfo, count);
        gRunBackup = {recorded, true};
        return 0;
    }
    gRecordUnbelieved = !recorded.empty();
    if (gRecordUnbelieved)
        syslog(LOG_ERR,
               "%s:%d the backup [%s] that the run record names %s: it is never used for a put-back, and the boot "
               "partition is backed up as it is",
               VLIBC_MODULE, __LINE__, recorded.c_str(), UPDTUnbelievedBackupWords(recorded, BackupFolder()).c_str());
    const std::string folder = BackupFolder();
    if (MakeBackupFolder(folder) != 0) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", VLIBC_MODULE, __LINE__, kBackupFolder);
        return -1;
    }
    ClearBackupLeftovers(folder, pInfo, count);
    syslog(LOG_ERR, "%s:%d backing up the boot partition into [%s]", VLIBC_MODULE, __LINE__, folder.c_str());
    if (BackupPartition(pInfo, count) != 0)
        return -1;
    gRunBackup = {folder, false};
    // After a change whose backup is gone or not whole, or that had none (a group update's), the
    // partition may be torn: its backup serves this run's own put-back, and is never recorded as a
    // whole state.
    if (gRecordUnbelieved)
        return UPDTRecordBackupLost(UpdtHalf::Boot, recorded);
    if (UPDTChangeRecorded(UpdtHalf::Boot)) {
        syslog(LOG_ERR, "%s:%d the run record says that no backup holds the boot images whole: [%s] is not recorded",
               VLIBC_MODULE, __LINE__, folder.c_str());
        return 0;
    }
    return UPDTRecordChange(UpdtHalf::Boot, folder);
}

int UPDTBootBackupOrRecord(PATCHINFO *pInfo, int count)
{
    return gGroupUpdate ? UPDTRecordUnbackedChange(UpdtHalf::Boot) : QUORBootBackupPatch(pInfo, count);
}

int QUORBootInstallPatch(PATCHINFO *pInfo, int count, int smallUpdate)
{
    const int code = CheckVersionRecords();
    if (code != 0)
        return code;
    // A small update collects no lines; what an earlier run (or anyone else) left at the name goes
    // all the same.
    if (smallUpdate)
        VLIBCFileRemovePlanted(kCollectedLines);
    UpdtFdScope lines(smallUpdate ? -1 : UPDTCksumLinesCreate(kCollectedLines));
    if (!smallUpdate && lines.Get() < 0) {
        syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", VLIBC_MODULE, __LINE__,
               "/bin/rm -f /tmp/checksum.quor.tmp", -1);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &entry = pInfo[i];
        if (entry.fneedupdate != 1 || strcmp(entry.part, kListName) == 0)
            continue;
        if (!IsRemovedFile(entry.file) && !smallUpdate && CollectLines(entry, lines.Get()) != 0)
            return -1;
        if (InstallEntry(entry) != 0)
            return -1;
    }
    if (!smallUpdate && InstallCollectedLines(lines.Get()) != 0)
        return -1;
    const int result = UPDTRunInPlace("/bin/sync");
    if (result != 0) {
        syslog(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", VLIBC_MODULE, __LINE__, "/bin/sync", result);
        return -1;
    }
    return 0;
}

int QUORBootVerifyPatch(const char *szDir)
{
    if (QUORCksumVerify(szDir) == 0)
        return 0;
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "QUORBootVerifyPatch", __LINE__);
    return -1;
}

// Goes on past a name that cannot be restored, so that as much as possible is put back. Once
// every name is back and read back, the change of the boot images is over.
int QUORBootRestorePatch(PATCHINFO *pInfo, int count)
{
    const BootBackup backup = BackupToRestore();
    syslog(LOG_ERR, "%s:%d restoring the boot images from the backup [%s]", VLIBC_MODULE, __LINE__,
           backup.folder.c_str());
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const bool installed = pInfo[i].fneedupdate == 1;
        if (!installed && !backup.earlier) {
            syslog(LOG_ERR, "%s:%d Skip restoring [%s]", VLIBC_MODULE, __LINE__, pInfo[i].part);
            continue;
        }
        const char *rgszNames[2];
        const int nameCount = NamesOf(pInfo[i], rgszNames);
        for (int n = 0; n < nameCount; ++n) {
            // Only a name the installation writes must be somewhere; the other may be absent.
            const bool written = installed && strcmp(rgszNames[n], pInfo[i].file) == 0;
            if (RestoreName(backup.folder, rgszNames[n], !written) != 0)
                result = -1;
        }
    }
    if (RestoreName(backup.folder, kListName, true) != 0)
        result = -1;
    if (result == 0)
        UPDTRecordPutBack(UpdtHalf::Boot);
    return result;
}

int UPDTCheckRecoverPatch(const char *szRoot)
{
    char szDir[1024];
    if (snprintf(szDir, sizeof(szDir), "%s%s", szRoot, kRecoverPatchDir) < static_cast<int>(sizeof(szDir)) &&
        QUORBootVerifyPatch(szDir) == 0)
        return 0;
    syslog(LOG_ERR, "%s:%d fail to verify recover patch at %s", VLIBC_MODULE, __LINE__, szDir);
    return -1;
}
