// Post-action of the update run: the System-Migration copy, then the hand-over of the system
// archive, the package folder and two archives to the data volume under fixed names.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kArchive = "hda1.tgz";
constexpr const char *kDecompressed = "QuorUpgrade.tar";
constexpr const char *kMoved = "QuorUpgrade.tar.gz";
constexpr const char *kVolumeList = "checksum.quor";
constexpr int64_t kVolumeMarginKB = 10240;
constexpr int kPathSize = 4096;

// Progress of the whole post-action when the archive has reached its expected size.
constexpr int64_t kDecompressedProgress = 70;

// The patch's other members and the names they get on the volume.
struct MemberMove {
    const char *szSource;
    const char *szTarget;
};
constexpr MemberMove kMemberMoves[] = {
    {"packages", "QuorUpgradePackages"},
    {"indexdb.txz", "QuorUpgradeIndexdb.txz"},
    {"quorhdpack_img.txz", "QuorUpgradeQuorhdpackImg.txz"},
};

struct Path {
    char sz[kPathSize];
};

Path Join(const char *szDir, const char *szName)
{
    Path path;
    snprintf(path.sz, sizeof(path.sz), "%s/%s", szDir, szName);
    return path;
}

bool Exists(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0;
}

int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

// A stale file or folder at a target name is removed first, so that a move never lands inside
// an old folder of that name.
bool RemoveStale(const char *szPath)
{
    if (!Exists(szPath))
        return true;
    return VLIBCProcExeclQuiet("/bin/rm", "-rf", "--", szPath, nullptr) == 0;
}

// mv -f SOURCE TARGET, logged as szCommand when it fails; szPatchName, the source's name in the
// patch directory, is noted before and after, so that the patch gets it back if the run ends early.
bool MoveReplacing(const char *szCommand, const char *szPatchName, const char *szSource, const char *szTarget)
{
    if (!RemoveStale(szTarget))
        return false;
    UPDTNoteHandingOver(szPatchName, szSource, szTarget);
    if (UPDTExecuteArgs(szCommand, "/bin/mv", "-f", "--", szSource, szTarget) != 0)
        return false;
    UPDTNoteHandedOver(szPatchName, szTarget);
    return true;
}

// Decompress when asked to, or when the volume keeps a margin beyond everything the patch
// unpacks to; else the archive is moved as it is.
bool ShouldDecompress(const PATCH_VERSION_INFO *pPatch, const UPDT_RUN_OPTIONS *pOptions)
{
    if (pOptions->decompress)
        return true;
    int64_t need = 0;
    for (int64_t size : {pPatch->extractsize, pPatch->packageextractsize, pPatch->indexdbextractsize,
                         pPatch->quorhdpackimgextractsize})
        need = SaturatingAdd(need, size);
    if (need < 1) {
        syslog(LOG_ERR, "%s:%d Bad parameters %lld", VLIBC_MODULE, __LINE__, static_cast<long long>(need));
        return false;
    }
    struct statfs st;
    if (statfs(gszVolume, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", VLIBC_MODULE, __LINE__, gszVolume);
        return false;
    }
    uint64_t freeBytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_bsize), &freeBytes))
        freeBytes = UINT64_MAX;
    const uint64_t freeKB = freeBytes / 1024;
    const uint64_t requireKB = static_cast<uint64_t>(SaturatingAdd(need, kVolumeMarginKB));
    if (requireKB <= freeKB)
        return true;
    syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", VLIBC_MODULE, __LINE__,
           static_cast<unsigned long long>(requireKB), static_cast<unsigned long long>(freeKB));
    return false;
}

// 0.7 x (KB x 100 / extractsize), both steps truncated, kept within 0..100. No value when the
// expected size is unknown.
bool DecompressProgress(int64_t sizeBytes, int64_t extractKB, int &value)
{
    if (extractKB <= 0)
        return false;
    const int64_t sizeKB = std::max<int64_t>(sizeBytes, 0) / 1024;
    const int64_t percent = sizeKB > INT64_MAX / 100 ? INT64_MAX : sizeKB * 100 / extractKB;
    value = static_cast<int>(std::min<int64_t>(percent, 1000) * kDecompressedProgress / 100);
    value = std::min(value, 100);
    return true;
}

// SIGCHLD is held back while the child runs, so that a one-second pause can end as soon as
// the child does; the mask is given back on every way out.
class ChildSignalScope {
public:
    ChildSignalScope()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set_, &saved_);
    }
    ~ChildSignalScope() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    ChildSignalScope(const ChildSignalScope &) = delete;
    ChildSignalScope &operator=(const ChildSignalScope &) = delete;
    const sigset_t &Saved() const { return saved_; }
    // Pauses for a second, or less when a child ends meanwhile.
    void Pause() const
    {
        const timespec second = {1, 0};
        sigtimedwait(&set_, nullptr, &second);
    }

private:
    sigset_t set_;
    sigset_t saved_;
};

// The child: "xz" runs directly, reading the archive the parent opened and writing into the
// target it made, so that neither name is looked up again.
[[noreturn]] void RunXz(const ChildSignalScope &signals, int fdArchive, int fdTarget)
{
    sigprocmask(SIG_SETMASK, &signals.Saved(), nullptr);
    if (dup2(fdArchive, STDIN_FILENO) == STDIN_FILENO && dup2(fdTarget, STDOUT_FILENO) == STDOUT_FILENO)
        execl("/usr/bin/xz", "xz", "-cd", nullptr);
    _exit(1);
}

// A descriptor above the standard streams, which the child's "/dev/null" would take the place of.
int AboveStandardStreams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void ReportDecompression(const char *szTarget, int64_t extractKB, int64_t &lastSize)
{
    struct stat st;
    if (stat(szTarget, &st) == 0)
        lastSize = st.st_size;
    else if (errno != ENOENT)
        syslog(LOG_ERR, "%s:%d failed to stat %s, err=%m", VLIBC_MODULE, __LINE__, szTarget);
    int value;
    if (DecompressProgress(lastSize, extractKB, value))
        UPDTSetProgress('C', value);
}

// Polls the child: at once, then after every pause, reporting how far the target has grown.
// Its exit status, or -1 when it was ended by a signal or is lost, as UPDTExecute counts them.
// A termination signal of the run ends the child, so that the run stops without waiting for it;
// it is sent at every poll, as one that reached the child before its program started is lost.
int AwaitDecompression(pid_t pid, const ChildSignalScope &signals, const char *szTarget, int64_t extractKB)
{
    int64_t lastSize = 0;
    for (;;) {
        if (UPDTStopSignal() != 0)
            kill(pid, SIGTERM);
        int status = 0;
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (waited < 0 && errno != EINTR)
            return -1;
        ReportDecompression(szTarget, extractKB, lastSize);
        signals.Pause();
    }
}

// The archive (fdArchive) decompressed into szTarget, made anew: never a link followed elsewhere.
bool Decompress(const PATCH_VERSION_INFO *pPatch, int fdArchive, const char *szSource, const char *szTarget)
{
    syslog(LOG_ERR, "%s:%d Decompress %s to %s", VLIBC_MODULE, __LINE__, kArchive, kDecompressed);
    char szCommand[kPathSize * 2 + 32];
    snprintf(szCommand, sizeof(szCommand), "/usr/bin/xz -cd %s > %s", szSource, szTarget);
    const UpdtFdScope target(
        AboveStandardStreams(RemoveStale(szTarget) ? VLIBCFileReplaceRegular(szTarget, O_WRONLY, 0644) : -1));
    if (target.Get() < 0) {
        syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", VLIBC_MODULE, __LINE__, szCommand);
        return false;
    }
    ChildSignalScope signals;
    const pid_t pid = VLIBCProcFork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d VLIBCProcFork fail[0x%04X %s:%d]", VLIBC_MODULE, __LINE__, VLIBCErrorGetCode(),
               VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return false;
    }
    if (pid == 0)
        RunXz(signals, fdArchive, target.Get());
    const int ret = AwaitDecompression(pid, signals, szTarget, pPatch->extractsize);
    if (ret == 0)
        return true;
    UPDTLogExecuteFailure(szCommand, ret);
    syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", VLIBC_MODULE, __LINE__, szCommand);
    return false;
}

bool MoveArchive(const char *szSource, const char *szTarget)
{
    syslog(LOG_ERR, "%s:%d Move %s to %s", VLIBC_MODULE, __LINE__, kArchive, kMoved);
    char szCommand[kPathSize * 2 + 32];
    snprintf(szCommand, sizeof(szCommand), "/bin/mv -f %s/%s %s/%s", gszPatchDir, kArchive, gszVolume, kMoved);
    if (MoveReplacing(szCommand, kArchive, szSource, szTarget))
        return true;
    syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", VLIBC_MODULE, __LINE__, szCommand);
    return false;
}

// The last line cksum prints for the base name, without its newline. A cksum that fails or
// prints nothing gives no line: a made-up one would only fail the check on the other side.
bool CksumLine(const char *szBase, std::string &line)
{
    FILE *pipe = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szBase, nullptr);
    if (pipe == nullptr) {
        syslog(LOG_ERR, "%s:%d cksum popen failed!", VLIBC_MODULE, __LINE__);
        return false;
    }
    char *szLine = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool any = false;
    while ((length = getline(&szLine, &capacity, pipe)) >= 0) {
        line.assign(szLine, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        any = true;
    }
    free(szLine);
    const int status = VLIBCProcPclose(pipe);
    if (any && !line.empty() && status == 0)
        return true;
    syslog(LOG_ERR, "%s:%d cksum failed for %s, status %d", VLIBC_MODULE, __LINE__, szBase, status);
    return false;
}

// While the checksum line is made the volume is the current directory, so that cksum prints
// the archive's name as the list beside it names it. The run's directory is taken back on
// every way out.
class DirectoryVisit {
public:
    DirectoryVisit() : home_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~DirectoryVisit() { Leave(); }
    DirectoryVisit(const DirectoryVisit &) = delete;
    DirectoryVisit &operator=(const DirectoryVisit &) = delete;
    bool Remembered() const { return home_ >= 0; }
    bool Enter(const char *szDir) { return chdir(szDir) == 0; }
    bool Leave()
    {
        if (home_ < 0)
            return true;
        const bool back = fchdir(home_) == 0;
        close(home_);
        home_ = -1;
        return back;
    }

private:
    int home_;
};

// The one-line list beside the archive: what cksum prints, then the stored sample position
// (offset plus size) and the sample's sum.
bool WriteListLine(const char *szDir, const std::string &cksum, int position, int sum, int size)
{
    char szLine[256];
    const int length = snprintf(szLine, sizeof(szLine), "%s %lld %lld\n", cksum.c_str(),
                                static_cast<long long>(position) + size, static_cast<long long>(sum));
    const Path list = Join(szDir, kVolumeList);
    const int fd = UPDTCksumLinesCreate(list.sz);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d Failed to open file %s", VLIBC_MODULE, __LINE__, list.sz);
        return false;
    }
    // A line cut short, or written in part, would name no file the list could verify.
    const bool written =
        length > 0 && length < static_cast<int>(sizeof(szLine)) && UPDTCksumLinesWrite(fd, szLine) == 0;
    if (close(fd) != 0 || !written) {
        syslog(LOG_ERR, "%s:%d writing unequal bytes to file", VLIBC_MODULE, __LINE__);
        return false;
    }
    return true;
}

bool MakeArchiveChecksum(const char *szDir, const char *szBase, const char *szPath)
{
    DirectoryVisit visit;
    if (!visit.Remembered()) {
        syslog(LOG_ERR, "%s:%d Failed to getcwd [%m]", VLIBC_MODULE, __LINE__);
        return false;
    }
    if (!visit.Enter(szDir)) {
        syslog(LOG_ERR, "%s:%d Failed to chdir [%m]", VLIBC_MODULE, __LINE__);
        return false;
    }
    if (!VLIBCFileIsRegular(szBase)) {
        syslog(LOG_ERR, "%s:%d %s not exists!", VLIBC_MODULE, __LINE__, szPath);
        return false;
    }
    std::string cksum;
    if (!CksumLine(szBase, cksum))
        return false;
    int position = -1, sum = 0, size = 0;
    if (QUORCksumSampleGet(szPath, &position, &sum, &size) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to calculate checksum of %s", VLIBC_MODULE, __LINE__, szPath);
        return false;
    }
    if (!WriteListLine(szDir, cksum, position, sum, size))
        return false;
    if (!visit.Leave()) {
        syslog(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", VLIBC_MODULE, __LINE__, gszPatchDir);
        return false;
    }
    syslog(LOG_ERR, "%s:%d checksum of %s is written", VLIBC_MODULE, __LINE__, szPath);
    return true;
}

bool WriteArchiveChecksum(const char *szDir, const char *szBase)
{
    const Path path = Join(szDir, szBase);
    if (MakeArchiveChecksum(szDir, szBase, path.sz))
        return true;
    syslog(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", VLIBC_MODULE, __LINE__, path.sz, gszVolume);
    return false;
}

// The archive as the patch directory holds it, opened by the rule for planted names; -1 (logged)
// when it is no regular file of the patch.
int OpenArchive(const char *szSource)
{
    const int fd = AboveStandardStreams(VLIBCFileOpenRegular(szSource, O_RDONLY, 0, nullptr));
    if (fd < 0)
        syslog(LOG_ERR, "%s:%d %s cannot be read, or is no regular file of the patch [%m]", VLIBC_MODULE, __LINE__,
               szSource);
    return fd;
}

// "hda1.tgz" decompressed into the volume, or moved there as it is, with its checksum line. The
// archive must be the patch's own regular file: a FIFO would hold the hand-over up for good, and
// a link may lead anywhere.
bool HandOverArchive(const PATCH_VERSION_INFO *pPatch, const UPDT_RUN_OPTIONS *pOptions)
{
    const Path source = Join(gszPatchDir, kArchive);
    const UpdtFdScope archive(OpenArchive(source.sz));
    if (archive.Get() < 0)
        return false;
    const bool decompress = ShouldDecompress(pPatch, pOptions);
    const char *szName = decompress ? kDecompressed : kMoved;
    const Path target = Join(gszVolume, szName);
    const bool handedOver =
        decompress ? Decompress(pPatch, archive.Get(), source.sz, target.sz) : MoveArchive(source.sz, target.sz);
    return handedOver && WriteArchiveChecksum(gszVolume, szName);
}

// The other members follow when the patch has them; a failed move is only logged.
void MoveMembers()
{
    for (const MemberMove &move : kMemberMoves) {
        const Path source = Join(gszPatchDir, move.szSource);
        if (access(source.sz, F_OK) != 0)
            continue;
        const Path target = Join(gszVolume, move.szTarget);
        char szCommand[kPathSize * 2 + 32];
        snprintf(szCommand, sizeof(szCommand), "/bin/mv -f %s %s", source.sz, target.sz);
        if (!MoveReplacing(szCommand, move.szSource, source.sz, target.sz))
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", VLIBC_MODULE, __LINE__, move.szSource, gszVolume,
                   move.szTarget);
    }
}

} // namespace

int UPDTCheckArchive(void)
{
    const Path source = Join(gszPatchDir, kArchive);
    struct stat st;
    if (lstat(source.sz, &st) != 0 && errno == ENOENT)
        return UPDT_OK;
    const UpdtFdScope archive(OpenArchive(source.sz));
    if (archive.Get() >= 0)
        return UPDT_OK;
    syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_HANDOVER;
}

int UPDTPostAction(const PATCH_VERSION_INFO *pPatch, const UPDT_RUN_OPTIONS *pOptions)
{
    if ((pOptions->migration || !pOptions->smallUpdate) && !VLIBCConfIsPortbox()) {
        if (UPDTSystemMigrationCopy() != 0 && VLIBCConfSupportDualHead() == 1) {
            syslog(LOG_ERR, "%s:%d Failed to backup image", VLIBC_MODULE, __LINE__);
            return UPDT_ERR_MIGRATION_DUALHEAD;
        }
    }
    if (pOptions->smallUpdate)
        return UPDT_OK;
    if (access(Join(gszPatchDir, kArchive).sz, F_OK) == 0 && !HandOverArchive(pPatch, pOptions)) {
        UPDTRemoveUpgradeFiles();
        syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_HANDOVER;
    }
    UPDTSetProgress('C', kDecompressedProgress);
    MoveMembers();
    return UPDT_OK;
}
