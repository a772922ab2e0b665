/*
 * Provides the shared machinery of the simulation: a fault table that tests write, and a journal
 * to which every request appends its outcome. A request starts with FaultFor, which counts the
 * earlier calls of the request in the journal to pick the fault line for this call. It ends with
 * Finish, which journals the outcome and turns an errno into a -1 return. Because the count comes
 * from the journal, a request that is not journalled is not counted. Cut and ReplaceStateFile let
 * the flash model die mid-request while its state files stay whole.
 */
#include "sim_core.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "sim_flash.h"

namespace sim {
namespace {

struct ErrnoName {
    const char *name;
    int value;
};

constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},   {"EBADF", EBADF},
    {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EBUSY", EBUSY},   {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS},
    {"ETIMEDOUT", ETIMEDOUT}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

// Reads an errno by name from kErrnoNames, or else as a number (strtol base 0, so "5" or "0x5").
// Other text, and numbers outside 1 to 4095 such as "0", become EIO.
int ParseErrno(const std::string &text)
{
    for (const auto &entry : kErrnoNames) {
        if (text == entry.name)
            return entry.value;
    }
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 0);
    return (end != text.c_str() && *end == '\0' && value > 0 && value < 4096) ? static_cast<int>(value) : EIO;
}

// The four flash actions and three signals are matched by name. Any other text is read as an
// errno, so a misspelled action fails the call with EIO instead of being ignored.
Fault ParseAction(const std::string &text)
{
    constexpr std::pair<const char *, FaultAction> kActions[] = {
        {"STALE", FaultAction::Stale}, {"SHORT", FaultAction::Short}, {"FLIP", FaultAction::Flip},
        {"CUT", FaultAction::Cut}};
    for (const auto &[name, action] : kActions) {
        if (text == name)
            return {action, 0};
    }
    constexpr std::pair<const char *, int> kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const auto &[name, signo] : kSignals) {
        if (text == name)
            return {FaultAction::Signal, signo};
    }
    return {FaultAction::Errno, ParseErrno(text)};
}

// NTH is "*", a number, or a range "A-B" of call numbers.
bool CallMatches(const std::string &nth, long call)
{
    if (nth == "*")
        return true;
    // Example: "2-4" gives first 2 and last 4 and matches calls 2, 3 and 4, while "3" matches call
    // 3 only. Text that is not a number parses as 0 and matches nothing, since calls count from 1.
    char *end = nullptr;
    const long first = strtol(nth.c_str(), &end, 10);
    const long last = *end == '-' ? strtol(end + 1, nullptr, 10) : first;
    return call >= first && call <= last;
}

bool Matches(const std::string &pattern, const std::string &value) { return pattern == "*" || pattern == value; }

// Calls of request on device that the journal already holds in this sandbox.
long EarlierCalls(const std::string &request, const std::string &device)
{
    std::ifstream journal(kJournalPath);
    std::string line;
    long count = 0;
    // The trailing blank keeps the calls on "/dev/mtd10" out of the count for "/dev/mtd1". Every
    // journalled outcome counts, failed and cut ones included.
    const std::string prefix = request + " " + device + " ";
    while (std::getline(journal, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++count;
    }
    return count;
}

} // namespace

std::string RequestCode(unsigned long code)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", code);
    return text;
}

std::string DeviceOf(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not terminate target, so the string is built from length. A descriptor that is
    // not open yields "?".
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length < 0)
        return "?";
    return std::string(target, static_cast<size_t>(length));
}

namespace {

// The journal's name of an errno: "EIO", or the number.
std::string ErrnoText(int err)
{
    for (const auto &entry : kErrnoNames) {
        if (entry.value == err)
            return entry.name;
    }
    return std::to_string(err);
}

} // namespace

Fault FaultOf(const std::string &request, const std::string &device)
{
    std::ifstream faults(kFaultsPath);
    if (!faults)
        return {};
    // This call's number is one past those already journalled, because FaultOf runs before the
    // request is journalled.
    const long thisCall = EarlierCalls(request, device) + 1;
    std::string line;
    while (std::getline(faults, line)) {
        std::istringstream fields(line);
        std::string req, dev, nth, action;
        // Lines with fewer than four fields, and lines starting with '#', are skipped. The first
        // matching line decides.
        if (!(fields >> req >> dev >> nth >> action) || req[0] == '#')
            continue;
        if (req != request || !Matches(dev, device) || !CallMatches(nth, thisCall))
            continue;
        const Fault fault = ParseAction(action);
        if (fault.action != FaultAction::Signal)
            return fault;
        // The signal goes to this process at once. If it is caught or ignored, the call continues
        // as if there were no fault.
        kill(getpid(), fault.err);
        return {};
    }
    return {};
}

int FaultFor(const std::string &request, const std::string &device)
{
    // Whatever the request, the chip first takes over what other programs wrote to its windows.
    FlashAbsorb();
    const Fault fault = FaultOf(request, device);
    // Power lost before the request reached the device.
    if (fault.action == FaultAction::Cut)
        Cut(request, device, "-");
    // Cut does not return, so only None, Errno and the other actions reach this point; None
    // carries err 0.
    if (fault.action == FaultAction::None || fault.action == FaultAction::Errno)
        return fault.err;
    // Stale, Short, Flip and Signal are not errno actions, so a request that takes only an errno
    // answers them with EINVAL.
    return EINVAL;
}

void ReplaceStateFile(const std::string &path, const std::string &text)
{
    // Not synced: a kill of the program loses nothing the kernel took, and the simulated power
    // cut is such a kill; only the host's own crash would, which the sandbox does not outlive.
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the XXXXXX of temp and creates the file with mode 0600, hence the fchmod
    // to 0644.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    bool written = fchmod(fd, 0644) == 0;
    // Writes until done, stopping on an error or a zero-byte write. Any failure unlinks the
    // temporary file and leaves the old state file as it was.
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t count = write(fd, text.data() + done, text.size() - done);
        written = count > 0;
        done += written ? static_cast<size_t>(count) : 0;
    }
    if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
}

void JournalAppend(const std::string &path, const std::string &line)
{
    // O_APPEND keeps lines of concurrent writers whole; without /sim there is no journal.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // One write per line; a short or failed write is not retried.
    ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

void JournalResult(const std::string &request, const std::string &device, const std::string &detail,
                   const std::string &result)
{
    JournalAppend(kJournalPath, request + " " + device + " " + detail + " -> " + result + "\n");
}

void Journal(const std::string &request, const std::string &device, const std::string &detail, int err)
{
    JournalResult(request, device, detail, err == 0 ? "0" : "-1 " + ErrnoText(err));
}

void Cut(const std::string &request, const std::string &device, const std::string &detail)
{
    JournalResult(request, device, detail, "CUT");
    // SIGKILL cannot be caught, so no handler or destructor runs. _exit(137), the status a shell
    // shows for a SIGKILL death, covers a failed kill.
    kill(getpid(), SIGKILL);
    _exit(137);
}

// errno is set after journalling, because the journal's own file calls may change it.
int Finish(const std::string &request, const std::string &device, const std::string &detail, int err)
{
    Journal(request, device, detail, err);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace sim
