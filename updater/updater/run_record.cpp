// The run's record: one line per half of the device a run is changing, naming the backup that
// holds that half's last whole state, kept beside that backup. One writer and one reader, here.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
#include "vlibc.h"

namespace {

// A short line; anything longer is no record of the program's.
constexpr size_t kRecordMax = 2048;

const char *HalfName(UpdtHalf half) { return half == UpdtHalf::Flash ? "flash" : "boot"; }

// Beside the half's backup: the flash's in the patch directory, the boot images' on the volume,
// where it outlives a patch directory unpacked anew as "quorb@ckup" does.
std::string RecordDir(UpdtHalf half) { return half == UpdtHalf::Flash ? gszPatchDir : gszVolume; }

std::string RecordPath(UpdtHalf half)
{
    return RecordDir(half) + "/" + (half == UpdtHalf::Flash ? kRunRecordFile : kBootRunRecordFile);
}

// The backup half's line in its record file names; empty when there is none. A line of the
// other half there counts for nothing: that half's record is kept elsewhere.
std::string ReadRecord(UpdtHalf half)
{
    const std::string path = RecordPath(half);
    struct stat st;
    UpdtFdScope fd(VLIBCFileOpenRegular(path.c_str(), O_RDONLY, 0, &st));
    if (fd.Get() < 0) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d the run record [%s] cannot be read: %m", VLIBC_MODULE, __LINE__, path.c_str());
        return "";
    }
    // The record lies on the volume, where others may plant a file: only one of the program's own
    // counts, as for a status file.
    if (!UPDTIsOwnStatusFile(st) || st.st_size > static_cast<off_t>(kRecordMax)) {
        syslog(LOG_ERR, "%s:%d [%s] is not the program's own run record: ignored", VLIBC_MODULE, __LINE__,
               path.c_str());
        return "";
    }
    std::string text(kRecordMax, '\0');
    const ssize_t cb = VLIBCFileReadBounded(fd.Get(), text.data(), text.size());
    if (cb < 0)
        return "";
    text.resize(static_cast<size_t>(cb));
    const std::string key = std::string(HalfName(half)) + " ";
    std::string backup;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start > key.size() && text.compare(start, key.size(), key) == 0)
            backup = text.substr(start + key.size(), end - start - key.size());
    }
    return backup;
}

bool SyncRecordDirectory(UpdtHalf half)
{
    UpdtFdScope dir(open(RecordDir(half).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Get() >= 0 && fsync(dir.Get()) == 0;
}

// The new record reaches the disk whole before it takes the name, so that a cut leaves either
// the old record or the new one; no backup to record is no file at all.
bool StoreRecord(UpdtHalf half, const std::string &backup)
{
    const std::string path = RecordPath(half);
    if (backup.empty())
        return VLIBCFileRemovePlanted(path.c_str()) == 0 && SyncRecordDirectory(half);
    const std::string text = std::string(HalfName(half)) + " " + backup + "\n";
    std::string temp = path + ".XXXXXX";
    UpdtFdScope fd(mkostemp(temp.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    // A failed write keeps its errno (a full volume says so) for the log.
    const bool written =
        fchmod(fd.Get(), 0600) == 0 && UPDTCksumLinesWrite(fd.Get(), text.c_str()) == 0 && fsync(fd.Get()) == 0;
    // A directory planted at the name cannot be renamed over: it goes first.
    if (!written || (rename(temp.c_str(), path.c_str()) != 0 &&
                     (VLIBCFileRemovePlanted(path.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0))) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return false;
    }
    return SyncRecordDirectory(half);
}

int Store(UpdtHalf half, const std::string &backup)
{
    if (StoreRecord(half, backup))
        return 0;
    syslog(LOG_ERR, "%s:%d fail to write the run record [%s]: %m", VLIBC_MODULE, __LINE__,
           RecordPath(half).c_str());
    return -1;
}

} // namespace

std::string UPDTRecordedBackup(UpdtHalf half) { return ReadRecord(half); }

int UPDTRecordChange(UpdtHalf half, const std::string &backup)
{
    if (backup.empty() || backup.find('\n') != std::string::npos) {
        syslog(LOG_ERR, "%s:%d no backup to record for the %s", VLIBC_MODULE, __LINE__, HalfName(half));
        return -1;
    }
    if (Store(half, backup) != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the %s is about to change; [%s] holds its last whole state", VLIBC_MODULE,
           __LINE__, HalfName(half), backup.c_str());
    return 0;
}

int UPDTRecordDone(UpdtHalf half)
{
    if (ReadRecord(half).empty())
        return 0;
    if (Store(half, "") != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d run record: the change of the %s is done", VLIBC_MODULE, __LINE__, HalfName(half));
    return 0;
}
