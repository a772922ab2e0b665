/*
 * Tests for the vlibc process helpers: running programs through VLIBCProcExecl and its quiet
 * variant, the two fork wrappers, the checked read, write and fgets calls, pid files, liveness
 * checks and a static start-up probe. Calls that change process-wide state, such as signal
 * dispositions, the working directory, the environment or the priority, run inside RunInChild,
 * whose lambda result comes back as the exit code in a wait status. The shell scripts the tests
 * run write what they observe into files under a TempDir, which the test then reads back and
 * compares.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_proc_helpers.h"
#include "vlibc.h"

using proctest::Describe;
using proctest::ReadFile;
using proctest::RunInChild;
using proctest::TempDir;
using proctest::Watchdog;

namespace {

struct ProcStat {
    long pid = 0, ppid = 0, session = 0, nice = 0;
};

// The fields of /proc/PID/stat that the tests look at; the command name may hold blanks.
ProcStat ParseStat(const std::string &text)
{
    // Fields stay 0 when the text holds too few fields.
    ProcStat stat;
    std::istringstream(text) >> stat.pid;
    // The command name sits in parentheses and may hold blanks or ')', so parsing restarts after
    // the last ')' and its following blank. fields[0] is then field 3 (the state), and field N
    // sits at index N - 3, e.g. nice, field 19, at index 16.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
    // From field 3 (state) on: ppid is field 4, session 6, nice 19.
    if (fields.size() > 16) {
        stat.ppid = std::stol(fields[1]);
        stat.session = std::stol(fields[3]);
        stat.nice = std::stol(fields[16]);
    }
    return stat;
}

std::string WaitForFile(const std::string &path)
{
    // Polls every 10 ms with no limit of its own.
    while (access(path.c_str(), F_OK) != 0) {
        usleep(10 * 1000);
    }
    return ReadFile(path);
}

std::string SelfDir()
{
    char self[PATH_MAX] = {};
    // readlink writes no NUL, so only the returned length is used; on failure the path is empty,
    // and the substr of an empty path stays empty.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, length > 0 ? length : 0);
    // The directory of the running test binary, where the probe program is looked for.
    return path.substr(0, path.rfind('/'));
}

} // namespace

TEST(ProcExecl, PassesTheExitCodeBack)
{
    Watchdog watchdog;
    const struct {
        const char *script;
        int code;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", c.script, nullptr), c.code) << c.script;
    }
}

TEST(ProcExecl, MissingProgramGives255AndLeavesTheErrorState)
{
    Watchdog watchdog;
    // A prior error that a failed start must not overwrite.
    VLIBCErrorSet(VLIBC_ERR_READ, "earlier", 7);
    // A program that cannot be started gives exit code 255, like a program that exits with 255.
    EXPECT_EQ(VLIBCProcExecl("/nonexistent/program", 0, "x", nullptr), 255);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_READ);
    EXPECT_STREQ(VLIBCErrorGetFile(), "earlier");
}

TEST(ProcExecl, ChildKilledBySignalFailsWithSystemError)
{
    Watchdog watchdog;
    // The shell kills itself, so there is no exit code to return.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_SYSTEM);
    EXPECT_STREQ(VLIBCErrorGetFile(), "proc_execl");
}

// 0xBB: "/dev/null" on 0-2, lock files closed, only PATH, cwd "/", own session, nice 0.
TEST(ProcExecl, QuietRunsTheProgramDetachedFromTheCaller)
{
    TempDir dir;
    // The shell's own descriptors, read before any redirection of its own.
    const std::string script = "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " +
                               dir / "fds" + "; pwd > " + dir / "cwd" + "; cat /proc/$$/environ > " +
                               dir / "environ" + "; cat /proc/$$/stat > " + dir / "stat";
    // The child moves away from "/", adds a variable and raises nice to 5, so the checks below
    // show the quiet call undoes all three; 100 reports a failed setup.
    const int status = RunInChild([&] {
        if (chdir(dir.path.c_str()) != 0 || setenv("VLIBC_PROBE", "1", 1) != 0 ||
            setpriority(PRIO_PROCESS, 0, 5) != 0) {
            return 100;
        }
        // The quiet call's result becomes the child's exit code, which must be 0.
        return VLIBCProcExeclQuiet("/bin/sh", "-c", script.c_str(), nullptr, nullptr);
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);

    EXPECT_EQ(ReadFile(dir / "cwd"), "/\n");
    const char *szPath = getenv("PATH");
    // The environment file is NUL-separated, so it must be exactly "PATH=value" and a NUL, or
    // empty when the test has no PATH.
    EXPECT_EQ(ReadFile(dir / "environ"), szPath ? std::string("PATH=") + szPath + '\0' : "");
    EXPECT_EQ(ReadFile(dir / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
    const ProcStat stat = ParseStat(ReadFile(dir / "stat"));
    // A session id equal to the pid means the shell leads its own session.
    EXPECT_EQ(stat.session, stat.pid);
    EXPECT_EQ(stat.nice, 0);
}

TEST(ProcExecl, CloseFdsClosesInheritedDescriptorsButTheStandardOnes)
{
    Watchdog watchdog;
    TempDir dir;
    const int fd = open((dir / "inherited").c_str(), O_CREAT | O_WRONLY, 0600); // no close-on-exec
    ASSERT_GE(fd, 3);
    // Exit 2: a standard descriptor is missing; 1: the inherited one is closed; 0: it is open.
    const std::string script = "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && [ -e /proc/$$/fd/2 ] || exit 2; "
                               "[ -e /proc/$$/fd/" + std::to_string(fd) + " ]";
    const struct {
        unsigned options;
        int code;
    } cases[] = {{0, 0},
                 {VLIBC_FORK_CLOSE_FDS, 1},
                 {VLIBC_FORK_CLOSE_FDS | VLIBC_FORK_NULL_STDIO, 1},
                 {VLIBC_FORK_CLOSE_LOCKS, 0}};
    // CLOSE_FDS closes the inherited descriptor even with NULL_STDIO, while 0-2 stay open
    // (otherwise the code would be 2); CLOSE_LOCKS alone keeps it.
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCProcExecl("/bin/sh", c.options, "-c", script.c_str(), nullptr), c.code)
            << "options 0x" << std::hex << c.options;
    }
    close(fd);
}

TEST(ProcExecl, DetachLeavesTheProgramToItself)
{
    Watchdog watchdog;
    TempDir dir;
    // The stat is written to a temporary name and then renamed, so WaitForFile never sees a
    // partial file.
    const std::string script = "while [ ! -e " + dir / "go" + " ]; do sleep 0.05; done; cat /proc/$$/stat > " +
                               dir / "stat.tmp" + " && mv " + dir / "stat.tmp" + " " + dir / "stat";
    // Returns while the program still waits: only the intermediate child is waited for.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_DETACH, "-c", script.c_str(), nullptr), 0);
    std::ofstream(dir / "go").close();
    const ProcStat stat = ParseStat(WaitForFile(dir / "stat"));
    // The shell's parent is no longer this process.
    EXPECT_NE(stat.ppid, getpid());

    // In the caller the detaching fork returns 1, and the child, which gets 0, exits at once with
    // _exit so that no test code runs there.
    const int result = VLIBCProcForkEx(VLIBC_FORK_DETACH);
    if (result == 0) {
        _exit(0);
    }
    EXPECT_EQ(result, 1);
}

TEST(ProcExecl, KeepsAndRestoresTheChildSignalSetting)
{
    const struct {
        void (*handler)(int);
        int flags;
        int expected; // the result, then 1 when SA_NOCLDWAIT is set again
    } cases[] = {
        {SIG_DFL, SA_NOCLDWAIT, 3 * 2 + 1}, // status readable, flag restored
        {SIG_IGN, 0, 0 * 2 + 0},           // the kernel reaps the child: the status is lost
    };
    for (const auto &c : cases) {
        const int status = RunInChild([&] {
            struct sigaction action {};
            action.sa_handler = c.handler;
            action.sa_flags = c.flags;
            sigaction(SIGCHLD, &action, nullptr);
            const int result = VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr);
            // A null new action only reads the current setting back into action.
            sigaction(SIGCHLD, nullptr, &action);
            return result * 2 + ((action.sa_flags & SA_NOCLDWAIT) ? 1 : 0);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.expected) << Describe(status);
    }
}

// A child that flushes its streams (as exit() does) must not write the parent's pending output
// a second time.
TEST(ProcFork, PendingOutputIsWrittenOnce)
{
    Watchdog watchdog;
    const struct {
        const char *name;
        std::function<int()> fork;
    } cases[] = {{"VLIBCProcFork", [] { return static_cast<int>(VLIBCProcFork()); }},
                 {"VLIBCProcForkEx", [] { return VLIBCProcForkEx(0); }}};
    for (const auto &c : cases) {
        TempDir dir;
        FILE *pFile = fopen((dir / "out").c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        // "once" stays in the stdio buffer, unwritten, across the fork.
        fputs("once", pFile);
        const int pid = c.fork();
        if (pid == 0) {
            // If the child still held the parent's buffer, this flush would write "once" a second
            // time.
            fflush(nullptr);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        waitpid(pid, nullptr, 0);
        fclose(pFile);
        EXPECT_EQ(ReadFile(dir / "out"), "once") << c.name;
    }
}

TEST(ProcFork, ChildOfPlainForkHasNullStandardStreams)
{
    Watchdog watchdog;
    TempDir dir;
    const pid_t pid = VLIBCProcFork();
    if (pid == 0) {
        // The zeroed array with size - 1 leaves room for a NUL that readlink does not write.
        char target[64] = {};
        _exit(readlink("/proc/self/fd/1", target, sizeof(target) - 1) > 0 &&
                      std::string(target) == "/dev/null" ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

TEST(ProcIo, RejectsBadArguments)
{
    char buf[8] = {};
    FILE *pStream = stdin;
    const struct {
        const char *call;
        std::function<bool()> fails;
        const char *module;
    } cases[] = {
        {"read fd -1", [&] { return VLIBCProcRead(-1, buf, 1) == -1; }, "proc_read"},
        {"read null buffer", [&] { return VLIBCProcRead(0, nullptr, 1) == -1; }, "proc_read"},
        {"read length 0", [&] { return VLIBCProcRead(0, buf, 0) == -1; }, "proc_read"},
        {"write fd -1", [&] { return VLIBCProcWrite(-1, buf, 1) == -1; }, "proc_write"},
        {"write null buffer", [&] { return VLIBCProcWrite(1, nullptr, 1) == -1; }, "proc_write"},
        {"write length 0", [&] { return VLIBCProcWrite(1, buf, 0) == -1; }, "proc_write"},
        {"fgets null buffer", [&] { return VLIBCProcFgets(nullptr, 8, pStream) == nullptr; }, "proc_fgets"},
        {"fgets length 0", [&] { return VLIBCProcFgets(buf, 0, pStream) == nullptr; }, "proc_fgets"},
        {"fgets null stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }, "proc_fgets"},
    };
    for (const auto &c : cases) {
        // Clears the error state, so each case must set the code and module itself.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER) << c.call;
        EXPECT_STREQ(VLIBCErrorGetFile(), c.module) << c.call;
    }
}

TEST(ProcIo, ReadRetriesAfterAnInterruptAndKeepsErrno)
{
    const int status = RunInChild([] {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        // The handler does nothing and exists only to interrupt the read.
        sigaction(SIGUSR1, &action, nullptr); // no SA_RESTART: read fails with EINTR
        int ends[2];
        if (pipe(ends) != 0) {
            return 100;
        }
        // Taken before the fork, so the grandchild signals this reader.
        const pid_t reader = getpid();
        if (fork() == 0) {
            // The first pause lets the reader block in read before the signal; the second makes
            // the read fail with EINTR before any data arrives.
            usleep(200 * 1000);
            kill(reader, SIGUSR1);
            usleep(200 * 1000);
            _exit(write(ends[1], "x", 1) == 1 ? 0 : 1);
        }
        char c = 0;
        // EDOM is a marker: the retry after EINTR must leave errno as it was.
        errno = EDOM;
        const ssize_t got = VLIBCProcRead(ends[0], &c, 1);
        return got == 1 && c == 'x' && errno == EDOM ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}

TEST(ProcPidFile, ReadsTheNumber)
{
    TempDir dir;
    const struct {
        const char *content;
        int pid;
    } cases[] = {{"123\n", 123}, {"", 0}, {"none\n", 0}, {"4294967295\n", -1}};
    for (const auto &c : cases) {
        std::ofstream(dir / "pid") << c.content;
        EXPECT_EQ(VLIBCProcPidFileRead((dir / "pid").c_str()), c.pid) << c.content;
    }
    EXPECT_EQ(VLIBCProcPidFileRead((dir / "missing").c_str()), -1);
    EXPECT_EQ(VLIBCProcPidFileRead(nullptr), -1);
}

TEST(ProcIsAlive, TellsRunningFromEndedProcesses)
{
    Watchdog watchdog;
    EXPECT_EQ(VLIBCProcIsAlive(getpid()), 1);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    // Reaping the child first means it is fully gone, not a zombie.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(VLIBCProcIsAlive(pid), 0);
}

// A static program linked like updater: both start-up constructors ran before main, and in a
// forked child the pipe list's lock is released before the lock files are closed.
TEST(ProcStartup, StaticProgramRunsBothConstructorsInOrder)
{
    Watchdog watchdog;
    const std::string probe = SelfDir() + "/vlibc_startup_probe";
    // The probe program lies next to this test binary and is run with no arguments; exit code 0
    // means both checks inside it held.
    EXPECT_EQ(VLIBCProcExecl(probe.c_str(), 0, nullptr), 0) << probe;
}
