// Process-wide state, and the status files the caller reads: progress record, message file
// and update log.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "updater.h"
#include "vlibc.h"

int gNetworkInstall = 0;
int gEmmcBoot = 0;
int gGroupUpdate = 0;
char gszVolume[32] = "/volume1";
char gszLang[8] = "enu";
char gszUpdaterPath[1024] = "";
char gszPatchDir[256] = "";

namespace {

// Further lock attempts after the first, and the pause after each refused one.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseMicroseconds = 337;

// Read by the caller, written by the program alone.
constexpr mode_t kStatusFileMode = 0644;

// Progress values are kept within what a record of "%c:%d:" and six blanks can hold
// without leaving digits of a longer earlier record behind.
constexpr int kProgressMin = -99;
constexpr int kProgressMax = 100;

// What holds a status file's name when it is not the program's own file, for the log.
const char *PlantedKind(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "a special file";
    if (st.st_nlink != 1)
        return "a file with another link";
    if (st.st_uid == geteuid())
        return "a file others may write";
    return "another user's file";
}

constexpr size_t kProgressRecordSize = 32;

void FormatProgress(char (&szRecord)[kProgressRecordSize], char stage, int value)
{
    snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", stage, std::clamp(value, kProgressMin, kProgressMax));
}

bool LockFile(int fd, int retry)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (!retry)
        return false;
    for (int attempt = 0; attempt < kLockRetries; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        usleep(kLockPauseMicroseconds);
    }
    return false;
}

bool WriteAllAt(int fd, const char *szText, size_t length)
{
    off_t offset = 0;
    while (length > 0) {
        ssize_t written = pwrite(fd, szText, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        szText += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

} // namespace

bool UPDTIsOwnStatusFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

int UPDTClaimStatusFile(const char *szPath)
{
    // Opened for writing, so that a file with another link is refused too; what was opened is
    // what is judged, never the name looked at again.
    struct stat st;
    const int fd = VLIBCFileOpenRegular(szPath, O_RDWR, 0, &st);
    if (fd >= 0 && UPDTIsOwnStatusFile(st))
        return fd;
    if (fd >= 0)
        close(fd);
    const bool absent = fd < 0 && errno == ENOENT;
    struct stat planted;
    const bool seen = !absent && lstat(szPath, &planted) == 0;
    const int fdOwn = VLIBCFileReplaceRegular(szPath, O_RDWR, kStatusFileMode);
    if (seen && fdOwn >= 0)
        syslog(LOG_ERR, "%s:%d [%s] was %s, not the program's own file: replaced", VLIBC_MODULE, __LINE__, szPath,
               PlantedKind(planted));
    else if (seen)
        syslog(LOG_ERR, "%s:%d [%s] is %s, not the program's own file, and cannot be replaced [%m]", VLIBC_MODULE,
               __LINE__, szPath, PlantedKind(planted));
    return fdOwn;
}

void UPDTClaimMessageFile(void)
{
    // Held from here to the end, so that no one else can make the name theirs during the run: an
    // absent name gets an empty file of the program's, and an earlier message of its own stays.
    struct stat st;
    const bool seen = lstat(kMessagePath, &st) == 0;
    if (seen && UPDTIsOwnStatusFile(st))
        return;
    // Taken away first, so that the log can say where it went: what cannot be emptied is only
    // moved aside.
    char szAside[PATH_MAX] = "";
    const bool cleared = !seen || VLIBCFileRemovePlantedAside(kMessagePath, szAside, sizeof(szAside)) == 0;
    const UpdtFdScope fd(cleared ? VLIBCFileReplaceRegular(kMessagePath, O_RDWR, kStatusFileMode) : -1);
    if (seen && fd.Get() >= 0 && szAside[0] != '\0')
        syslog(LOG_ERR, "%s:%d [%s] was %s, not the program's own message: moved aside into [%s]", VLIBC_MODULE,
               __LINE__, kMessagePath, PlantedKind(st), szAside);
    else if (seen && fd.Get() >= 0)
        syslog(LOG_ERR, "%s:%d [%s] was %s, not the program's own message: removed", VLIBC_MODULE, __LINE__,
               kMessagePath, PlantedKind(st));
    else if (seen)
        syslog(LOG_ERR, "%s:%d [%s] is %s, not the program's own message, and cannot be removed [%m]", VLIBC_MODULE,
               __LINE__, kMessagePath, PlantedKind(st));
    else if (fd.Get() < 0)
        syslog(LOG_ERR, "%s:%d [%s] cannot be made the program's own [%m]", VLIBC_MODULE, __LINE__, kMessagePath);
}

int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry)
{
    const UpdtFdScope fd(UPDTClaimStatusFile(szPath));
    if (fd.Get() < 0)
        return -1;
    if (!LockFile(fd.Get(), retry))
        return -2;
    int result = WriteAllAt(fd.Get(), szText, strlen(szText)) ? 0 : -3;
    flock(fd.Get(), LOCK_UN);
    return result;
}

int UPDTSetProgress(char stage, int value)
{
    char szRecord[kProgressRecordSize];
    FormatProgress(szRecord, stage, value);
    return UPDTWriteFileLocked(kProgressPath, szRecord, 1);
}

int UPDTSetLastProgress(char stage, int value)
{
    if (UPDTSetProgress(stage, value) == 0)
        return 0;
    // Anyone may open the file for reading and keep it locked: the last record then takes the name
    // in a new file of its own, which a reader opens anew, so that no one can leave an earlier
    // record standing for the run's end.
    char szRecord[kProgressRecordSize];
    FormatProgress(szRecord, stage, value);
    if (VLIBCFileReplaceRegularWith(kProgressPath, szRecord, strlen(szRecord), kStatusFileMode) == 0)
        return 0;
    syslog(LOG_ERR, "%s:%d the last progress record cannot be written to [%s] [%m]", VLIBC_MODULE, __LINE__,
           kProgressPath);
    return -1;
}

int UPDTSetMessage(const char *szKey, const char *szValue)
{
    char szLine[1024];
    snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteFileLocked(kMessagePath, szLine, 1);
}

void UPDTAppendLog(const char *szText)
{
    if (szText == nullptr)
        return;
    const size_t cbLine = strlen(szText) + 24;
    std::unique_ptr<char, decltype(&free)> szLine(static_cast<char *>(malloc(cbLine)), free);
    if (!szLine)
        return;
    char szStamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &local);
    snprintf(szLine.get(), cbLine, "%s\t%s", szStamp, szText);
    VLIBCErrorLogSet(kUpdateLogPath, szLine.get());
}
