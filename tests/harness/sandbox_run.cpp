// sandbox-run [OPTIONS] -- PROGRAM [ARGS...]
// Runs one program in a fresh sandbox and prints its output, its syslog lines and the
// sandbox's status files, for demonstrations and for looking at a run by hand; --help lists the
// options. The options may come in any order: they are read into a plan first, which is then
// carried out in a fixed order (see ApplyPlan).
// Each --reboot reboots the simulated device after a run, as after a power cut, and runs the
// program again. Exits with the last run's exit status (128 + the signal when it was killed). When bubblewrap or
// the harness fails, or the program does not end within the time limit, it prints
// "sandbox-run: " and the reason on standard error and exits 125, a status the program never uses.
// Interrupted (SIGINT, SIGTERM, SIGHUP, or a reader of its output that went away), it ends the
// program, removes the sandbox with its mounts and loop devices, and then dies of that signal.
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sandbox.h"

namespace {

constexpr int kHarnessFailure = 125;
constexpr int kTimeLimitSeconds = 120;

// The status files shown after a run, in this order.
constexpr const char *kStatusFiles[] = {"/tmp/update.progress", "/tmp/update.message", "/tmp/customized_reason",
                                        "/var/log/quorupdate.log", "/sim/journal"};

// The signal that stopped the tool, or 0; set by a signal handler or by a failed write of the output.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: records the first stop and ends the program; the main flow cleans up.
void Stop(int signal)
{
    int none = 0;
    gStopSignal.compare_exchange_strong(none, signal);
    sandbox::StopRuns();
}

bool Stopped() { return gStopSignal != 0; }

// A write to a reader that went away fails with EPIPE instead of killing the tool before it
// has cleaned up. The handler, unlike SIG_IGN, is not inherited by the program.
void IgnoreBrokenPipe(int) {}

void CatchStopSignals()
{
    struct sigaction action = {};
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = Stop;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    action.sa_handler = IgnoreBrokenPipe;
    sigaction(SIGPIPE, &action, nullptr);
}

// After the cleanup, ends the way the stopping signal would have ended the tool at once.
void EndAsStopped()
{
    const int signal = gStopSignal;
    if (signal == 0)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

// Flushes standard output; a write that failed (its reader went away) stops the tool as SIGPIPE would.
bool OutputLost()
{
    std::cout.flush();
    if (std::cout)
        return false;
    Stop(SIGPIPE);
    return true;
}

int Failed(const std::string &reason)
{
    std::cout.flush();
    fprintf(stderr, "sandbox-run: %s\n", reason.c_str());
    return kHarnessFailure;
}

// What the command line asks for. ApplyPlan carries it out, whatever the order of the options.
struct Plan {
    bool help = false;
    bool keep = false;
    bool initrd = true;
    bool ownSbin = false;
    int reboots = 0;
    uint64_t volumeSize = 0;   // 0: "/volume1" stays a plain directory
    std::string rootPartition; // empty: no "/tmpRoot"
    std::string watched;
    std::vector<std::string> listed, trees, files, blocks;
    std::vector<std::string> command;
};

// One option: its name, the name of its value in the usage (nullptr: it takes none), whether it
// may be repeated, what it does, and how it goes into the plan ("" or why the value is unfit).
// A later value of an option that is not repeated replaces an earlier one.
struct Option {
    const char *szName;
    const char *szValue;
    bool repeated;
    const char *szHelp;
    std::string (*take)(Plan &plan, const char *szValue);
};

// A size in bytes: decimal digits only, above 0 (a tmpfs of size 0 would have no limit at all).
std::string TakeVolumeSize(Plan &plan, const char *szValue)
{
    errno = 0;
    char *pEnd = nullptr;
    const unsigned long long bytes = strtoull(szValue, &pEnd, 10);
    if (!isdigit(static_cast<unsigned char>(szValue[0])) || *pEnd != '\0' || errno != 0 || bytes == 0)
        return std::string("--volume-size wants a number of bytes above 0: ") + szValue;
    plan.volumeSize = bytes;
    return "";
}

constexpr Option kOptions[] = {
    {"--help", nullptr, false, "prints this text and exits 0",
     [](Plan &plan, const char *) { plan.help = true; return std::string(); }},
    {"--keep", nullptr, false,
     "leaves the sandbox directory, its mounts and loop devices behind and prints them with the commands that remove them",
     [](Plan &plan, const char *) { plan.keep = true; return std::string(); }},
    {"--no-initrd", nullptr, false, "no \"/initrd\" (a network install)",
     [](Plan &plan, const char *) { plan.initrd = false; return std::string(); }},
    {"--own-sbin", nullptr, false, "a writable \"/sbin\" with stand-ins for sfdisk, reboot, halt and poweroff",
     [](Plan &plan, const char *) { plan.ownSbin = true; return std::string(); }},
    {"--volume-size", "BYTES", false, "makes \"/volume1\" a file system of that size", TakeVolumeSize},
    {"--root-partition", "SOURCE", false, "mounts a file system named SOURCE at \"/tmpRoot\"",
     [](Plan &plan, const char *szValue) { plan.rootPartition = szValue; return std::string(); }},
    {"--watch", "PATH", false, "prints the sandbox file PATH each time its content changes",
     [](Plan &plan, const char *szValue) { plan.watched = szValue; return std::string(); }},
    {"--list", "DIR", true, "prints what the sandbox directory DIR holds afterwards",
     [](Plan &plan, const char *szValue) { plan.listed.push_back(szValue); return std::string(); }},
    {"--tree", "HOSTDIR", true, "copies in a host directory laid out like the sandbox; without its \"harness/sfdisk.out\" (or a --file of it) the sfdisk stand-in answers a system partition of 2.4 GB",
     [](Plan &plan, const char *szValue) { plan.trees.push_back(szValue); return std::string(); }},
    {"--file", "SANDBOX_PATH=HOST_FILE", true, "copies a host file to SANDBOX_PATH (mode 0755), over what a tree put there",
     [](Plan &plan, const char *szValue) { plan.files.push_back(szValue); return std::string(); }},
    {"--block", "PATH=IMAGE", true, "attaches a file system image to a loop device seen as the block device PATH",
     [](Plan &plan, const char *szValue) { plan.blocks.push_back(szValue); return std::string(); }},
    {"--reboot", nullptr, true, "after the run, reboots the simulated device as after a power cut and runs again",
     [](Plan &plan, const char *) { ++plan.reboots; return std::string(); }},
};

std::string Usage(const char *szSelf)
{
    std::string usage = std::string("usage: ") + szSelf;
    for (const auto &option : kOptions) {
        usage += std::string(" [") + option.szName + (option.szValue != nullptr ? std::string(" ") + option.szValue : "") +
                 "]" + (option.repeated ? "..." : "");
    }
    return usage + " -- PROGRAM [ARGS...]\n";
}

// The usage and a line for each option.
std::string Help(const char *szSelf)
{
    std::string help = Usage(szSelf);
    for (const auto &option : kOptions) {
        const std::string name = std::string(option.szName) + (option.szValue != nullptr ? std::string(" ") + option.szValue : "");
        help += "  " + name + std::string(name.size() < 32 ? 32 - name.size() : 1, ' ') + option.szHelp + "\n";
    }
    return help;
}

const Option *FindOption(const char *szName)
{
    for (const auto &option : kOptions) {
        if (strcmp(option.szName, szName) == 0)
            return &option;
    }
    return nullptr;
}

// Reads the command line into plan; "" or why it cannot be used. --help ends the reading.
std::string ReadCommandLine(int argc, char **argv, Plan &plan)
{
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        const Option *pOption = FindOption(argv[i]);
        if (pOption == nullptr || (pOption->szValue != nullptr && i + 1 >= argc))
            return std::string("unknown option or missing value: ") + argv[i];
        const std::string problem = pOption->take(plan, pOption->szValue != nullptr ? argv[++i] : nullptr);
        if (!problem.empty() || plan.help)
            return problem;
    }
    plan.command.assign(argv + std::min(i + 1, argc), argv + argc);
    if (plan.command.empty())
        return "no program given";
    // Run binds the directory of a host program; a relative path would name nothing there.
    if (plan.command[0][0] != '/')
        return "PROGRAM must be an absolute host path";
    return "";
}

// Splits the value of option, of the form "PATH=VALUE" (its parts named in form); "" or what is
// wrong with it. PATH is a path inside the sandbox: absolute, and without a ".." that would lead
// out of the sandbox's own directories.
std::string SplitMapping(const char *szOption, const char *szForm, const std::string &mapping, std::string &path,
                         std::string &value)
{
    const std::string wanted = std::string(szOption) + " wants " + szForm;
    const size_t eq = mapping.find('=');
    if (eq == std::string::npos)
        return wanted + ", without \"=\" in: " + mapping;
    path = mapping.substr(0, eq);
    value = mapping.substr(eq + 1);
    if (path.empty() || path[0] != '/' || ("/" + path + "/").find("/../") != std::string::npos)
        return wanted + ", its path inside the sandbox absolute and without \"..\": " + mapping;
    return "";
}

std::string CopyHostFile(sandbox::Sandbox &box, const std::string &mapping)
{
    std::string path, hostFile;
    if (std::string problem = SplitMapping("--file", "SANDBOX_PATH=HOST_FILE", mapping, path, hostFile); !problem.empty())
        return problem;
    // A link on the host is followed; a FIFO or a device is named, never opened.
    std::error_code error;
    const std::string real = std::filesystem::canonical(hostFile, error);
    std::string content, whatElse;
    if (error || !sandbox::ReadRegularFile(real, content, &whatElse))
        return "cannot read the host file " + hostFile + " of --file " + mapping + ": " +
               (error ? error.message() : whatElse.empty() ? std::string("it is gone") : "it is " + whatElse);
    box.WriteFile(path, content, 0755);
    return "";
}

// A file system image seen as a block device; it holds what the program wrote there.
std::string AttachImage(sandbox::Sandbox &box, const std::string &mapping)
{
    std::string path, image;
    if (std::string problem = SplitMapping("--block", "PATH=IMAGE", mapping, path, image); !problem.empty())
        return problem;
    errno = 0;
    if (!box.AddBlockDevice(path, image))
        return "cannot attach " + mapping + " to a loop device" + (errno != 0 ? std::string(": ") + strerror(errno) : "");
    return "";
}

// What a tree entry of this type is, for a refusal.
const char *KindOf(std::filesystem::file_type type)
{
    switch (type) {
    case std::filesystem::file_type::fifo:
        return "a FIFO";
    case std::filesystem::file_type::socket:
        return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
        return "a device";
    default:
        return "neither a file, a directory nor a symbolic link";
    }
}

// A tree holds regular files, directories and symbolic links; "" or the first entry that is
// something else, by name.
std::string TreeProblem(const std::string &tree)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(tree, error))
        return "--tree " + tree + ": not a directory";
    for (fs::recursive_directory_iterator it(tree, error), end; !error && it != end; it.increment(error)) {
        const fs::file_type type = it->symlink_status(error).type();
        if (type != fs::file_type::regular && type != fs::file_type::directory && type != fs::file_type::symlink)
            return "--tree " + tree + ": " + it->path().string() + " is " + KindOf(type) +
                   "; a tree may hold only files, directories and symbolic links";
    }
    return error ? "--tree " + tree + ": cannot be read: " + error.message() : "";
}

// What the sfdisk stand-in answers when the tree and the files bring no answer of their own:
// partition 1 of the system disk "/dev/sda", of 2.4 GB, room for the archive of any patch made
// by hand. Of a size the program never grows, it is taken as it is.
constexpr const char *kSfdiskAnswer = "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n";

void WatchFile(sandbox::Sandbox &box, const std::string &path)
{
    box.Watch(path, [path](const std::string &content) {
        std::cout << path << ": " << content.substr(0, content.find_last_not_of(" \n") + 1) << "\n";
        OutputLost();
    });
}

// Builds the sandbox the plan asks for; "" or why it cannot. The order is fixed: the mounts
// first, so that what trees and files put below "/volume1" or "/tmpRoot" lands in them; the
// stand-ins of --own-sbin before the trees, and the trees before the files, so that each
// replaces what came before it at the same path.
std::string ApplyPlan(const Plan &plan, sandbox::Sandbox &box)
{
    if (plan.keep)
        box.Keep();
    box.SetInitrd(plan.initrd);
    if (plan.volumeSize > 0)
        box.SetVolumeSize(plan.volumeSize);
    if (!plan.rootPartition.empty())
        box.SetRootPartition(plan.rootPartition);
    if (plan.ownSbin)
        box.SetOwnSbin();
    for (const auto &tree : plan.trees) {
        if (const std::string problem = TreeProblem(tree); !problem.empty())
            return problem;
        box.CopyTree(tree);
    }
    for (const auto &mapping : plan.files) {
        if (const std::string problem = CopyHostFile(box, mapping); !problem.empty())
            return problem;
    }
    if (!box.Exists(sandbox::kSfdiskOutputPath))
        box.SetSfdiskOutput(kSfdiskAnswer);
    for (const auto &mapping : plan.blocks) {
        if (const std::string problem = AttachImage(box, mapping); !problem.empty())
            return problem;
    }
    if (!plan.watched.empty())
        WatchFile(box, plan.watched);
    return "";
}

// An argument as a shell reads it back: bare when plain, else in single quotes, or as $'...' with
// escapes when it holds control characters, so that empty arguments and newlines show.
std::string ShellQuoted(const std::string &arg)
{
    const char *szPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (!arg.empty() && arg.find_first_not_of(szPlain) == std::string::npos)
        return arg;
    bool control = false;
    for (unsigned char c : arg)
        control = control || iscntrl(c);
    std::string quoted = control ? "$'" : "'";
    for (unsigned char c : arg) {
        if (!control) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, static_cast<char>(c));
        } else if (c == '\n' || c == '\t' || c == '\r') {
            quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else if (c == '\\' || c == '\'') {
            quoted += std::string("\\") + static_cast<char>(c);
        } else if (iscntrl(c)) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "'";
}

// A status file as it was left; anything but a regular file is named, never opened or read,
// so that a FIFO or a device there cannot hold the tool.
void PrintFile(const sandbox::Sandbox &box, const char *szPath)
{
    std::string content, whatElse;
    if (sandbox::ReadRegularFile(box.Host(szPath), content, &whatElse))
        std::cout << "--- " << szPath << " ---\n" << content << (content.empty() || content.back() != '\n' ? "\n" : "");
    else if (!whatElse.empty())
        std::cout << "--- " << szPath << " --- (" << whatElse << ", not read)\n";
}

// Every file and folder below a sandbox directory, with the sizes of the regular files.
void ListDirectory(const sandbox::Sandbox &box, const std::string &dir)
{
    namespace fs = std::filesystem;
    std::cout << "--- " << dir << " ---\n";
    std::error_code error;
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(box.Host(dir), error), end; !error && it != end; it.increment(error)) {
        const std::string name = fs::relative(it->path(), box.Host(dir)).string();
        if (it->is_symlink())
            lines.push_back(name + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            lines.push_back(name + "/");
        else if (it->is_regular_file())
            lines.push_back(name + "  " + std::to_string(it->file_size()) + " bytes");
        else
            lines.push_back(name + "  (not a regular file)");
    }
    std::sort(lines.begin(), lines.end());
    for (const auto &line : lines)
        std::cout << line << "\n";
}

void PrintCommand(const std::vector<std::string> &command)
{
    std::cout << "$";
    for (const auto &arg : command)
        std::cout << " " << ShellQuoted(arg);
    std::cout << "\n";
}

// What the run left: the program's output, its status, syslog, the status files and the
// listed directories. Stops at the first write that fails.
void PrintResult(const sandbox::Sandbox &box, const sandbox::RunResult &result, const Plan &plan)
{
    std::cout << result.out << result.err;
    if (result.exitCode >= 0)
        std::cout << "--- exit status: " << result.exitCode << " ---\n";
    std::cout << "--- syslog ---\n";
    for (const auto &line : result.syslog)
        std::cout << line << "\n";
    if (OutputLost())
        return;
    for (const char *szPath : kStatusFiles) {
        PrintFile(box, szPath);
        if (OutputLost())
            return;
    }
    for (const auto &dir : plan.listed) {
        ListDirectory(box, dir);
        if (OutputLost())
            return;
    }
}

// Runs the command once and prints what it left; false when the tool was stopped meanwhile.
bool RunAndShow(const Plan &plan, sandbox::Sandbox &box, sandbox::RunResult &result)
{
    PrintCommand(plan.command);
    if (OutputLost() || Stopped())
        return false;
    result = box.Run(plan.command, "/", kTimeLimitSeconds);
    if (Stopped())
        return false;
    PrintResult(box, result, plan);
    return !Stopped();
}

// Why bubblewrap could not start program: its own reason ("execvp PATH: Permission denied"),
// and a file without its run bit named as such.
std::string WhyNotRun(const std::string &program, const sandbox::Sandbox &box, const sandbox::RunResult &result)
{
    std::string reason = "bubblewrap reported no exit code (its own exit status " + std::to_string(result.exitStatus) + ")";
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        if (line.rfind("bwrap: ", 0) == 0)
            reason = line.substr(7);
    }
    struct stat st;
    const bool found = stat(program.c_str(), &st) == 0 || stat(box.Host(program).c_str(), &st) == 0;
    if (found && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0)
        reason += " (" + program + " has no run bit: chmod +x it)";
    return reason;
}

// Runs the plan's program in box, again after each reboot; the last exit status, or the tool's failure.
int RunPlan(const Plan &plan, sandbox::Sandbox &box)
{
    if (const std::string problem = ApplyPlan(plan, box); !problem.empty())
        return Failed(problem);
    sandbox::RunResult result;
    if (!RunAndShow(plan, box, result))
        return kHarnessFailure;
    for (int reboot = 0; reboot < plan.reboots && !result.timedOut && result.exitCode >= 0; ++reboot) {
        box.RebootDevice();
        std::cout << "--- reboot ---\n";
        if (!RunAndShow(plan, box, result))
            return kHarnessFailure;
    }
    if (result.timedOut)
        return Failed("the program did not end within " + std::to_string(kTimeLimitSeconds) + " seconds");
    if (result.exitCode < 0)
        return Failed("the program did not run: " + WhyNotRun(plan.command[0], box, result));
    return result.exitCode;
}

// Tells, on every way out of the tool (an interrupt and a failure included), where a kept
// sandbox is and how to remove it. On standard error, which outlives a reader of the output
// that went away.
class KeptNotice {
public:
    KeptNotice(const sandbox::Sandbox &box, bool keep) : box_(box), keep_(keep) {}
    ~KeptNotice()
    {
        if (!keep_)
            return;
        std::cout.flush();
        const std::string notice = "--- sandbox kept: " + box_.Root() + "; remove it with: ---\n" +
                                   box_.RemovalCommands();
        fputs(notice.c_str(), stderr);
    }
    KeptNotice(const KeptNotice &) = delete;
    KeptNotice &operator=(const KeptNotice &) = delete;

private:
    const sandbox::Sandbox &box_;
    const bool keep_;
};

int Run(int argc, char **argv)
{
    Plan plan;
    const std::string problem = ReadCommandLine(argc, argv, plan);
    if (plan.help) {
        std::cout << Help(argv[0]);
        return 0;
    }
    if (!problem.empty()) {
        fputs(Usage(argv[0]).c_str(), stderr);
        return Failed(problem);
    }
    sandbox::Sandbox box; // its end removes the sandbox, its mounts and its loop devices
    const KeptNotice notice(box, plan.keep);
    return RunPlan(plan, box);
}

} // namespace

int main(int argc, char **argv)
{
    CatchStopSignals();
    int status = kHarnessFailure;
    try {
        status = Run(argc, argv);
    } catch (const std::exception &error) {
        status = Failed(error.what());
    }
    EndAsStopped();
    return status;
}
