// Update runs on a device with dedicated boot partitions: the boot images installed on
// "/dev/quorboot2" (an ext2 image behind a loop device) under the boot-device lock and
// verified, as the caller and the device see them: exit status, progress, the install flag's
// count, log lines and the partition's files. Each verification is preceded by a pause of
// five seconds with the partition given back, so only a few cases verify more than once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/version_files.h"
#include "e2e/boot_image.h"
#include "e2e/e2e.h"
#include "e2e/update_device.h"
#include "tools/flash_chip.h"
#include "unit/cksum_test_util.h"

namespace {

using namespace versionfiles;

constexpr const char *kPatchDir = "/tmp/patch";
constexpr const char *kBootDevice = "/dev/quorboot2";
constexpr const char *kInstallFlag = "/sim/quor_install_flag";
constexpr const char *kPartitions = "/dev/sda1 2048 2099199 2097152 83 Linux\n/dev/sda3 4096 5000 905 83 Linux\n";

constexpr const char *kUnverifiedMessage =
    "extramsg=\"The boot partition holds the update's new boot images, not verified. Please run the update again "
    "before you restart the system: it verifies them.\"";

using e2e::BootFiles;
using e2e::Describe;
using e2e::kOldBootFiles;

enum class Mode { Full, Small, Group };
enum class Partition { New, Restored, Untouched };

struct PassCase {
    std::string name;
    Mode mode;
    int lies = 0;               // wrong answers of cksum about the installed "zImage"
    int status = 0;
    std::string flag = {};      // the install flag's writes; "-" when there is no flag
    Partition partition = Partition::New;
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
    bool noRamdisk = false;     // the patch lacks "rd.bin"
    uint64_t volumeBytes = 0;   // a volume of this size (0: unlimited)
    size_t cbKernel = 30000;    // the patch's "zImage"
};

// A device with dedicated boot partitions, an installed system and a patch in the volume.
class BootPassRun {
public:
    explicit BootPassRun(const PassCase &c)
    {
        box_.WriteFile("/sim/boot_partitions", "");
        if (c.flag != "-")
            box_.WriteFile(kInstallFlag, "");
        if (c.volumeBytes != 0)
            box_.SetVolumeSize(c.volumeBytes);
        e2e::InstallSystem(box_, Keys{});
        box_.SetSfdiskOutput(kPartitions);
        std::vector<std::string> entries = {"size:zImage=" + std::to_string(c.cbKernel), "size:rd.bin=20000"};
        if (c.noRamdisk)
            entries.pop_back();
        cksum_test::MakeFixture(box_.Host(kPatchDir), entries);
        box_.WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(With([](Keys &k) { k.build = "7401"; })));
        program_ = e2e::InstallUpdater(box_, kPatchDir);
        box_.SetCksumLie("/tmp/bootmnt/zImage", c.lies);
    }

    // False when this machine has no loop device for the boot partition.
    bool AttachBootPartition()
    {
        image_ = e2e::AttachBootImage(box_, kBootDevice, kOldBootFiles, "512K");
        return !image_.empty();
    }

    sandbox::RunResult Run(Mode mode) const
    {
        switch (mode) {
        case Mode::Small:
            return box_.Run({program_, "-r", "/volume1"});
        case Mode::Group:
            return box_.Run({program_, "-g"});
        case Mode::Full:
            break;
        }
        return box_.Run({program_});
    }

    // A full run, with what it left mounted seen by e2e::MountsLeft, after the shell commands
    // before (the program is "$0" there).
    sandbox::RunResult RunSeeingMounts(const std::string &before = "")
    {
        return e2e::RunSeeingMounts(box_, {program_}, 120, before);
    }

    std::string File(const std::string &sandboxPath) const { return e2e::FileText(box_, sandboxPath); }
    // The last progress record, without the blanks that cover a longer earlier one.
    std::string Progress() const { return e2e::ProgressRecord(box_); }
    BootFiles Files() const { return e2e::ImageFiles(image_); }
    sandbox::Sandbox &Box() { return box_; }

private:
    sandbox::Sandbox box_;
    std::string image_;
    std::string program_;
};

class BootPartitionPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(BootPartitionPass, InstallsUnderTheLockAndVerifies)
{
    const PassCase &c = GetParam();
    BootPassRun run(c);
    if (!run.AttachBootPartition())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const auto result = run.Run(c.mode);
    const std::string log = ::testing::PrintToString(result.syslog);
    EXPECT_EQ(result.exitStatus, c.status) << log;
    EXPECT_EQ(run.Progress(), c.status == 0 ? "R:0:" : "P:-" + std::to_string(c.status) + ":") << log;
    EXPECT_EQ(run.Box().Exists(kInstallFlag) ? run.File(kInstallFlag) : "-", c.flag);
    const BootFiles expected = c.partition == Partition::New
                                   ? e2e::InstalledBootFiles(run.Box(), kPatchDir, c.mode == Mode::Small)
                                   : kOldBootFiles;
    const BootFiles files = run.Files();
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    // Untouched: nothing was installed, so nothing had to be put back.
    if (c.partition == Partition::Untouched) {
        EXPECT_FALSE(result.Logged("is being copied") || result.Logged("Restoring [")) << log;
    }
    for (const std::string &line : c.logged)
        EXPECT_TRUE(result.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(result.Logged(line)) << line << " in " << log;
    EXPECT_FALSE(result.Logged("This is tornel")) << log;
    EXPECT_EQ(run.File("/sim/journal").find("/dev/mtd"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BootPartitionPass,
    ::testing::Values(
        PassCase{"GroupUpdateVerified", Mode::Group, 0, 0, "1010", Partition::New,
                 {"The QuorBoot partitions exist."}, {"failed to verify images"}},
        PassCase{"GroupUpdateVerifyFailsOnce", Mode::Group, 1, 21, "1010", Partition::New,
                 {"failed to verify images, retry 0"}, {"retry 1", "Restoring ["}},
        PassCase{"FiveFailedVerifiesRestore", Mode::Full, 5, 21, "101010101010", Partition::Restored,
                 {"failed to verify images, retry 0", "failed to verify images, retry 4", "Restoring [zImage]"},
                 {"UPDTRollBack() fail", "parameter error", "Congratulations"}},
        PassCase{"WithoutInstallFlag", Mode::Group, 0, 21, "-", Partition::Untouched,
                 {"fail to unlock boot partition", "failed to open /proc/sys/kernel/quor_install_flag"}},
        PassCase{"PatchWithoutRamdisk", Mode::Small, 0, 19, "10", Partition::Untouched,
                 {"Lake of rd.bin for upgrade", "fail to initialize patch info"}, {}, true},
        PassCase{"BackupOnAFullVolume", Mode::Small, 0, 15, "10", Partition::Untouched,
                 {"failed to backup images"}, {"is being copied"}, false, 4096},
        PassCase{"SmallUpdateInstallsOnceWithoutVerifying", Mode::Small, 1, 0, "10", Partition::New, {},
                 {"failed to verify images"}},
        PassCase{"KernelTooBigForThePartition", Mode::Small, 0, 16, "10", Partition::Restored,
                 {"failed to install images", "Restoring [zImage]"}, {}, false, 0, 600000}),
    NameOfCase);

// A device whose query answers 0 takes the MTD path and never touches the boot partition.
TEST(BootPartitionPassAbsent, AnswerZeroLeavesTheBootPartitionAlone)
{
    PassCase c{"AnswerZero", Mode::Group, 0, 0, ""};
    BootPassRun run(c);
    std::filesystem::remove(run.Box().Host("/sim/boot_partitions"));
    flashchip::Make(run.Box().Host("/sim/flash"));
    if (!run.AttachBootPartition())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const auto result = run.Run(c.mode);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(result.syslog);
    EXPECT_TRUE(run.Files() == kOldBootFiles) << Describe(run.Files());
    EXPECT_EQ(run.File(kInstallFlag), "");
    EXPECT_FALSE(result.Logged("The QuorBoot partitions exist.")) << ::testing::PrintToString(result.syslog);
    EXPECT_NE(run.File("/sim/journal").find("BOOT_PARTITIONS - 0 -> 0"), std::string::npos) << run.File("/sim/journal");
}

// ---- the unlock before a verification, and termination signals ----

struct HeldCase {
    std::string name;
    std::string fault;     // "/sim/faults"; "" for none
    int copyTrapNth = 0;   // a SIGTERM at this copy onto the partition; 0 for none
    bool afterCopy = false;
    int status = 0;
    std::string flag;
    Partition partition = Partition::New;
    std::vector<std::string> logged = {};
    std::string message = ""; // the sentence of the message file; "" for none
};

class BootPartitionHeld : public ::testing::TestWithParam<HeldCase> {};

// Once the images are installed the run never leaves them unverified and not put back without
// saying so, and a signal waits for the pass: the partition holds a whole set, nothing is left
// mounted, the lock is free and the install flag paired.
TEST_P(BootPartitionHeld, TheImagesAreVerifiedOrPutBack)
{
    const HeldCase &c = GetParam();
    BootPassRun run(PassCase{c.name, Mode::Full, 0, c.status, c.flag});
    if (!run.AttachBootPartition())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    if (!c.fault.empty())
        run.Box().WriteFile("/sim/faults", c.fault + "\n");
    if (c.copyTrapNth != 0)
        run.Box().SetCopyTrap(c.copyTrapNth, c.afterCopy, "TERM");
    const auto result = run.RunSeeingMounts();
    const std::string log = ::testing::PrintToString(result.syslog);
    EXPECT_EQ(result.exitStatus, c.status) << log;
    EXPECT_EQ(run.Progress(), c.status == 0 ? "R:0:" : "P:-" + std::to_string(c.status) + ":") << log;
    EXPECT_EQ(run.File(kInstallFlag), c.flag);
    EXPECT_EQ(e2e::MountsLeft(result), std::vector<std::string>{});
    const BootFiles expected =
        c.partition == Partition::New ? e2e::InstalledBootFiles(run.Box(), kPatchDir, false) : kOldBootFiles;
    const BootFiles files = run.Files();
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    for (const std::string &line : c.logged)
        EXPECT_TRUE(result.Logged(line)) << line << " not in " << log;
    const std::string updateLog = run.File("/var/log/quorupdate.log");
    const std::string lastLine = updateLog.substr(updateLog.rfind('\t', updateLog.size() - 2) + 1);
    EXPECT_EQ(lastLine, c.status == 0 ? "Congratulations!! The update has been completed!!\n"
                                      : "Failed to accomplish the update! (errno = " + std::to_string(c.status) +
                                            ")\n");
    const std::string message = run.File("/tmp/update.message");
    if (c.message.empty())
        EXPECT_EQ(message, "");
    else
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

// The install flag's third write is the unlock after the pause before the first verification.
// Copies onto the partition: the kernel, the ramdisk and the list.
INSTANTIATE_TEST_SUITE_P(
    Runs, BootPartitionHeld,
    ::testing::Values(
        HeldCase{"UnlockFailsOnce", "INSTALL_FLAG - 3 EIO", 0, false, 0, "1010", Partition::New,
                 {"fail to unlock boot partition"}},
        HeldCase{"UnlockNeverComesBack", "INSTALL_FLAG - 3-5 EIO", 0, false, 21, "10", Partition::New,
                 {"the boot partition cannot be reached: it holds the patch's unverified images"},
                 kUnverifiedMessage},
        // The signal waits for the pass, which can neither verify nor put back the images: its
        // code and message stand, not the stop's.
        HeldCase{"SignalWhileThePartitionCannotBeReached", "INSTALL_FLAG - 3-5 EIO", 1, false, 21, "10",
                 Partition::New,
                 {"the boot partition cannot be reached: it holds the patch's unverified images"},
                 kUnverifiedMessage},
        HeldCase{"SignalAtTheStartOfTheCopy", "", 1, false, 23, "101010", Partition::Restored,
                 {"ended by signal 15", "Restoring [zImage]"}, e2e::kRebootAdvice},
        HeldCase{"SignalInTheMiddleOfTheCopy", "", 1, true, 23, "101010", Partition::Restored,
                 {"ended by signal 15", "Restoring [zImage]"}, e2e::kRebootAdvice},
        HeldCase{"SignalAtTheEndOfTheCopy", "", 2, true, 23, "101010", Partition::Restored,
                 {"ended by signal 15", "Restoring [zImage]"}, e2e::kRebootAdvice}),
    NameOfCase);

// Images a run could not verify, as its message says: a re-run in the same boot, without a
// restart, verifies them and ends with success.
TEST(BootPartitionUnverified, ARerunInTheSameBootVerifiesThem)
{
    BootPassRun run(PassCase{"Rerun", Mode::Full});
    if (!run.AttachBootPartition())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    run.Box().WriteFile("/sim/faults", "INSTALL_FLAG - 3-5 EIO\n");
    const auto failed = run.RunSeeingMounts();
    ASSERT_EQ(failed.exitStatus, 21) << ::testing::PrintToString(failed.syslog);
    EXPECT_NE(run.File("/tmp/update.message").find(kUnverifiedMessage), std::string::npos);
    run.Box().WriteFile("/sim/faults", "");
    const auto rerun = run.RunSeeingMounts();
    EXPECT_EQ(rerun.exitStatus, 0) << ::testing::PrintToString(rerun.syslog);
    EXPECT_EQ(run.Progress(), "R:0:");
    EXPECT_EQ(e2e::MountsLeft(rerun), std::vector<std::string>{});
    const BootFiles expected = e2e::InstalledBootFiles(run.Box(), kPatchDir, false);
    EXPECT_TRUE(run.Files() == expected) << Describe(run.Files()) << "instead of " << Describe(expected);
}

// ---- what an earlier run left mounted ----

struct LeftoverCase {
    std::string name;
    int killAtCopy;      // a SIGKILL at this copy onto the partition; 0 for none
    std::string before;  // shell commands before the run (the program is "$0")
    std::string logged;  // "" for nothing in particular
};

class BootPartitionLeftMounted : public ::testing::TestWithParam<LeftoverCase> {};

// A run killed while it copied the images, re-run in the same boot, or a partition that a killed
// holder left mounted at "/tmp/bootmnt": the run takes the lock, unmounts what is left, installs
// and verifies the new images, and leaves nothing mounted.
TEST_P(BootPartitionLeftMounted, TheNextRunUnmountsItAndInstalls)
{
    const LeftoverCase &c = GetParam();
    BootPassRun run(PassCase{c.name, Mode::Full, 0, 0, ""});
    if (!run.AttachBootPartition())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    if (c.killAtCopy != 0)
        run.Box().SetCopyTrap(c.killAtCopy, false, "KILL");
    const auto result = run.RunSeeingMounts(c.before);
    const std::string log = ::testing::PrintToString(result.syslog);
    EXPECT_EQ(result.exitStatus, 0) << log;
    EXPECT_EQ(run.Progress(), "R:0:") << log;
    EXPECT_EQ(e2e::MountsLeft(result), std::vector<std::string>{});
    const BootFiles expected = e2e::InstalledBootFiles(run.Box(), kPatchDir, false);
    EXPECT_TRUE(run.Files() == expected) << Describe(run.Files()) << "instead of " << Describe(expected);
    if (!c.logged.empty()) {
        EXPECT_TRUE(result.Logged(c.logged)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BootPartitionLeftMounted,
    ::testing::Values(LeftoverCase{"ReRunAfterAKillDuringTheImageCopy", 1, "\"$0\"", ""},
                      LeftoverCase{"PartitionLeftMountedByAKilledHolder", 0,
                                   "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/quorboot2 /tmp/bootmnt",
                                   "1 file system(s) left mounted at /tmp/bootmnt by an earlier holder: unmounted"}),
    NameOfCase);

// ---- whole runs: the post-action follows the pass ----

struct WholeCase {
    std::string name;
    std::vector<std::string> device; // options of the device generator
    int lies;
    int status;
    std::string record; // the last progress record
    std::string flag;
    bool restored; // the boot partition as it was, else the new images
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
};

class BootPartitionWholeRun : public ::testing::TestWithParam<WholeCase> {};

TEST_P(BootPartitionWholeRun, HandsOverAfterThePassOrPutsTheImagesBack)
{
    const WholeCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box, c.device);
    box.WriteFile("/sim/boot_partitions", "");
    box.WriteFile(kInstallFlag, "");
    const std::string image = e2e::AttachBootImage(box, kBootDevice, kOldBootFiles, "2M");
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.SetCksumLie("/tmp/bootmnt/zImage", c.lies);
    const auto result = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(result.syslog);
    EXPECT_EQ(result.exitStatus, c.status) << log;
    std::string record;
    box.ReadFile("/tmp/update.progress", record);
    EXPECT_EQ(record.substr(0, record.find_last_not_of(' ') + 1), c.record);
    std::string flag;
    box.ReadFile(kInstallFlag, flag);
    EXPECT_EQ(flag, c.flag);
    // The pass's progress records in order; a short-lived one may pass unseen, 60 lasts through
    // the pause before the verification.
    const std::vector<int> passProgress = {0, 10, 30, 40, 60, 70, 80, 100};
    const std::vector<int> seen = e2e::StageValues(result, 'P');
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                std::includes(passProgress.begin(), passProgress.end(), seen.begin(), seen.end()) &&
                std::find(seen.begin(), seen.end(), 60) != seen.end())
        << ::testing::PrintToString(seen);
    const BootFiles expected = c.restored ? kOldBootFiles : e2e::InstalledBootFiles(box, e2e::kPatchDir, false);
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    for (const std::string &line : c.logged)
        EXPECT_TRUE(result.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(result.Logged(line)) << line << " in " << log;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BootPartitionWholeRun,
    ::testing::Values(
        WholeCase{"Verified", {}, 0, 0, "R:0:", "1010", false, {"Congratulations!!"}, {"retry 0"}},
        WholeCase{"VerifiedAtTheThirdAttempt", {}, 2, 0, "R:0:", "10101010", false,
                  {"failed to verify images, retry 0", "failed to verify images, retry 1"}, {"retry 2"}},
        WholeCase{"FailedHandOverPutsTheImagesBack", {"--damaged-archive"}, 0, 26, "C:-26:", "101010", true,
                  {"Restoring [zImage]"}, {"UPDTRollBack() fail"}}),
    NameOfCase);

} // namespace
