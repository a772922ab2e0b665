// Termination signals during a whole update run, sent by the simulated device as a chosen
// request starts (or by a cp stand-in): a signal while the flash changes waits until the flash
// is written and verified, then the run rolls it back and ends as a failed run; a signal before
// any change ends the run at the next step, with the flash untouched; one in the post-action
// cuts it short and rolls back.
#include <gtest/gtest.h>

#include <string>

#include "common/case_name.h"
#include "e2e/update_device.h"

namespace {

using e2e::FileText;

struct StopCase {
    std::string name;
    std::string fault; // the line of "/sim/faults" that sends the signal; "" for none
    int signo;
    bool flashWritten;  // the flash was written before the run stopped
    std::string record = "P:-23:";
    std::string copyInto = ""; // else a SIGTERM at the first copy into this directory
};

class StopSignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignal, EndsTheRunAsAFailureWithTheFlashAsItWas)
{
    const StopCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box);
    if (!c.fault.empty())
        box.WriteFile("/sim/faults", c.fault + "\n");
    if (!c.copyInto.empty())
        box.SetCopyTrap(1, true, "TERM", c.copyInto);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 23) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), c.record);
    EXPECT_FALSE(run.Logged("Congratulations")) << log;
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar.gz"));
    EXPECT_TRUE(run.Logged("ended by signal " + std::to_string(c.signo))) << log;
    EXPECT_EQ(run.Logged("==== Finish flash update ===="), c.flashWritten) << log;
    EXPECT_EQ(e2e::AnyFlashRequest(box), c.flashWritten) << FileText(box, "/sim/journal");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    const std::string updateLog = FileText(box, "/var/log/quorupdate.log");
    EXPECT_EQ(updateLog.substr(updateLog.rfind('\t', updateLog.size() - 2) + 1),
              "Failed to accomplish the update! (errno = 23)\n");
    EXPECT_NE(FileText(box, "/tmp/update.message").find("Please reboot the system and upgrade immediately."),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopSignal,
    ::testing::Values(StopCase{"TermDuringTheFlashWrite", "WRITE /dev/mtd1 1 SIGTERM", 15, true},
                      StopCase{"HupDuringTheFlashErase", "MEMERASE /dev/mtd2 1 SIGHUP", 1, true},
                      StopCase{"IntAtTheBufferRequest", "SYSCALL405 1 1 SIGINT", 2, false},
                      // The System-Migration copy starts the post-action: the hand-over after it
                      // is cut short, and what the run changed goes back.
                      StopCase{"TermInThePostAction", "", 15, true, "C:-23:", "/tmpRoot/"}),
    NameOfCase);

// A stop signal to the process group while the patch's bootloader script runs (Ctrl-C at a
// terminal, or a service manager's SIGTERM) ends the script and the run, before any change of
// the flash; a clean run after it ends 0 with the new images. The run is the leader of a process
// group of its own, as at a terminal; the script signals that group once.
struct ScriptStopCase {
    std::string name;
    std::string signal; // as kill(1) names it
    int signo;
};

class StopSignalInTheBootloaderScript : public ::testing::TestWithParam<ScriptStopCase> {};

TEST_P(StopSignalInTheBootloaderScript, EndsTheRunWithTheFlashUntouched)
{
    const ScriptStopCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box);
    box.WriteFile(std::string(e2e::kPatchDir) + "/uboot_do_upd.sh",
                  "[ -e /tmp/signal.sent ] && exit 0\ntouch /tmp/signal.sent\nkill -" + c.signal + " 0\n");
    const std::vector<std::string> argv = {"/usr/bin/setsid", "--wait", std::string(e2e::kPatchDir) + "/updater"};
    const sandbox::RunResult run = box.Run(argv);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_TRUE(box.Exists("/tmp/signal.sent"));
    EXPECT_EQ(run.exitStatus, 23) << log;
    EXPECT_TRUE(run.Logged("ended by signal " + std::to_string(c.signo))) << log;
    EXPECT_FALSE(e2e::AnyFlashChange(box)) << FileText(box, "/sim/journal");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    EXPECT_FALSE(run.Logged("Congratulations")) << log;

    const sandbox::RunResult clean = box.Run(argv);
    EXPECT_EQ(clean.exitStatus, 0) << ::testing::PrintToString(clean.syslog);
    EXPECT_TRUE(clean.Logged("Finish updating [zImage]")) << ::testing::PrintToString(clean.syslog);
    EXPECT_NE(e2e::ChipChanges(box), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalInTheBootloaderScript,
                         ::testing::Values(ScriptStopCase{"CtrlC", "INT", 2}, ScriptStopCase{"Term", "TERM", 15},
                                           ScriptStopCase{"Hup", "HUP", 1}),
                         NameOfCase);

} // namespace
