// build/bin/sandbox-run, the tool for running one command in a sandbox by hand, tells the truth:
// it exits with the program's status, or with 125 and its reason when the program did not run.
// It never waits on what a program left at a status-file path, builds the same sandbox whatever
// the order of its options, and leaves nothing behind when it is interrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output; // standard output, then standard error
};

// Runs sandbox-run with a shell-quoted argument text.
ToolRun RunTool(const std::string &arguments)
{
    ToolRun run;
    run.output = testutil::RunProgram({"/bin/sh", "-c", std::string(E2E_SANDBOX_RUN) + " " + arguments + " 2>&1"},
                                      &run.status);
    return run;
}

struct ToolCase {
    std::string name;
    std::string arguments;
    int status;
    std::string shows; // a text of its output; "sandbox-run: ..." when the tool itself failed
};

class SandboxRun : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SandboxRun, ExitsWithTheProgramsStatusOrSaysWhyNot)
{
    const ToolRun run = RunTool(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_NE(run.output.find(GetParam().shows), std::string::npos) << run.output;
    const bool toolFailed = GetParam().shows.rfind("sandbox-run: ", 0) == 0;
    EXPECT_EQ(run.output.find("sandbox-run: ") != std::string::npos, toolFailed) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SandboxRun,
    ::testing::Values(
        ToolCase{"ProgramStatus", "-- /bin/sh -c 'exit 3'", 3, "--- exit status: 3 ---"},
        ToolCase{"Success", "-- /bin/true", 0, "--- exit status: 0 ---"},
        ToolCase{"KilledBySignal", "-- /bin/sh -c 'kill -TERM $$'", 128 + 15, "--- exit status: 143 ---"},
        ToolCase{"StatusOf125IsTheProgramsToo", "-- /bin/sh -c 'exit 125'", 125, "--- exit status: 125 ---"},
        ToolCase{"ProgramMissing", "-- /no/such/program", 125, "sandbox-run: the program did not run"},
        ToolCase{"ProgramNotExecutable", "-- /etc/passwd", 125,
                 "sandbox-run: the program did not run: execvp /etc/passwd: Permission denied "
                 "(/etc/passwd has no run bit: chmod +x it)"},
        ToolCase{"UnknownOption", "--no-such-option -- /bin/true", 125,
                 "sandbox-run: unknown option or missing value: --no-such-option"},
        ToolCase{"NoProgram", "--", 125, "sandbox-run: no program given"},
        ToolCase{"BlockImageMissing", "--block /dev/sda4=/no/such/image -- /bin/true", 125,
                 "sandbox-run: cannot attach /dev/sda4=/no/such/image to a loop device"},
        ToolCase{"HostFileMissing", "--file /tmp/x=/no/such/file -- /bin/true", 125,
                 "sandbox-run: cannot read the host file /no/such/file of --file /tmp/x=/no/such/file: No such file or directory"},
        ToolCase{"FileWithoutEquals", "--file /tmp/x -- /bin/true", 125,
                 "sandbox-run: --file wants SANDBOX_PATH=HOST_FILE, without \"=\" in: /tmp/x"},
        ToolCase{"FileOutsideTheSandbox", "--file /tmp/../../x=/etc/passwd -- /bin/true", 125,
                 "sandbox-run: --file wants SANDBOX_PATH=HOST_FILE, its path inside the sandbox absolute and without \"..\": "
                 "/tmp/../../x=/etc/passwd"},
        ToolCase{"BlockWithoutEquals", "--block /dev/sda4 -- /bin/true", 125,
                 "sandbox-run: --block wants PATH=IMAGE, without \"=\" in: /dev/sda4"},
        ToolCase{"FileRelative", "--file tmp/x=/etc/passwd -- /bin/true", 125,
                 "sandbox-run: --file wants SANDBOX_PATH=HOST_FILE, its path inside the sandbox absolute"},
        ToolCase{"HostFileADevice", "--file /tmp/x=/dev/null -- /bin/true", 125,
                 "sandbox-run: cannot read the host file /dev/null of --file /tmp/x=/dev/null: it is a character device"},
        // Without an answer of its own, the sfdisk stand-in describes a system partition 1 of 2.4 GB.
        ToolCase{"SfdiskAnswersByDefault", "-- /sbin/sfdisk -l -uS -N1 /dev/sda", 0,
                 "\n/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n--- exit status: 0 ---\n"},
        ToolCase{"SfdiskAnswerOfTheCaller", "--file /harness/sfdisk.out=/etc/passwd -- /bin/cat /harness/sfdisk.out", 0,
                 "\nroot:"},
        ToolCase{"RelativeProgram", "-- bin/true", 125, "sandbox-run: PROGRAM must be an absolute host path"},
        ToolCase{"VolumeSizeNotANumber", "--volume-size 1M -- /bin/true", 125,
                 "sandbox-run: --volume-size wants a number of bytes above 0: 1M"},
        ToolCase{"Help", "--help", 0, "  --volume-size BYTES "},
        ToolCase{"HelpRunsNothing", "--keep --help -- /bin/false", 0, "usage: "},
        // What a program leaves at a status-file path is named, not opened: a FIFO would never end.
        ToolCase{"FifoAtAStatusFile", "-- /usr/bin/mkfifo /tmp/update.message", 0,
                 "\n--- /tmp/update.message --- (a FIFO, not read)\n"},
        ToolCase{"LinkAtAStatusFile", "-- /bin/ln -s /etc/passwd /tmp/update.progress", 0,
                 "\n--- /tmp/update.progress --- (a symbolic link, not read)\n"},
        ToolCase{"DirectoryAtAStatusFile", "-- /bin/mkdir /var/log/quorupdate.log", 0,
                 "\n--- /var/log/quorupdate.log --- (a directory, not read)\n"},
        ToolCase{"CustomizedReasonShown", "-- /bin/sh -c 'echo can_continue=no > /tmp/customized_reason'", 0,
                 "\n--- /tmp/customized_reason ---\ncan_continue=no\n"},
        ToolCase{"FifoAtTheWatchedFile", "--watch /tmp/update.progress -- /usr/bin/mkfifo /tmp/update.progress", 0,
                 "\n--- /tmp/update.progress --- (a FIFO, not read)\n"},
        ToolCase{"FifoInAListedDirectory", "--list /volume1 -- /usr/bin/mkfifo /volume1/f", 0,
                 "\n--- /volume1 ---\nf  (not a regular file)\n"},
        // Run again after a reboot, with the status of the last run.
        ToolCase{"RebootRunsAgain", "--reboot -- /bin/sh -c 'exit 4'", 4,
                 "--- reboot ---\n$ /bin/sh -c 'exit 4'\n--- exit status: 4 ---\n"},
        // The echo of the command shows empty arguments, quotes and control characters.
        ToolCase{"EchoQuotes", "-- /bin/echo '' 'a b' \"it's\" \"$(printf 'x\\ny\\033')\" plain/arg-1", 0,
                 "$ /bin/echo '' 'a b' 'it'\\''s' $'x\\ny\\x1b' plain/arg-1\n"}),
    NameOfCase);

// The options of one sandbox, in groups that a case puts in its own order.
enum class OptionGroup { Tree, VolumeSize, RootPartition, File };

struct OrderCase {
    std::string name;
    std::vector<OptionGroup> order;
};

class SandboxRunOptionOrder : public ::testing::TestWithParam<OrderCase> {};

// Whatever the order: the mounts are made before the tree and the file are copied in, so both
// land in them, and the file replaces what the tree holds at its path.
TEST_P(SandboxRunOptionOrder, GivesTheSameSandbox)
{
    const testutil::TempDir dir;
    testutil::WriteFile(dir / "tree/volume1/a", "tree-a\n");
    testutil::WriteFile(dir / "tree/volume1/c", "tree-c\n");
    testutil::WriteFile(dir / "tree/tmpRoot/b", "tree-b\n");
    testutil::WriteFile(dir / "c", "file-c\n");
    std::string arguments;
    for (OptionGroup group : GetParam().order) {
        switch (group) {
        case OptionGroup::Tree:
            arguments += " --tree " + (dir / "tree");
            break;
        case OptionGroup::VolumeSize:
            arguments += " --volume-size 1048576";
            break;
        case OptionGroup::RootPartition:
            arguments += " --root-partition /dev/sda1";
            break;
        case OptionGroup::File:
            arguments += " --file /volume1/c=" + (dir / "c");
            break;
        }
    }
    // Two megabytes do not fit on a volume of one.
    const ToolRun run = RunTool(arguments + " -- /bin/sh -c 'cat /volume1/a /tmpRoot/b /volume1/c; "
                                            "head -c 2000000 /dev/zero > /volume1/big 2>/dev/null || echo full'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("'\ntree-a\ntree-b\nfile-c\nfull\n--- exit status: 0 ---\n"), std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SandboxRunOptionOrder,
    ::testing::Values(
        OrderCase{"MountsFirst", {OptionGroup::VolumeSize, OptionGroup::RootPartition, OptionGroup::Tree, OptionGroup::File}},
        OrderCase{"MountsLast", {OptionGroup::Tree, OptionGroup::File, OptionGroup::VolumeSize, OptionGroup::RootPartition}},
        OrderCase{"FileBeforeTree", {OptionGroup::File, OptionGroup::RootPartition, OptionGroup::Tree, OptionGroup::VolumeSize}}),
    NameOfCase);

// How a case interrupts the tool: a signal, or 0 for closing the pipe it writes to.
struct InterruptCase {
    std::string name;
    int signal;
};

// Starts argv with its standard output on outFd (and its standard error on errFd, when given);
// its pid, or -1.
pid_t Start(const std::vector<std::string> &argv, int outFd, int errFd = -1)
{
    std::vector<char *> cargs;
    for (const auto &arg : argv)
        cargs.push_back(const_cast<char *>(arg.c_str()));
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The host directory of the sandbox whose program has created the file marker in its "/tmp",
// waiting up to a minute for it; empty when none appears.
std::string SandboxWithMarker(const std::string &marker)
{
    const std::string pattern = "/tmp/sandbox.*/tmp/" + marker;
    for (int wait = 0; wait < 1200; ++wait) {
        glob_t found = {};
        const bool seen = glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc == 1;
        const std::string path = seen ? found.gl_pathv[0] : "";
        globfree(&found);
        if (seen)
            return path.substr(0, path.size() - ("/tmp/" + marker).size());
        usleep(50 * 1000);
    }
    return "";
}

// The wait status of pid once it has ended, waiting up to a minute; -1 when it has not ended
// (it is then killed).
int StatusWithin(pid_t pid)
{
    int status = 0;
    for (int wait = 0; wait < 1200; ++wait) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The number of mounts at or below dir.
int MountsBelow(const std::string &dir)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    int count = 0;
    for (std::string line; std::getline(mountinfo, line);)
        count += line.find(" " + dir + "/") != std::string::npos || line.find(" " + dir + " ") != std::string::npos;
    return count;
}

// The number of loop devices attached to image.
int LoopDevicesOf(const std::string &image)
{
    glob_t found = {};
    int count = 0;
    if (glob("/sys/block/loop*/loop/backing_file", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i)
            count += testutil::ReadFile(found.gl_pathv[i]) == image + "\n";
    }
    globfree(&found);
    return count;
}

class SandboxRunInterrupted : public ::testing::TestWithParam<InterruptCase> {};

// Interrupted while its program runs, the tool ends the program and removes the sandbox
// directory, its mounts ("/volume1", "/tmpRoot") and its loop device before it dies of the signal.
TEST_P(SandboxRunInterrupted, LeavesNothingBehind)
{
    const testutil::TempDir dir;
    const std::string image = dir / "image";
    testutil::WriteFile(image, std::string(64 * 1024, '\0'));
    const bool loopDevices = access("/dev/loop-control", R_OK | W_OK) == 0;
    const std::string marker = "started-" + std::to_string(getpid()) + "-" + GetParam().name;
    std::vector<std::string> argv = {E2E_SANDBOX_RUN, "--volume-size", "1048576", "--root-partition", "/dev/sda1",
                                     "--watch", "/tmp/count"};
    if (loopDevices)
        argv.insert(argv.end(), {"--block", "/dev/sda4=" + image});
    argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                             "touch /tmp/" + marker + "; i=0; while :; do echo $i > /tmp/count; i=$((i+1)); sleep 0.1; done"});
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t tool = Start(argv, out[1]);
    close(out[1]);
    ASSERT_GT(tool, 0);
    const std::string root = SandboxWithMarker(marker);
    if (root.empty()) {
        kill(tool, SIGTERM);
        StatusWithin(tool);
        close(out[0]);
        FAIL() << "the program did not start";
    }
    EXPECT_EQ(MountsBelow(root), 2) << root;
    EXPECT_EQ(LoopDevicesOf(image), loopDevices ? 1 : 0);

    // The pipe stays open until a signalled tool has ended, so that no failed write comes first.
    if (GetParam().signal != 0)
        kill(tool, GetParam().signal);
    else
        close(out[0]);
    const int status = StatusWithin(tool);
    if (GetParam().signal != 0)
        close(out[0]);
    ASSERT_NE(status, -1) << "the tool did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (GetParam().signal != 0 ? GetParam().signal : SIGPIPE))
        << "wait status " << status;
    struct stat st;
    EXPECT_NE(lstat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(MountsBelow(root), 0) << root;
    EXPECT_EQ(LoopDevicesOf(image), 0);
}

INSTANTIATE_TEST_SUITE_P(Interruptions, SandboxRunInterrupted,
                         ::testing::Values(InterruptCase{"Sigterm", SIGTERM}, InterruptCase{"Sigint", SIGINT},
                                           InterruptCase{"Sighup", SIGHUP}, InterruptCase{"ReaderGone", 0}),
                         NameOfCase);

// Kept and interrupted, the tool still says where the sandbox is and how to remove it: the
// commands it prints remove its directory, its mounts and its loop device.
TEST(SandboxRunKept, AnInterruptedRunNamesWhatItKeptAndHowToRemoveIt)
{
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no loop devices on this machine";
    const testutil::TempDir dir;
    const std::string image = dir / "image";
    testutil::WriteFile(image, std::string(64 * 1024, '\0'));
    const std::string marker = "kept-" + std::to_string(getpid());
    const int output = open((dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    const pid_t tool = Start({E2E_SANDBOX_RUN, "--keep", "--volume-size", "1048576", "--root-partition", "/dev/sda1",
                              "--block", "/dev/sda4=" + image, "--", "/bin/sh", "-c",
                              "touch /tmp/" + marker + "; while :; do sleep 0.1; done"},
                             output, output);
    close(output);
    ASSERT_GT(tool, 0);
    const std::string root = SandboxWithMarker(marker);
    kill(tool, SIGINT);
    const int status = StatusWithin(tool);
    ASSERT_FALSE(root.empty()) << "the program did not start";
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_EQ(MountsBelow(root), 2) << root;
    EXPECT_EQ(LoopDevicesOf(image), 1);

    const std::string printed = testutil::ReadFile(dir / "output");
    const std::string heading = "--- sandbox kept: " + root + "; remove it with: ---\n";
    const size_t at = printed.find(heading);
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string commands = printed.substr(at + heading.size());
    EXPECT_NE(commands.find("losetup -d /dev/loop"), std::string::npos) << commands;
    int removed = -1;
    testutil::RunProgram({"/bin/sh", "-ec", commands}, &removed);
    EXPECT_EQ(removed, 0) << commands;
    struct stat st;
    EXPECT_NE(lstat(root.c_str(), &st), 0) << root;
    EXPECT_EQ(MountsBelow(root), 0) << root;
    EXPECT_EQ(LoopDevicesOf(image), 0) << commands;
}

// A tree that holds something that cannot be copied is refused, by the name of that thing.
TEST(SandboxRunTree, AFifoInTheTreeIsNamed)
{
    const testutil::TempDir dir;
    testutil::WriteFile(dir / "tree/volume1/a", "a\n");
    ASSERT_EQ(mkfifo((dir / "tree/volume1/fifo").c_str(), 0600), 0);
    const ToolRun run = RunTool("--tree " + (dir / "tree") + " -- /bin/true");
    EXPECT_EQ(run.status, 125) << run.output;
    EXPECT_NE(run.output.find("sandbox-run: --tree " + (dir / "tree") + ": " + (dir / "tree/volume1/fifo") +
                              " is a FIFO; a tree may hold only files, directories and symbolic links\n"),
              std::string::npos)
        << run.output;
}

// With a simulated flash, the reboot lays its windows out from the FIS directory: the journal,
// printed once after the last run, shows it between the runs.
TEST(SandboxRunReboot, RebootsTheSimulatedDeviceBetweenRuns)
{
    const testutil::TempDir flash;
    flashchip::Make(flash.path, true);
    const ToolRun run = RunTool("--file /sim/flash/chip=" + flash.path + "/chip --file /sim/flash/geometry=" +
                                flash.path + "/geometry --reboot -- /bin/true");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("--- exit status: 0 ---\n--- syslog ---\n--- reboot ---\n$ /bin/true\n"
                              "--- exit status: 0 ---\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("--- /sim/journal ---\nREBOOT - 6 -> 0\n"), std::string::npos) << run.output;
}

} // namespace
