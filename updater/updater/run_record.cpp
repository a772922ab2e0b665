// The run's record: one line per half of the device a run is changing, naming the backup that
// holds that half's last whole state, or "-" when no backup does. One writer and one reader,
// here; the records of both halves live in one place that every mode finds (UPDTRecordDir).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "quor_fs.h"
#include "updater.h"
#include "vlibc.h"

namespace {

// A short line; anything longer is no record of the program's.
constexpr size_t kRecordMax = 2048;
// The line of a change that no backup holds a whole state of.
constexpr const char *kNoBackup = "-";
// What mkostemp adds to a record's name while the record is written.
constexpr size_t kTempSuffixLength = 7; // ".XXXXXX"

const char *HalfName(UpdtHalf half) { return half == UpdtHalf::Flash ? "flash" : "boot"; }

const char *RecordFile(UpdtHalf half) { return half == UpdtHalf::Flash ? kRunRecordFile : kBootRunRecordFile; }

std::string RecordPath(UpdtHalf half) { return UPDTRecordDir() + "/" + RecordFile(half); }

// The flash record's line that names the copy of the FIS directory, and its lines that each name
// a partition an interrupted run was about to write.
constexpr const char *kDirectoryCopyKey = "directory";
constexpr const char *kPartitionKey = "partition";

// A temporary that a kill left of a file the program writes there: the file's name, a dot and six
// more characters.
bool IsRecordLeftover(const char *szName)
{
    for (const char *szRecord : kRecordFileNames) {
        const size_t length = strlen(szRecord);
        if (strncmp(szName, szRecord, length) == 0 && szName[length] == '.' &&
            strlen(szName) == length + kTempSuffixLength)
            return true;
    }
    return false;
}

// What a run killed while it wrote a record left beside it goes, once a run, before any record
// is read: it is no record, and it is never taken for anything else.
void ClearRecordLeftovers()
{
    static std::string cleared;
    const std::string dir = UPDTRecordDir();
    if (cleared == dir)
        return;
    cleared = dir;
    UPDTClearLeftovers(dir, [](const std::string &name) { return IsRecordLeftover(name.c_str()); });
}

// The half's line of its record file: whether a change is recorded, and the backup the line
// names ("" for none); for the flash, also what its "directory" line says after its key ("" for
// no line), and the partitions its "partition" lines name. A line of the other half there counts
// for nothing.
struct RecordLine {
    bool recorded = false;
    std::string backup;
    std::string directoryCopy;
    std::vector<std::string> partitions;
};

// The value of the line key in text starting at start and ending at end, when it is that key's.
bool LineValue(const std::string &text, size_t start, size_t end, const char *szKey, std::string &value)
{
    const std::string key = std::string(szKey) + " ";
    if (end - start <= key.size() || text.compare(start, key.size(), key) != 0)
        return false;
    value = text.substr(start + key.size(), end - start - key.size());
    return true;
}

RecordLine ReadRecord(UpdtHalf half)
{
    ClearRecordLeftovers();
    std::string text;
    if (!UPDTReadOwnFile(RecordPath(half), kRecordMax, "run record", text))
        return {};
    RecordLine line;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string value;
        if (LineValue(text, start, end, HalfName(half), value)) {
            line.recorded = true;
            line.backup = value == kNoBackup ? "" : value;
        } else if (half == UpdtHalf::Flash && LineValue(text, start, end, kDirectoryCopyKey, value)) {
            line.directoryCopy = value;
        } else if (half == UpdtHalf::Flash && LineValue(text, start, end, kPartitionKey, value)) {
            line.partitions.push_back(value);
        }
    }
    return line;
}

bool SyncRecordDirectory() { return UPDTSyncDirectory(UPDTRecordDir().c_str()); }

// The new file reaches the disk whole before it takes the name, so that a cut leaves either the
// old file or the new one. The records' directory is made when it is missing.
bool StoreFile(const std::string &path, const std::string &text)
{
    ClearRecordLeftovers();
    const std::string dir = UPDTRecordDir();
    if (access(dir.c_str(), F_OK) != 0 && QUORFSMkdirP(dir.c_str(), nullptr, 0, -1, -1, 0755) != 0)
        return false;
    return UPDTRecordFileStore(path, [&text](int fd) { return VLIBCFileWriteAll(fd, text.data(), text.size()) == 0; }) == 0;
}

// The record's lines; no line to record is no file at all.
bool StoreRecord(UpdtHalf half, const RecordLine &line)
{
    const std::string path = RecordPath(half);
    std::string text;
    if (line.recorded)
        text = std::string(HalfName(half)) + " " + (line.backup.empty() ? kNoBackup : line.backup) + "\n";
    if (!line.directoryCopy.empty())
        text += std::string(kDirectoryCopyKey) + " " + line.directoryCopy + "\n";
    for (const std::string &name : line.partitions)
        text += std::string(kPartitionKey) + " " + name + "\n";
    if (text.empty())
        return VLIBCFileRemovePlanted(path.c_str()) == 0 && SyncRecordDirectory();
    return StoreFile(path, text);
}

int Store(UpdtHalf half, const RecordLine &line)
{
    if (StoreRecord(half, line))
        return 0;
    const int err = errno;
    const std::string path = RecordPath(half);
    syslog(LOG_ERR, "%s:%d fail to write the run record [%s]: %s", VLIBC_MODULE, __LINE__, path.c_str(),
           strerror(err));
    errno = err;
    return -1;
}

// Records that half is about to change, with the backup that holds its last whole state ("" for
// none); the record's other lines stay.
int StoreChange(UpdtHalf half, const std::string &backup)
{
    RecordLine line = ReadRecord(half);
    line.recorded = true;
    line.backup = backup;
    return Store(half, line);
}

// A change that cannot be recorded is not made: the user learns which file and why.
void SayUnwritable(const std::string &path, int err)
{
    char szMessage[512];
    snprintf(szMessage, sizeof(szMessage), kUpdtRecordUnwritableFormat, path.c_str(), strerror(err));
    UPDTSetExtraMessage(szMessage);
}

int StoreChangeBeforeMaking(UpdtHalf half, const std::string &backup)
{
    if (StoreChange(half, backup) == 0)
        return 0;
    SayUnwritable(RecordPath(half), errno);
    return -1;
}

void RemoveDirectoryCopy()
{
    const std::string path = UPDTDirectoryCopyPath();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (VLIBCFileRemovePlanted(path.c_str()) == 0 && SyncRecordDirectory())
        syslog(LOG_ERR, "%s:%d the copy [%s] of the FIS directory is removed", VLIBC_MODULE, __LINE__, path.c_str());
}

} // namespace

int UPDTRecordFileStore(const std::string &path, const std::function<bool(int fd)> &fill)
{
    std::string temp = path + ".XXXXXX";
    UpdtFdScope fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return -1;
    // A failed write keeps its errno (a full volume says so) for the log.
    const bool written = fchmod(fd.Get(), 0600) == 0 && fill(fd.Get()) && fsync(fd.Get()) == 0;
    // A directory planted at the name cannot be renamed over: it goes first.
    if (!written || (rename(temp.c_str(), path.c_str()) != 0 &&
                     (VLIBCFileRemovePlanted(path.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0))) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    const size_t slash = path.rfind('/');
    return UPDTSyncDirectory(slash == 0 ? "/" : path.substr(0, slash).c_str()) ? 0 : -1;
}

bool UPDTReadOwnFile(const std::string &path, size_t cbMax, const char *szKind, std::string &text)
{
    struct stat st;
    const UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0) {
        if (errno != ENOENT && szKind != nullptr)
            syslog(LOG_ERR, "%s:%d the %s [%s] cannot be read: %m", VLIBC_MODULE, __LINE__, szKind, path.c_str());
        return false;
    }
    if (!UPDTIsOwnStatusFile(st) || st.st_size > static_cast<off_t>(cbMax)) {
        if (szKind != nullptr)
            syslog(LOG_ERR, "%s:%d [%s] is not the program's own %s: ignored", VLIBC_MODULE, __LINE__, path.c_str(),
                   szKind);
        return false;
    }
    text.assign(cbMax, '\0');
    const ssize_t cb = VLIBCFileReadBounded(fd.Get(), text.data(), text.size());
    if (cb < 0)
        return false;
    text.resize(static_cast<size_t>(cb));
    return true;
}

void UPDTClearLeftovers(const std::string &dir, const std::function<bool(const std::string &)> &isLeftover)
{
    std::vector<std::string> leftovers;
    if (DIR *pDir = opendir(dir.c_str()); pDir != nullptr) {
        while (const struct dirent *pEntry = readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0 && isLeftover(pEntry->d_name))
                leftovers.push_back(dir + "/" + pEntry->d_name);
        }
        closedir(pDir);
    }
    for (const std::string &path : leftovers) {
        char szAside[PATH_MAX];
        if (VLIBCFileRemovePlantedAside(path.c_str(), szAside, sizeof(szAside)) != 0)
            continue;
        if (szAside[0] == '\0')
            syslog(LOG_ERR, "%s:%d [%s] is what a killed run left while it wrote: removed", VLIBC_MODULE, __LINE__,
                   path.c_str());
        else
            syslog(LOG_ERR, "%s:%d [%s] is what a killed run left while it wrote: moved aside into [%s]", VLIBC_MODULE,
                   __LINE__, path.c_str(), szAside);
    }
}

std::string UPDTRecordedBackup(UpdtHalf half) { return ReadRecord(half).backup; }

bool UPDTChangeRecorded(UpdtHalf half) { return ReadRecord(half).recorded; }

bool UPDTIsRecordFileName(const char *szName)
{
    for (const char *szRecord : kRecordFileNames) {
        if (strcmp(szName, szRecord) == 0)
            return true;
    }
    return IsRecordLeftover(szName);
}

int UPDTRecordChange(UpdtHalf half, const std::string &backup)
{
    if (backup.empty() || backup == kNoBackup || backup.find('\n') != std::string::npos) {
        syslog(LOG_ERR, "%s:%d no backup to record for the %s", VLIBC_MODULE, __LINE__, HalfName(half));
        return -1;
    }
    if (StoreChangeBeforeMaking(half, backup) != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the %s is about to change; [%s] holds its last whole state", VLIBC_MODULE,
           __LINE__, HalfName(half), backup.c_str());
    return 0;
}

int UPDTRecordUnbackedChange(UpdtHalf half)
{
    if (UPDTChangeRecorded(half))
        return 0;
    if (StoreChangeBeforeMaking(half, "") != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the %s is about to change, and no backup holds its last whole state",
           VLIBC_MODULE, __LINE__, HalfName(half));
    return 0;
}

std::string UPDTUnbelievedBackupWords(const std::string &backup, const std::string &own)
{
    struct stat st;
    if (lstat(backup.c_str(), &st) != 0)
        return "is gone";
    const std::string notWhole = "is not the program's own whole backup";
    return own.empty() ? notWhole : notWhole + " [" + own + "]";
}

int UPDTRecordBackupLost(UpdtHalf half, const std::string &backup)
{
    syslog(LOG_ERR,
           "%s:%d the backup [%s] that the run record names for the %s %s: the %s may be torn, and what it holds "
           "now is no whole state to keep",
           VLIBC_MODULE, __LINE__, backup.c_str(), HalfName(half), UPDTUnbelievedBackupWords(backup).c_str(),
           HalfName(half));
    return StoreChange(half, "");
}

bool UPDTHalfMayBeTorn(UpdtHalf half)
{
    const RecordLine line = ReadRecord(half);
    return line.recorded && line.backup.empty();
}

std::string UPDTDirectoryCopyPath() { return UPDTRecordDir() + "/" + kDirectoryCopyFile; }

std::string UPDTRecordedDirectoryCopy() { return ReadRecord(UpdtHalf::Flash).directoryCopy; }

std::vector<std::string> UPDTRecordedPartitions() { return ReadRecord(UpdtHalf::Flash).partitions; }

int UPDTKeepDirectoryCopy(const std::string &bytes, const std::string &line, const std::vector<std::string> &partitions)
{
    const std::string path = UPDTDirectoryCopyPath();
    const auto isLine = [](const std::string &text) { return !text.empty() && text.find('\n') == std::string::npos; };
    if (!isLine(line) || !std::all_of(partitions.begin(), partitions.end(), isLine)) {
        syslog(LOG_ERR, "%s:%d no copy of the FIS directory to record", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (!StoreFile(path, bytes)) {
        const int err = errno;
        syslog(LOG_ERR, "%s:%d fail to write the copy [%s] of the FIS directory: %s", VLIBC_MODULE, __LINE__,
               path.c_str(), strerror(err));
        SayUnwritable(path, err);
        return -1;
    }
    RecordLine record = ReadRecord(UpdtHalf::Flash);
    record.directoryCopy = line;
    // What an interrupted run was about to write stays named until the change is done.
    for (const std::string &name : partitions) {
        if (std::find(record.partitions.begin(), record.partitions.end(), name) == record.partitions.end())
            record.partitions.push_back(name);
    }
    if (Store(UpdtHalf::Flash, record) != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: [%s] holds the FIS directory as it is before the run changes it",
           VLIBC_MODULE, __LINE__, path.c_str());
    return 0;
}

int UPDTRecordDone(UpdtHalf half)
{
    const RecordLine line = ReadRecord(half);
    if (line.recorded || !line.directoryCopy.empty() || !line.partitions.empty()) {
        if (Store(half, RecordLine{}) != 0)
            return -1;
        if (line.recorded)
            syslog(LOG_ERR, "%s:%d run record: the change of the %s is done", VLIBC_MODULE, __LINE__,
                   HalfName(half));
    }
    // The directory's copy goes after its line: a cut between them leaves a copy no line names,
    // which is never put back and goes with the next change that is done.
    if (half == UpdtHalf::Flash)
        RemoveDirectoryCopy();
    return 0;
}

int UPDTRecordPutBack(UpdtHalf half)
{
    if (UPDTHalfMayBeTorn(half)) {
        syslog(LOG_ERR,
               "%s:%d the %s is put back as this run found it, which no backup held whole: the change stays recorded",
               VLIBC_MODULE, __LINE__, HalfName(half));
        return 0;
    }
    return UPDTRecordDone(half);
}

namespace {
// Set once the run has told the user what the flash's state calls for.
bool gFlashAdviceGiven = false;
} // namespace

void UPDTSetFlashAdvice(const char *szText)
{
    gFlashAdviceGiven = true;
    UPDTSetExtraMessage(szText);
}

void UPDTSetMessageForTornHalf(void)
{
    if (!gFlashAdviceGiven && (UPDTHalfMayBeTorn(UpdtHalf::Flash) || UPDTHalfMayBeTorn(UpdtHalf::Boot)))
        UPDTSetExtraMessage(kUpdtInterruptedMessage);
}
