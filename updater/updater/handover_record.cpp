// The hand-over's record: what it moves out of the patch directory onto the volume, one line per
// move, appended and synced before each move, so that a run killed before it could move the files
// back leaves the next run from the same patch directory what it needs to do so. A line names the
// patch directory and the moved object by identity (device, inode, type, owner: a rename keeps
// them), never by trust in what a name holds now.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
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

// Far above the four lines a hand-over writes; anything longer is no record of the program's.
constexpr size_t kRecordMax = 64 * 1024;

int gRecordFd = -1;

std::string RecordPath() { return UPDTRecordDir() + "/" + kHandOverRecordFile; }

bool PatchDirectoryIdentity(struct stat &st) { return stat(gszPatchDir, &st) == 0 && S_ISDIR(st.st_mode); }

// "PATCHDEV PATCHINO DEV INO TYPE UID NAME VOLUMEPATH\n"; none for a path with a line end.
bool FormatLine(const UpdtHandedOver &moved, std::string &line)
{
    struct stat patch;
    if (!PatchDirectoryIdentity(patch) || moved.volumePath.find('\n') != std::string::npos ||
        moved.patchName.find_first_of(" \n") != std::string::npos)
        return false;
    char szHead[256];
    snprintf(szHead, sizeof(szHead), "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %u ",
             static_cast<uint64_t>(patch.st_dev), static_cast<uint64_t>(patch.st_ino),
             static_cast<uint64_t>(moved.moved.st_dev), static_cast<uint64_t>(moved.moved.st_ino),
             static_cast<unsigned>(moved.moved.st_mode & S_IFMT), static_cast<unsigned>(moved.moved.st_uid));
    line = szHead + moved.patchName + " " + moved.volumePath + "\n";
    return true;
}

// One whole line of the record, when it is of the patch directory patch.
bool ParseLine(const std::string &line, const struct stat &patch, UpdtHandedOver &moved)
{
    uint64_t patchDev, patchIno, dev, ino;
    unsigned type, uid;
    int nameStart = 0, nameEnd = 0;
    if (sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %u %u %n%*s%n", &patchDev, &patchIno,
               &dev, &ino, &type, &uid, &nameStart, &nameEnd) != 6 ||
        nameEnd <= nameStart || static_cast<size_t>(nameEnd) + 1 >= line.size() || line[nameEnd] != ' ')
        return false;
    if (patchDev != static_cast<uint64_t>(patch.st_dev) || patchIno != static_cast<uint64_t>(patch.st_ino))
        return false;
    moved = {};
    moved.patchName = line.substr(nameStart, nameEnd - nameStart);
    moved.volumePath = line.substr(nameEnd + 1);
    moved.moved.st_dev = static_cast<dev_t>(dev);
    moved.moved.st_ino = static_cast<ino_t>(ino);
    moved.moved.st_mode = static_cast<mode_t>(type);
    moved.moved.st_uid = static_cast<uid_t>(uid);
    moved.fromRecord = true;
    return true;
}

bool AppendLine(int fd, const UpdtHandedOver &moved)
{
    std::string line;
    return FormatLine(moved, line) && UPDTCksumLinesWrite(fd, line.c_str()) == 0 && fsync(fd) == 0;
}

void CloseRecord()
{
    if (gRecordFd >= 0)
        close(gRecordFd);
    gRecordFd = -1;
}

} // namespace

void UPDTHandOverRecordAppend(const UpdtHandedOver &moved)
{
    // The first move of a run replaces what an earlier run recorded: its moves are its own.
    if (gRecordFd < 0) {
        gRecordFd = VLIBCFileReplaceRegular(RecordPath().c_str(), O_WRONLY | O_APPEND, 0600);
        if (gRecordFd >= 0)
            UPDTSyncDirectory(UPDTRecordDir().c_str());
    }
    if (gRecordFd < 0 || !AppendLine(gRecordFd, moved))
        syslog(LOG_ERR, "%s:%d fail to record the move of %s in [%s]: %m", VLIBC_MODULE, __LINE__,
               moved.patchName.c_str(), RecordPath().c_str());
}

void UPDTHandOverRecordStore(const std::vector<UpdtHandedOver> &handedOver)
{
    CloseRecord();
    const std::string path = RecordPath();
    if (handedOver.empty()) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && VLIBCFileRemovePlanted(path.c_str()) == 0)
            UPDTSyncDirectory(UPDTRecordDir().c_str());
        return;
    }
    for (const UpdtHandedOver &moved : handedOver)
        UPDTHandOverRecordAppend(moved);
}

bool UPDTHandOverRecordRead(std::vector<UpdtHandedOver> &handedOver)
{
    std::string text;
    struct stat patch;
    if (!UPDTReadOwnFile(RecordPath(), kRecordMax, "hand-over record", text) || !PatchDirectoryIdentity(patch))
        return false;
    std::vector<UpdtHandedOver> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        UpdtHandedOver moved;
        if (!ParseLine(text.substr(start, end - start), patch, moved)) {
            syslog(LOG_ERR, "%s:%d the hand-over record [%s] is of another patch directory, or damaged: left alone",
                   VLIBC_MODULE, __LINE__, RecordPath().c_str());
            return false;
        }
        lines.push_back(moved);
    }
    handedOver = std::move(lines);
    return true;
}
