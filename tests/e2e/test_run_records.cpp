// The run records across modes, as the device sees them: a change whose backup the next run
// lacks (a group update's, which keeps none, or a full run's whose patch was unpacked anew after a
// cut), a group update after an interrupted full run, a run on another volume, and what runs
// killed while they wrote a record or a backup left. No message advises a reboot over a half that may be torn or over
// halves of different releases, and a clean run after each ends 0 with the patch's images.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

using e2e::BootFiles;
using e2e::Describe;
using e2e::FileText;
using e2e::FlashHoldsThePatch;
using e2e::kCutInTheRamdisk;
using e2e::kFlashRecord;
using e2e::kPatchDir;

constexpr const char *kBootRecord = "/volume1/quorb@ckup.record";
// A stop while zImage is written, and writes of rd.gz that always fail: the run puts back.
constexpr const char *kStopInTheKernel = "WRITE /dev/mtd1 * SIGTERM\n";
constexpr const char *kRamdiskWritesFail = "WRITE /dev/mtd2 * EIO\n";

std::string Log(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

std::string Chip(const sandbox::Sandbox &box) { return FileText(box, "/sim/flash/chip"); }

// Runs the patch's program with this fault table (none when empty) and these arguments.
sandbox::RunResult RunWith(sandbox::Sandbox &box, const std::string &faults, const std::vector<std::string> &args = {})
{
    box.WriteFile("/sim/faults", faults);
    return e2e::RunPatch(box, args);
}

void CutAndReboot(sandbox::Sandbox &box, const std::vector<std::string> &args = {})
{
    EXPECT_EQ(RunWith(box, kCutInTheRamdisk, args).exitStatus, 137);
    box.RebootDevice();
}

// The message says that the update must be run to its end, and advises no reboot.
void ExpectRunAgain(const sandbox::Sandbox &box)
{
    const std::string message = FileText(box, "/tmp/update.message");
    EXPECT_NE(message.find(e2e::kRunAgainAdvice), std::string::npos) << message;
    EXPECT_EQ(message.find(e2e::kRebootAdvice), std::string::npos) << message;
}

// A run without faults ends 0 with the patch's images on the flash and leaves no record.
void ExpectCleanRun(sandbox::Sandbox &box)
{
    const sandbox::RunResult clean = RunWith(box, "");
    EXPECT_EQ(clean.exitStatus, 0) << Log(clean);
    EXPECT_TRUE(FlashHoldsThePatch(box));
    EXPECT_FALSE(box.Exists(kFlashRecord));
    EXPECT_FALSE(box.Exists(kBootRecord));
}

// -------- a change of the flash whose backup the next run lacks --------

enum class Before { GroupUpdateCut, CutThenPatchUnpackedAnew };

struct LackedBackupCase {
    std::string name;
    Before before;
    std::string faults; // the next run's
    int code;
};

class FlashChangeWithoutItsBackup : public ::testing::TestWithParam<LackedBackupCase> {};

// A group update cut while it writes rd.gz records that the flash is changing with no backup;
// a full run cut there, whose patch is then unpacked anew, loses its backup but not its record,
// which lies on the volume. The next run, stopped or failing, puts the flash back as it found it,
// torn, never records it as a whole state and says that the update must be run to its end.
TEST_P(FlashChangeWithoutItsBackup, PutsBackWhatItFoundAndSaysToRunAgain)
{
    const LackedBackupCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--archive-kib", "16", "--packages-kib", "4"});
    if (c.before == Before::GroupUpdateCut) {
        CutAndReboot(box, {"-g"});
        EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), "flash -\n");
    } else {
        const testutil::TempDir download;
        fs::copy(box.Host(kPatchDir), download.path, fs::copy_options::recursive);
        CutAndReboot(box);
        EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), std::string("flash ") + kPatchDir + "/b@ckup\n");
        fs::remove_all(box.Host(kPatchDir));
        fs::copy(download.path, box.Host(kPatchDir), fs::copy_options::recursive);
    }
    const std::string cutChip = Chip(box);
    ASSERT_FALSE(FlashHoldsThePatch(box));

    const sandbox::RunResult run = RunWith(box, c.faults);
    EXPECT_EQ(run.exitStatus, c.code) << Log(run);
    if (c.before == Before::CutThenPatchUnpackedAnew) {
        EXPECT_TRUE(run.Logged("the backup [/volume1/upd@te/b@ckup] that the run record names for the flash is gone"))
            << Log(run);
    }
    EXPECT_TRUE(Chip(box) == cutChip);
    ExpectRunAgain(box);
    EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), "flash -\n");

    ExpectCleanRun(box);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FlashChangeWithoutItsBackup,
    ::testing::Values(LackedBackupCase{"GroupUpdateCutThenStopped", Before::GroupUpdateCut, kStopInTheKernel, 23},
                      LackedBackupCase{"GroupUpdateCutThenWritesFail", Before::GroupUpdateCut, kRamdiskWritesFail, 20},
                      LackedBackupCase{"PatchUnpackedAnewThenStopped", Before::CutThenPatchUnpackedAnew,
                                       kStopInTheKernel, 23},
                      LackedBackupCase{"PatchUnpackedAnewThenWritesFail", Before::CutThenPatchUnpackedAnew,
                                       kRamdiskWritesFail, 20}),
    NameOfCase);

// -------- group updates on a device that boots from its eMMC --------

// The eMMC device of the boot-image tests, with its old images whole: the partition image's host
// path, or "" when this machine has no loop device to give.
std::string MakeEmmcDevice(sandbox::Sandbox &box)
{
    return e2e::MakeBootDevice(box, e2e::BootKind::Emmc, e2e::WholeOldBootFiles());
}

void ExpectBootFiles(const std::string &image, const BootFiles &expected)
{
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
}

struct AfterGroupCase {
    std::string name;
    std::string faults;
    int code;
};

class CompletedGroupUpdate : public ::testing::TestWithParam<AfterGroupCase> {};

// A full run cut in its flash writing leaves both halves recorded, the boot images' backup holding
// those from before it. A group update that completes (with "/tmp" as its volume) makes both
// halves new and clears both records; a full run after it that is stopped or fails leaves both
// halves as the group update left them, never the boot images from before the first run beside
// the group update's flash.
TEST_P(CompletedGroupUpdate, IsWhatALaterFailedRunPutsBack)
{
    sandbox::Sandbox box;
    const std::string image = MakeEmmcDevice(box);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const BootFiles installed = e2e::InstalledBootFiles(box, kPatchDir, false, e2e::WholeOldBootFiles());
    CutAndReboot(box);
    ASSERT_TRUE(box.Exists(kFlashRecord));
    ASSERT_TRUE(box.Exists(kBootRecord));

    const sandbox::RunResult group = RunWith(box, "", {"-g"});
    EXPECT_EQ(group.exitStatus, 0) << Log(group);
    EXPECT_FALSE(box.Exists(kFlashRecord));
    EXPECT_FALSE(box.Exists(kBootRecord));
    ExpectBootFiles(image, installed);
    ASSERT_TRUE(FlashHoldsThePatch(box));
    const std::string groupChip = Chip(box);

    const sandbox::RunResult run = RunWith(box, GetParam().faults);
    EXPECT_EQ(run.exitStatus, GetParam().code) << Log(run);
    ExpectBootFiles(image, installed);
    EXPECT_TRUE(Chip(box) == groupChip);
    // Both halves whole again, and of one release: a stopped run advises the reboot.
    if (run.exitStatus == 23) {
        EXPECT_NE(FileText(box, "/tmp/update.message").find(e2e::kRebootAdvice), std::string::npos);
    }

    ExpectCleanRun(box);
    ExpectBootFiles(image, installed);
}

INSTANTIATE_TEST_SUITE_P(Runs, CompletedGroupUpdate,
                         ::testing::Values(AfterGroupCase{"Stopped", kStopInTheKernel, 23},
                                           AfterGroupCase{"WritesFail", kRamdiskWritesFail, 20}),
                         NameOfCase);

struct GroupCopyCase {
    std::string name;
    std::string signal; // sent right after the group update's first copy onto the boot partition
    int code;
    bool bootNew; // the boot partition holds the patch's images afterwards, else a mix
};

class GroupUpdateInItsBootCopy : public ::testing::TestWithParam<GroupCopyCase> {};

// A group update keeps no backup, but records that the boot images are changing before it copies
// them. Stopped once its copy has begun, it ends with the new boot images beside the old flash and
// says to run the update again; killed, it leaves a mix of images. A full run after it that is
// stopped puts back what it found, not as a whole state, and says the same.
TEST_P(GroupUpdateInItsBootCopy, NeverLeavesTheAdviceToReboot)
{
    const GroupCopyCase &c = GetParam();
    sandbox::Sandbox box;
    const std::string image = MakeEmmcDevice(box);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const BootFiles old = e2e::WholeOldBootFiles();
    const BootFiles installed = e2e::InstalledBootFiles(box, kPatchDir, false, old);
    box.SetCopyTrap(1, true, c.signal);
    const sandbox::RunResult group = e2e::RunPatch(box, {"-g"});
    EXPECT_EQ(group.exitStatus, c.code) << Log(group);
    EXPECT_EQ(FileText(box, kBootRecord), "boot -\n");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    const BootFiles left = e2e::ImageFiles(image);
    if (c.bootNew) {
        ExpectBootFiles(image, installed);
        ExpectRunAgain(box);
    } else {
        EXPECT_FALSE(left == old || left == installed) << Describe(left);
    }

    box.SetCopyTrap(0, true, "TERM");
    const sandbox::RunResult stopped = RunWith(box, kStopInTheKernel);
    EXPECT_EQ(stopped.exitStatus, 23) << Log(stopped);
    ExpectBootFiles(image, left);
    EXPECT_EQ(e2e::ChipChanges(box), "");
    ExpectRunAgain(box);
    EXPECT_EQ(FileText(box, kBootRecord), "boot -\n");

    ExpectCleanRun(box);
    ExpectBootFiles(image, installed);
}

INSTANTIATE_TEST_SUITE_P(Signals, GroupUpdateInItsBootCopy,
                         ::testing::Values(GroupCopyCase{"Stopped", "TERM", 23, true},
                                           GroupCopyCase{"Killed", "KILL", 137, false}),
                         NameOfCase);

// A full run on another volume ("-v"), whose boot images' backup lies there, cut in its flash
// writing: a run on the default volume finds both records, and stopped, puts back the boot images
// and the flash from before the cut run from the backups they name, then says that the device is
// whole again.
TEST(RecordsOfARunOnAnotherVolume, AreFoundByARunOnTheDefaultOne)
{
    sandbox::Sandbox box;
    const std::string image = MakeEmmcDevice(box);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string chip = Chip(box);
    CutAndReboot(box, {"-v", "/volume1/v2"});
    EXPECT_EQ(FileText(box, kBootRecord), "boot /volume1/v2/quorb@ckup\n");

    const sandbox::RunResult stopped = RunWith(box, kStopInTheKernel);
    EXPECT_EQ(stopped.exitStatus, 23) << Log(stopped);
    EXPECT_TRUE(stopped.Logged("restoring the boot images from the backup [/volume1/v2/quorb@ckup]")) << Log(stopped);
    ExpectBootFiles(image, old);
    EXPECT_TRUE(Chip(box) == chip);
    EXPECT_NE(FileText(box, "/tmp/update.message").find(e2e::kRebootAdvice), std::string::npos);

    ExpectCleanRun(box);
    ExpectBootFiles(image, e2e::InstalledBootFiles(box, kPatchDir, false, old));
}

// -------- what killed runs left --------

// A run killed while it wrote its record left the record's temporary beside it: on the volume, or
// in the patch directory where an earlier build kept the flash's record. On a dual-head model,
// where a file of the patch without a line fails the System-Migration copy, the next run ends 0:
// none of them is taken for a file of the patch, and those on the volume are gone.
TEST(RecordLeftovers, AreNoPatchFilesAndGo)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--archive-kib", "16", "--packages-kib", "4", "--conf", "support_dual_head=yes"});
    const std::vector<std::string> onTheVolume = {"/volume1/update.record.Xy34Zw", "/volume1/quorb@ckup.record.Qr56St"};
    const std::string inThePatch = std::string(kPatchDir) + "/update.record.Ab12Cd";
    for (const std::string &path : onTheVolume)
        box.WriteFile(path, "flash /volume1/upd@te/b@", 0600);
    box.WriteFile(inThePatch, "flash /volume1/upd@te/b@", 0600);

    const sandbox::RunResult run = RunWith(box, "");
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_TRUE(FlashHoldsThePatch(box));
    std::vector<std::string> copied;
    for (const auto &entry : fs::directory_iterator(box.Host("/tmpRoot/.quor/patch")))
        copied.push_back(entry.path().filename());
    EXPECT_FALSE(copied.empty());
    for (const std::string &name : copied)
        EXPECT_EQ(name.find(".record"), std::string::npos) << name;
    for (const std::string &path : onTheVolume) {
        EXPECT_FALSE(box.Exists(path)) << path;
        EXPECT_TRUE(run.Logged("[" + path + "] is what a killed run left while it wrote: removed")) << Log(run);
    }
}

// A leftover at a record's temporary name that cannot be emptied (a directory too deep for one
// removal) is moved aside, and the log says where it went rather than that it was removed.
TEST(RecordLeftovers, ThatCouldOnlyBeMovedAsideAreNamedWhereTheyWent)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--archive-kib", "16", "--packages-kib", "4"});
    const std::string leftover = "/volume1/update.record.Dd00Ee";
    std::string deep = leftover;
    for (int i = 0; i < 40; ++i)
        deep += "/d";
    box.WriteFile(deep + "/file", "");

    const sandbox::RunResult run = RunWith(box, "");
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_FALSE(box.Exists(leftover));
    EXPECT_TRUE(run.LoggedMatch("\\[/volume1/update\\.record\\.Dd00Ee\\] is what a killed run left while it wrote: "
                                "moved aside into \\[/volume1/update\\.record\\.Dd00Ee\\.[A-Za-z0-9]{6}\\]"))
        << Log(run);
    EXPECT_FALSE(run.Logged("[" + leftover + "] is what a killed run left while it wrote: removed")) << Log(run);
}

// A run killed while it copied into the boot images' backup folder left a temporary there: the
// next run removes it, and its backup holds the partition's files only.
TEST(BootBackupLeftovers, AreRemovedByTheNextBackup)
{
    sandbox::Sandbox box;
    const std::string image = MakeEmmcDevice(box);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const BootFiles old = e2e::WholeOldBootFiles();
    constexpr const char *kLeftover = "/volume1/quorb@ckup/rd.gz.L72fSc";
    box.WriteFile(kLeftover, "old ram", 0600);
    const sandbox::RunResult run = RunWith(box, "");
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_FALSE(box.Exists(kLeftover));
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(box.Host("/volume1/quorb@ckup")))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"checksum.quor", "rd.gz", "vendor", "zImage"}));
    ExpectBootFiles(image, e2e::InstalledBootFiles(box, kPatchDir, false, old));
}

} // namespace
