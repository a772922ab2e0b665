// Shell commands of the update program and the mount of the root partition at "/tmpRoot",
// run inside the sandbox; their log lines are read from its syslog.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace {

// Printing the syslog through gtest's printer makes a failed expectation show every line logged in
// the run.
std::string SyslogText(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

// True when "/proc/mounts" lists source mounted at "/tmpRoot".
bool RootMountedFrom(const std::string &source)
{
    // The space after "/tmpRoot" keeps a mount at a longer path that starts with "/tmpRoot" from
    // matching, since each "/proc/mounts" line starts with the source, then the target.
    return testutil::ReadFile("/proc/mounts").find(source + " /tmpRoot ") != std::string::npos;
}

TEST(ShellCommands, ExecuteSucceedsOnlyForANormalExitWithZero)
{
    // Each test runs twice. Outside the sandbox it builds the box, reruns the same test inside it,
    // and checks the exit status and the syslog. Inside, it makes the calls.
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("UPDTExecute(")) << SyslogText(run);
        EXPECT_TRUE(run.Logged("failed to execute cmd=[exit 3], ret = 3")) << SyslogText(run);
        // A shell killed by a signal has no exit status, so the logged ret is -1 and not a code.
        EXPECT_TRUE(run.Logged("failed to execute cmd=[kill -9 $$], ret = -1")) << SyslogText(run);
        // "true" exits with zero, so no failure line may name it.
        EXPECT_FALSE(run.Logged("cmd=[true]"));
        EXPECT_TRUE(run.Logged("command line too long: touch /tmp/ran")) << SyslogText(run);
        return;
    }
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    EXPECT_EQ(UPDTExecute("kill -9 $$"), -1);
    EXPECT_EQ(UPDTExecute("true"), 0);
    // A null command also gives -1. No log line is checked for it.
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    // A line longer than its buffer is never run, not even in part.
    const std::string tooLong = "touch /tmp/ran; : " + std::string(1024, 'x');
    EXPECT_EQ(UPDTExecute(tooLong.c_str()), -1);
    // The file's absence shows that even the command before the ";" never reached a shell.
    EXPECT_NE(access("/tmp/ran", F_OK), 0);
}

// A command run by argument vector fails with the very line a shell command line does.
TEST(ShellCommands, ArgumentVectorFailureLogsAsTheShellCommandWould)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        // Both failures must match this one prefix, so the argument-vector call is logged by
        // UPDTExecute and never under its own name.
        const std::string line = R"(updater:[0-9]+ UPDTExecute\([0-9]+\): failed to execute cmd=\[)";
        EXPECT_TRUE(run.LoggedMatch(line + R"(exit 3\], ret = 3$)")) << SyslogText(run);
        EXPECT_TRUE(run.LoggedMatch(line + R"(/bin/mv -f /tmp/absent /tmp/there\], ret = 1$)")) << SyslogText(run);
        EXPECT_FALSE(run.Logged("UPDTExecuteArgs")) << SyslogText(run);
        return;
    }
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    // The first argument is only the text that is logged, which is why the logged command lacks
    // the "--". mv of an absent file exits with 1: the log shows ret = 1, but the call returns -1.
    EXPECT_EQ(UPDTExecuteArgs("/bin/mv -f /tmp/absent /tmp/there", "/bin/mv", "-f", "--", "/tmp/absent", "/tmp/there"),
              -1);
}

TEST(ShellCommands, UmountForcesInANetworkInstallAndIsRecursiveOtherwise)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/harness/umount", "#!/bin/sh\necho \"$*\" >> /tmp/umount.args\nexit 7\n", 0755);
        box.Bind(box.Host("/harness/umount"), "/usr/bin/umount");
        sandbox::ExpectPassesInside(box);
        return;
    }
    // The global is read by UPDTUmount: 1 selects "-f" and 0 selects "-R". It is reset before the
    // second call.
    gNetworkInstall = 1;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 7);
    gNetworkInstall = 0;
    EXPECT_EQ(UPDTUmount("/tmp/bootmnt"), 7);
    EXPECT_EQ(testutil::ReadFile("/tmp/umount.args"), "-f /tmpRoot\n-R /tmp/bootmnt\n");
}

TEST(ShellCommands, RootPartitionAlreadyMountedIsKept)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // The box starts with /dev/sda1 already mounted at "/tmpRoot".
        box.SetRootPartition("/dev/sda1");
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("already mounted. dev=/dev/sda1, path=/tmpRoot")) << SyslogText(run);
        return;
    }
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_TRUE(RootMountedFrom("/dev/sda1"));
}

// Another device at "/tmpRoot", or none: the given one is mounted, and a failure is its status.
TEST(ShellCommands, RootPartitionOfAnotherDeviceIsMounted)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetRootPartition("/dev/sda1");
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_FALSE(run.Logged("already mounted")) << SyslogText(run);
        EXPECT_TRUE(run.Logged("mount root partition failed. devPath=/dev/sdz9, path=/tmpRoot")) << SyslogText(run);
        return;
    }
    // The mount of /dev/sdz9 fails in the box, and the earlier mount of /dev/sda1 stays in place.
    EXPECT_NE(UPDTMountRootPartition("/dev/sdz9"), 0);
    EXPECT_TRUE(RootMountedFrom("/dev/sda1"));
}

TEST(ShellCommands, RootPartitionWithoutMountPointDirectoryFails)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/harness/mkdir", "#!/bin/sh\nexit 4\n", 0755);
        // Making mkdir exit with 4 leaves no mount point, and that 4 is what
        // UPDTMountRootPartition must return.
        box.Bind(box.Host("/harness/mkdir"), "/usr/bin/mkdir");
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("fail to make directory :/tmpRoot")) << SyslogText(run);
        return;
    }
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 4);
}

} // namespace
