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

// A record's temporary that a kill left: the record's name, a dot and six more characters.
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
// names ("" for none). A line of the other half there counts for nothing.
struct RecordLine {
    bool recorded = false;
    std::string backup;
};

RecordLine ReadRecord(UpdtHalf half)
{
    ClearRecordLeftovers();
    const std::string path = RecordPath(half);
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d the run record [%s] cannot be read: %m", VLIBC_MODULE, __LINE__, path.c_str());
        return {};
    }
    // The record lies on the volume, where others may plant a file: only one of the program's own
    // counts, as for a status file.
    if (!UPDTIsOwnStatusFile(st) || st.st_size > static_cast<off_t>(kRecordMax)) {
        syslog(LOG_ERR, "%s:%d [%s] is not the program's own run record: ignored", VLIBC_MODULE, __LINE__,
               path.c_str());
        return {};
    }
    std::string text(kRecordMax, '\0');
    const ssize_t cb = VLIBCFileReadBounded(fd.Get(), text.data(), text.size());
    if (cb < 0)
        return {};
    text.resize(static_cast<size_t>(cb));
    const std::string key = std::string(HalfName(half)) + " ";
    RecordLine line;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start <= key.size() || text.compare(start, key.size(), key) != 0)
            continue;
        const std::string value = text.substr(start + key.size(), end - start - key.size());
        line = {true, value == kNoBackup ? "" : value};
    }
    return line;
}

// The new record reaches the disk whole before it takes the name, so that a cut leaves either
// the old record or the new one; no line to record is no file at all. The records' directory is
// made when it is missing.
bool StoreRecord(UpdtHalf half, const std::string &value)
{
    const std::string path = RecordPath(half);
    const std::string dir = UPDTRecordDir();
    if (value.empty())
        return VLIBCFileRemovePlanted(path.c_str()) == 0 && UPDTSyncDirectory(dir);
    ClearRecordLeftovers();
    if (access(dir.c_str(), F_OK) != 0 && QUORFSMkdirP(dir.c_str(), nullptr, 0, -1, -1, 0755) != 0)
        return false;
    const std::string text = std::string(HalfName(half)) + " " + value + "\n";
    return UPDTRecordFileStore(path, [&text](int fd) { return UPDTCksumLinesWrite(fd, text.c_str()) == 0; }) == 0;
}

int Store(UpdtHalf half, const std::string &value)
{
    if (StoreRecord(half, value))
        return 0;
    const int err = errno;
    const std::string path = RecordPath(half);
    syslog(LOG_ERR, "%s:%d fail to write the run record [%s]: %s", VLIBC_MODULE, __LINE__, path.c_str(),
           strerror(err));
    errno = err;
    return -1;
}

// A change that cannot be recorded is not made: the user learns which file and why.
int StoreBeforeChange(UpdtHalf half, const std::string &value)
{
    if (Store(half, value) == 0)
        return 0;
    const int err = errno;
    char szMessage[512];
    snprintf(szMessage, sizeof(szMessage), kUpdtRecordUnwritableFormat, RecordPath(half).c_str(), strerror(err));
    UPDTSetExtraMessage(szMessage);
    return -1;
}

} // namespace

bool UPDTSyncDirectory(const std::string &dir)
{
    UpdtFdScope fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Get() >= 0 && fsync(fd.Get()) == 0;
}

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
    return UPDTSyncDirectory(slash == 0 ? "/" : path.substr(0, slash)) ? 0 : -1;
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
    if (StoreBeforeChange(half, backup) != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the %s is about to change; [%s] holds its last whole state", VLIBC_MODULE,
           __LINE__, HalfName(half), backup.c_str());
    return 0;
}

int UPDTRecordUnbackedChange(UpdtHalf half)
{
    if (UPDTChangeRecorded(half))
        return 0;
    if (StoreBeforeChange(half, kNoBackup) != 0)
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
    return Store(half, kNoBackup);
}

bool UPDTHalfMayBeTorn(UpdtHalf half)
{
    const RecordLine line = ReadRecord(half);
    return line.recorded && line.backup.empty();
}

int UPDTRecordDone(UpdtHalf half)
{
    if (!ReadRecord(half).recorded)
        return 0;
    if (Store(half, "") != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the change of the %s is done", VLIBC_MODULE, __LINE__, HalfName(half));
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

void UPDTSetMessageForTornHalf(void)
{
    if (UPDTHalfMayBeTorn(UpdtHalf::Flash) || UPDTHalfMayBeTorn(UpdtHalf::Boot))
        UPDTSetExtraMessage(kUpdtInterruptedMessage);
}
