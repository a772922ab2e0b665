// The program standing in for "/sbin/reboot", in a sandbox whose "/sbin" is its own: the
// stand-ins there only record that they were called.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/case_name.h"
#include "bios_journal.h"
#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kPatchDir = "/tmp/patch";
constexpr const char *kProgram = "#!/bin/sh\n# the update program\n";

std::string StandIn() { return testutil::ReadFile("/sbin/halt.orig"); }

bool IsLinkToReboot(const char *szPath)
{
    char target[PATH_MAX] = {};
    return readlink(szPath, target, sizeof(target) - 1) > 0 && std::string(target) == "/sbin/reboot";
}

bool IsCopyOfStandIn(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && testutil::ReadFile(szPath) == StandIn();
}

// A sandbox with its own "/sbin", a copy of a stand-in kept for comparison, and the program
// file "updater" in the patch directory unless told otherwise.
void PrepareSwap(sandbox::Sandbox &box, bool initrd, bool withProgram = true)
{
    box.SetOwnSbin();
    box.SetInitrd(initrd);
    fs::copy_file(box.Host("/sbin/halt"), box.Host("/sbin/halt.orig"));
    box.WriteFile(std::string(kPatchDir) + "/marker", "");
    if (withProgram)
        box.WriteFile(std::string(kPatchDir) + "/updater", kProgram, 0755);
}

void EnterPatchDir() { ASSERT_EQ(chdir(kPatchDir), 0); }

} // namespace

// Swapped, "/sbin/reboot" is the program; on an installed system poweroff and halt become
// copies of the saved reboot. Restored, reboot is back and they are links to it again.
class RebootSwap : public ::testing::TestWithParam<bool> {};

TEST_P(RebootSwap, AndRestore)
{
    const bool initrd = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        PrepareSwap(box, initrd);
        sandbox::ExpectPassesInside(box);
        return;
    }
    EnterPatchDir();
    ASSERT_EQ(UPDTSwapReboot(), 0);
    EXPECT_EQ(testutil::ReadFile("/sbin/reboot"), kProgram);
    EXPECT_EQ(testutil::ReadFile("/sbin/reboot.bak"), StandIn());
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/poweroff"));
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/halt"));

    ASSERT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/reboot"));
    EXPECT_FALSE(fs::exists("/sbin/reboot.bak"));
    EXPECT_EQ(IsLinkToReboot("/sbin/poweroff"), initrd);
    EXPECT_EQ(IsLinkToReboot("/sbin/halt"), initrd);
    EXPECT_EQ(testutil::ReadFile("/sbin/poweroff"), StandIn()); // through the link, or the untouched file
    EXPECT_EQ(testutil::ReadFile("/tmp/poweroff.log"), ""); // nothing was run
}

INSTANTIATE_TEST_SUITE_P(Systems, RebootSwap, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Installed" : "NetworkInstall"; });

// A second swap would copy the program over the saved command and lose it.
TEST(RebootSwap, RefusedWhileABackupExists)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        PrepareSwap(box, true);
        box.WriteFile("/sbin/reboot.bak", "saved\n", 0755);
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("updater_reboot:")) << ::testing::PrintToString(run.syslog);
        EXPECT_TRUE(run.Logged("backup file already exists."));
        return;
    }
    EnterPatchDir();
    EXPECT_EQ(UPDTSwapReboot(), -1);
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/reboot"));
    EXPECT_EQ(testutil::ReadFile("/sbin/reboot.bak"), "saved\n");
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/poweroff"));
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/halt"));
}

// Without the program file the copy fails with cp's status; the half-done swap can be undone.
TEST(RebootSwap, FailedCopyIsRepairedByRestore)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        PrepareSwap(box, true, false);
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("failed to create new reboot.")) << ::testing::PrintToString(run.syslog);
        return;
    }
    EnterPatchDir();
    EXPECT_EQ(UPDTSwapReboot(), 1);
    EXPECT_FALSE(fs::exists("/sbin/reboot"));
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/reboot"));
    EXPECT_TRUE(IsLinkToReboot("/sbin/poweroff"));
    EXPECT_TRUE(IsLinkToReboot("/sbin/halt"));
}

TEST(RebootSwap, RestoreWithoutBackupChangesNothing)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        PrepareSwap(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(UPDTRestoreReboot(), -1);
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/reboot"));
    EXPECT_TRUE(IsCopyOfStandIn("/sbin/poweroff"));
}

TEST(RunAsReboot, OtherNamesDoNothing)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetOwnSbin();
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(UPDTRunAsReboot("x"), 1);
    EXPECT_EQ(UPDTRunAsReboot("/sbin/reboot/x"), 1);
    EXPECT_EQ(UPDTRunAsReboot(nullptr), -1);
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "");
    EXPECT_FALSE(fs::exists("/tmp/poweroff.log"));
}

// A network install takes the time from the driver's clock and powers on a minute later.
TEST(RunAsReboot, SetsThePowerOnFromTheDriverClockThenPowersOff)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetOwnSbin();
        box.SetInitrd(false);
        box.WriteFile("/sim/bios-clock", "10:59:10\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(UPDTRunAsReboot("/sbin/reboot"), 0);
    const auto time = biosjournal::Lines("BIOS_TIME");
    ASSERT_EQ(time.size(), 1u);
    EXPECT_EQ(time[0], "BIOS_TIME /dev/quorbios 00000000 000000 -> 0");
    const auto stored = biosjournal::Lines("BIOS_SCHEDULE");
    ASSERT_EQ(stored.size(), 1u);
    const POWER_ON_SCHEDULE schedule = biosjournal::Schedule(stored[0]);
    EXPECT_EQ(schedule.count, 1);
    EXPECT_EQ(schedule.enabled, 1);
    EXPECT_EQ(schedule.entries[0].hour, 11);
    EXPECT_EQ(schedule.entries[0].minute, 0);
    EXPECT_EQ(schedule.entries[0].weekdays, 0x7F);
    const auto commands = biosjournal::Lines("BIOS_COMMAND");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(biosjournal::CommandCode(commands[0]), 0x5700);
    EXPECT_EQ(testutil::ReadFile("/tmp/poweroff.log"), "poweroff\n");
}

TEST(RunAsReboot, NoPowerOffWithoutAPowerOn)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetOwnSbin();
        box.SetInitrd(false);
        box.WriteFile("/sim/faults", "BIOS_TIME * * EIO\n");
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("Failed to get current time.")) << ::testing::PrintToString(run.syslog);
        return;
    }
    EXPECT_EQ(UPDTRunAsReboot("reboot"), 0);
    EXPECT_TRUE(biosjournal::Lines("BIOS_SCHEDULE").empty());
    EXPECT_FALSE(fs::exists("/tmp/poweroff.log"));
}

struct PowerOnCase {
    const char *name;
    int hours, minutes, seconds, ahead;
    int hour, minute;
};

class NextPowerOn : public ::testing::TestWithParam<PowerOnCase> {};

TEST_P(NextPowerOn, LiesTheMinutesAheadRoundedAtHalfAMinute)
{
    const PowerOnCase &c = GetParam();
    int hour = -1, minute = -1;
    UPDTNextPowerOnTime(c.hours, c.minutes, c.seconds, c.ahead, &hour, &minute);
    EXPECT_EQ(hour, c.hour);
    EXPECT_EQ(minute, c.minute);
}

INSTANTIATE_TEST_SUITE_P(Clocks, NextPowerOn,
                         ::testing::Values(PowerOnCase{"PastMidnight", 23, 59, 45, 2, 0, 2},
                                           PowerOnCase{"Second29", 12, 10, 29, 2, 12, 12},
                                           PowerOnCase{"Second30", 12, 10, 30, 2, 12, 13},
                                           PowerOnCase{"NextHour", 10, 59, 10, 1, 11, 0}),
                         NameOfCase);

// An installed system takes its own local clock (UTC here) and powers on two minutes later,
// three from the second half of a minute on.
TEST(NextPowerOn, InstalledSystemUsesTheLocalClock)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    ASSERT_EQ(UPDTScheduleNextPowerOn(), 0);
    EXPECT_TRUE(biosjournal::Lines("BIOS_TIME").empty());
    const auto stored = biosjournal::Lines("BIOS_SCHEDULE");
    ASSERT_EQ(stored.size(), 1u);
    const POWER_ON_ENTRY entry = biosjournal::Schedule(stored[0]).entries[0];
    const int ahead = (entry.hour * 60 + entry.minute - (local.tm_hour * 60 + local.tm_min) + 24 * 60) % (24 * 60);
    EXPECT_TRUE(ahead == 2 || ahead == 3) << ahead;
}

// The event daemon stand-in, started so that the sandbox's init and not the test reaps it:
// as the test's own child it would stay a zombie and answer alive.
pid_t StartTolmd(const char *szSeconds)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        pid_t daemon = fork();
        if (daemon == 0) {
            execl("/bin/sleep", "tolmd", szSeconds, static_cast<char *>(nullptr));
            _exit(127);
        }
        ssize_t written = write(pipeFds[1], &daemon, sizeof(daemon));
        _exit(written == sizeof(daemon) ? 0 : 1);
    }
    pid_t daemon = -1;
    if (read(pipeFds[0], &daemon, sizeof(daemon)) != sizeof(daemon))
        daemon = -1;
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    testutil::WriteFile("/var/run/tolmd.pid", std::to_string(daemon) + "\n");
    return daemon;
}

struct TolmdCase {
    const char *name;
    const char *lifetime; // seconds the stand-in lives
    bool killed;
};

class TolmdWait : public ::testing::TestWithParam<TolmdCase> {};

TEST_P(TolmdWait, EndsTheDaemonBeforeThePowerOn)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("Waiting for tolmd terminatation --- 5")) << ::testing::PrintToString(run.syslog);
        EXPECT_EQ(run.Logged("Waiting for tolmd terminatation --- 1"), GetParam().killed);
        EXPECT_EQ(run.Logged("Send SIGKILL to Tolmd"), GetParam().killed);
        return;
    }
    const pid_t daemon = StartTolmd(GetParam().lifetime);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, 0), 0);
    EXPECT_EQ(UPDTScheduleNextPowerOn(), 0);
    EXPECT_NE(kill(daemon, 0), 0); // gone, and reaped
    EXPECT_EQ(biosjournal::Lines("BIOS_SCHEDULE").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Daemons, TolmdWait,
                         ::testing::Values(TolmdCase{"AliveThroughout", "60", true},
                                           TolmdCase{"GoneAfterTwoSeconds", "2", false}),
                         NameOfCase);
