// Termination signals during a whole update run, sent by the simulated device as a chosen
// request starts (or by a cp or dd stand-in): a signal while the flash changes waits until the
// flash is written and verified, then the run rolls it back and ends as a failed run; a signal
// before any change (the backup of the flash included) ends the run at the next step, with the
// flash untouched; one in the post-action cuts it short and rolls back. A signal to every process
// of the run, as a service manager sends it, ends no program the run starts while it changes the
// device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"

namespace {

using e2e::FileText;

// How far the run got with the flash before it stopped.
enum class Flash { Unread, Read, Written };

struct StopCase {
    std::string name;
    std::string fault; // the line of "/sim/faults" that sends the signal; "" for none
    int signo;
    Flash flash;
    std::string record = "P:-23:";
    std::string copyInto = ""; // else a SIGTERM at the first copy into this directory
    std::string ddOnto = "";   // else a SIGTERM before every dd onto a target that begins with it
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
    if (!c.ddOnto.empty())
        box.SetTrapAtEvery("dd", "TERM", c.ddOnto);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 23) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), c.record);
    EXPECT_FALSE(run.Logged("Congratulations")) << log;
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar.gz"));
    EXPECT_TRUE(run.Logged("ended by signal " + std::to_string(c.signo))) << log;
    EXPECT_EQ(run.Logged("==== Finish flash update ===="), c.flash == Flash::Written) << log;
    EXPECT_EQ(e2e::AnyFlashRequest(box), c.flash != Flash::Unread) << FileText(box, "/sim/journal");
    EXPECT_EQ(e2e::AnyFlashChange(box), c.flash == Flash::Written) << FileText(box, "/sim/journal");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    const std::string updateLog = FileText(box, "/var/log/quorupdate.log");
    EXPECT_EQ(updateLog.substr(updateLog.rfind('\t', updateLog.size() - 2) + 1),
              "Failed to accomplish the update! (errno = 23)\n");
    EXPECT_NE(FileText(box, "/tmp/update.message").find(e2e::kRebootAdvice),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopSignal,
    ::testing::Values(StopCase{"TermDuringTheFlashWrite", "WRITE /dev/mtd1 1 SIGTERM", 15, Flash::Written},
                      StopCase{"HupDuringTheFlashErase", "MEMERASE /dev/mtd2 1 SIGHUP", 1, Flash::Written},
                      StopCase{"IntAtTheBufferRequest", "SYSCALL405 1 1 SIGINT", 2, Flash::Unread},
                      // The System-Migration copy starts the post-action: the hand-over after it
                      // is cut short, and what the run changed goes back.
                      StopCase{"TermInThePostAction", "", 15, Flash::Written, "C:-23:", "/tmpRoot/"},
                      // The backup goes on to its end; the run stops before the flash is touched.
                      StopCase{"TermDuringTheFlashBackup", "", 15, Flash::Read, "P:-23:", "",
                               std::string(e2e::kPatchDir) + "/b@ckup/mtd_rd.gz"}),
    NameOfCase);

// A stop noted while the run checks the system archive, which the check refuses (a FIFO): the run
// ends as a stopped one, before any flash request, not with the check's own code. The signal
// comes from a tracer, as the program first looks at the archive's name.
TEST(StopSignalAtTheArchiveCheck, EndsTheRunAsAStop)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box);
    const std::string archive = std::string(e2e::kPatchDir) + "/hda1.tgz";
    std::filesystem::remove(box.Host(archive));
    ASSERT_EQ(mkfifo(box.Host(archive).c_str(), 0644), 0);
    const std::vector<std::string> termAtTheLook = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", archive,
                                                    "-e", "trace=%%stat", "-e", "inject=%%stat:signal=SIGTERM"};
    // LeakSanitizer cannot inspect a traced process: a sanitizer build skips only that check here.
    box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
    const auto run = e2e::RunPatch(box, {}, e2e::kPatchDir, termAtTheLook);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 23) << log;
    EXPECT_TRUE(run.Logged(archive + " cannot be read, or is no regular file of the patch")) << log;
    EXPECT_TRUE(run.Logged("ended by signal 15")) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), "A:-23:");
    EXPECT_FALSE(e2e::AnyFlashRequest(box)) << FileText(box, "/sim/journal");
    EXPECT_NE(FileText(box, "/tmp/update.message").find(e2e::kRebootAdvice), std::string::npos);
}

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

// A stop signal to every process of the run while it changes the device, as a service manager
// stops a service (whatever session each process runs in): the program the run started for the
// change holds the signal too and does its work to the end; the run then ends as a failed run,
// with the device as it was, and a clean run after it ends 0. A stand-in that did not hold the
// signal would end before it copies: the images would not be installed, or the flash not be put
// back. A program of a step before any change is ended by the stop: the run ends as the stop
// ends it, not with the step's own failure, and with both halves whole it advises a reboot.
// Where the device keeps its boot images: only in its MTD flash, on its eMMC ("/dev/sda4",
// beside the flash), or on dedicated boot partitions ("/dev/quorboot2", no flash work at all).
enum class Boot { Flash, Emmc, BootPartitions };

struct ServiceStopCase {
    std::string name;
    Boot boot;
    std::string fault;                          // "/sim/faults" of the stopped run; "" for none
    void (*stopService)(sandbox::Sandbox &box); // sets the trap that signals every process
    std::string trapped;                        // the trapped program, "cp", "dd" or "mount"
    int status;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    std::string message = ""; // a sentence of "/tmp/update.message"; "" for none looked at
    char stage = 'P';         // the letter of the last progress record
};


// A stop at every restore of the rollback, its retries included.
void StopAtEveryRestore(sandbox::Sandbox &box)
{
    box.SetTrapAtEvery("dd", "TERM", "/dev/mtd", sandbox::TrapTarget::EveryProcess);
}

// A stop as the kernel is copied onto the boot partition.
void StopAtTheKernelCopy(sandbox::Sandbox &box)
{
    box.SetCopyTrap(1, false, "TERM", "/tmp/bootmnt/", sandbox::TrapTarget::EveryProcess);
}

// A stop before every mount of the eMMC's boot partition: for the pass, then for the put-back.
void StopAtEveryBootMount(sandbox::Sandbox &box)
{
    box.SetTrapAtEvery("mount", "TERM", "/tmp/bootmnt", sandbox::TrapTarget::EveryProcess);
}

// A stop as the check of the images against the patch's list runs cksum, before any change.
void StopAtTheImageCheck(sandbox::Sandbox &box)
{
    box.SetTrapAtEvery("cksum", "TERM", "/proc/self/fd/", sandbox::TrapTarget::EveryProcess);
}

// A stop as the flash's backup starts with the removal of an earlier backup folder.
void StopAtTheBackupStart(sandbox::Sandbox &box)
{
    box.SetTrapAtEvery("rm", "TERM", std::string(e2e::kPatchDir) + "/b@ckup", sandbox::TrapTarget::EveryProcess);
}

// A Ctrl-C as the post-action makes the mount point of the system disk's root partition: the
// command the shell runs for it holds no signal, and the run itself ignores SIGINT while the
// shell runs.
void InterruptAtTheRootMountPoint(sandbox::Sandbox &box)
{
    box.SetTrapAtEvery("mkdir", "INT", "/tmpRoot", sandbox::TrapTarget::EveryProcess);
}

// Lays the device out; the boot partition's image (holding old), or "" when it has none or this
// machine has no loop device for it.
std::string MakeServiceDevice(sandbox::Sandbox &box, Boot boot, const e2e::BootFiles &old)
{
    if (boot == Boot::Flash) {
        e2e::MakeDevice(box);
        return "";
    }
    return e2e::MakeBootDevice(box, boot == Boot::Emmc ? e2e::BootKind::Emmc : e2e::BootKind::BootPartitions, old);
}

class StopSignalToTheService : public ::testing::TestWithParam<ServiceStopCase> {};

TEST_P(StopSignalToTheService, LeavesTheDeviceAsItWas)
{
    const ServiceStopCase &c = GetParam();
    sandbox::Sandbox box;
    const e2e::BootFiles old = c.boot == Boot::Flash ? e2e::BootFiles{} : e2e::WholeOldBootFiles();
    const std::string image = MakeServiceDevice(box, c.boot, old);
    if (c.boot != Boot::Flash && image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    if (!c.fault.empty())
        box.WriteFile("/sim/faults", c.fault + "\n");
    c.stopService(box);

    const sandbox::RunResult run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_TRUE(box.Exists("/harness/" + c.trapped + ".count")) << "the trap was never reached";
    EXPECT_EQ(run.exitStatus, c.status) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), c.stage + (":-" + std::to_string(c.status) + ":"));
    for (const std::string &line : c.logged)
        EXPECT_TRUE(run.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(run.Logged(line)) << line << " in " << log;
    EXPECT_EQ(e2e::ChipChanges(box), "");
    const std::string message = FileText(box, "/tmp/update.message");
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (!image.empty()) {
        const e2e::BootFiles files = e2e::ImageFiles(image);
        EXPECT_TRUE(files == old) << e2e::Describe(files) << "instead of " << e2e::Describe(old);
    }

    std::filesystem::remove(box.Host("/sim/faults"));
    box.ClearTraps();
    const sandbox::RunResult clean = e2e::RunPatch(box);
    EXPECT_EQ(clean.exitStatus, 0) << ::testing::PrintToString(clean.syslog);
    EXPECT_EQ(e2e::ChipChanges(box) != "", c.boot != Boot::BootPartitions);
    if (!image.empty()) {
        const e2e::BootFiles expected = e2e::InstalledBootFiles(box, e2e::kPatchDir, false, old);
        const e2e::BootFiles files = e2e::ImageFiles(image);
        EXPECT_TRUE(files == expected) << e2e::Describe(files) << "instead of " << e2e::Describe(expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StopSignalToTheService,
    ::testing::Values(
        // The write of rd.gz fails after zImage was written: the rollback restores both with dd.
        ServiceStopCase{"AtEveryRestoreOfTheRollback", Boot::Flash, "WRITE /dev/mtd2 * EIO", StopAtEveryRestore,
                        "dd", 20,
                        {"the flash is put back from the backup",
                         "command=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_zImage\" of=\"/dev/mtd1\""},
                        {"failed to execute cmd", "Try to Recover", "UPDTRollBack() fail"}},
        // The pass installs and verifies every image, then the run puts them back and stops.
        ServiceStopCase{"AtTheKernelCopyOntoTheEmmc", Boot::Emmc, "", StopAtTheKernelCopy, "cp", 23,
                        {"ended by signal 15", "Restoring [zImage]"},
                        {"fail to install patch.", "failed to execute cmd"},
                        e2e::kRebootAdvice},
        ServiceStopCase{"AtTheKernelCopyOntoABootPartition", Boot::BootPartitions, "", StopAtTheKernelCopy, "cp", 23,
                        {"ended by signal 15", "Restoring [zImage]"},
                        {"fail to install patch.", "failed to execute cmd"},
                        e2e::kRebootAdvice},
        // The put-back after the pass holds the signals too: its mount is not stopped.
        ServiceStopCase{"AtEveryMountOfTheEmmc", Boot::Emmc, "", StopAtEveryBootMount, "mount", 23,
                        {"ended by signal 15", "Restoring [zImage]"},
                        {"fail to install patch.", "failed to execute cmd", "Fail to mount volume"},
                        e2e::kRebootAdvice},
        // Steps before any change: the stop ends the program the step waits for.
        ServiceStopCase{"AtTheImageCheck", Boot::Flash, "", StopAtTheImageCheck, "cksum", 23,
                        {"ended by signal 15"},
                        {"==== Finish flash update ====", "fail to backup old patch info"},
                        e2e::kRebootAdvice},
        ServiceStopCase{"AtTheImageCheckOfTheEmmc", Boot::Emmc, "", StopAtTheImageCheck, "cksum", 23,
                        {"ended by signal 15"},
                        {"==== Finish flash update ====", "Restoring [zImage]"},
                        e2e::kRebootAdvice},
        ServiceStopCase{"AtTheStartOfTheFlashBackup", Boot::Flash, "", StopAtTheBackupStart, "rm", 23,
                        {"ended by signal 15"},
                        {"==== Finish flash update ===="},
                        e2e::kRebootAdvice},
        ServiceStopCase{"AtTheStartOfTheFlashBackupAfterTheEmmc", Boot::Emmc, "", StopAtTheBackupStart, "rm", 23,
                        {"ended by signal 15", "Restoring [zImage]"},
                        {"==== Finish flash update ===="},
                        e2e::kRebootAdvice},
        // A stop only the shell's command sees: the flash is rolled back.
        ServiceStopCase{"InterruptAtTheRootMountPointOfThePostAction", Boot::Flash, "", InterruptAtTheRootMountPoint,
                        "mkdir", 23,
                        {"ended by signal 2", "the flash is put back from the backup"},
                        {"Congratulations"},
                        e2e::kRebootAdvice,
                        'C'}),
    NameOfCase);

} // namespace
