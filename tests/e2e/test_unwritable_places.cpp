// Places a run writes that cannot take what it writes: the default data volume "/volume1"
// remounted read-only, as a failing volume is, and a "/tmp" that another local user filled. The
// run records then lie on the root file system, where every later run finds them, and a run whose
// volume and patch lie elsewhere goes on; a run that would write where nothing can be written
// refuses before any change, naming the place and the reason, and blames nothing on the patch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/update_device.h"

namespace {

using e2e::FileText;
using e2e::FlashHoldsThePatch;
using e2e::kCutInTheRamdisk;
using e2e::kFlashRecord;

constexpr const char *kOtherVolume = "/volume2";
constexpr const char *kOtherPatchDir = "/volume2/upd@te";
constexpr const char *kRootRecords = "/var/lib/quorupdate";
constexpr const char *kRootFlashRecord = "/var/lib/quorupdate/update.record";
constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr const char *kPlanter = "/harness/planter";

std::string Log(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

// A device whose "/volume1" is a volume of its own, and "/volume2" another; the patch lies in
// patchDir.
void MakeDevice(sandbox::Sandbox &box, const std::string &patchDir)
{
    box.SetVolumeSize(kVolumeBytes);
    box.AddVolume(kOtherVolume);
    e2e::MakeDevice(box, {"--patch-dir", patchDir, "--archive-kib", "16", "--packages-kib", "4"});
}

sandbox::RunResult RunWith(sandbox::Sandbox &box, const std::string &faults, const std::vector<std::string> &args,
                           const std::string &patchDir)
{
    box.WriteFile("/sim/faults", faults);
    return e2e::RunPatch(box, args, patchDir);
}

// The run records of the last run are gone from both places: nothing is left under way.
void ExpectNoRecord(const sandbox::Sandbox &box)
{
    EXPECT_FALSE(box.Exists(kRootFlashRecord));
    EXPECT_FALSE(box.Exists(kFlashRecord));
}

// ---- "/volume1" read-only ----

struct ModeCase {
    std::string name;
    std::vector<std::string> args;
};

class BesideAReadOnlyDefaultVolume : public ::testing::TestWithParam<ModeCase> {};

// Every mode with its volume and patch on "/volume2" ends 0 with the patch's images, its records
// kept on the root file system while it ran.
TEST_P(BesideAReadOnlyDefaultVolume, ARunOnAnotherVolumeEndsWithTheNewImages)
{
    sandbox::Sandbox box;
    MakeDevice(box, kOtherPatchDir);
    box.SetVolumeReadOnly("/volume1", true);

    const sandbox::RunResult run = RunWith(box, "", GetParam().args, kOtherPatchDir);
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_EQ(e2e::ProgressRecord(box), "R:0:");
    EXPECT_TRUE(FlashHoldsThePatch(box, kOtherPatchDir));
    EXPECT_TRUE(run.Logged("the volume [/volume1] cannot take the run records (Read-only file system): they are "
                           "kept in [/var/lib/quorupdate]"))
        << Log(run);
    ExpectNoRecord(box);
}

INSTANTIATE_TEST_SUITE_P(Modes, BesideAReadOnlyDefaultVolume,
                         ::testing::Values(ModeCase{"FullRun", {"-v", kOtherVolume}},
                                           ModeCase{"GroupUpdate", {"-g", "-v", kOtherVolume}},
                                           ModeCase{"SmallUpdate", {"-r", kOtherVolume}}),
                         NameOfCase);

// A run cut while it writes the flash left its record on the root file system: the run after the
// reboot finds it there, keeps the backup it names, and ends 0.
TEST(RecordsBesideAReadOnlyDefaultVolume, AreFoundThereByTheNextRun)
{
    sandbox::Sandbox box;
    MakeDevice(box, kOtherPatchDir);
    box.SetVolumeReadOnly("/volume1", true);
    const std::vector<std::string> args = {"-v", kOtherVolume};
    EXPECT_EQ(RunWith(box, kCutInTheRamdisk, args, kOtherPatchDir).exitStatus, 137);
    EXPECT_EQ(e2e::RecordLine(box, kRootFlashRecord, "flash"), std::string("flash ") + kOtherPatchDir + "/b@ckup\n");
    EXPECT_FALSE(box.Exists(kFlashRecord));
    box.RebootDevice();

    const sandbox::RunResult run = RunWith(box, "", args, kOtherPatchDir);
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_TRUE(run.Logged("the backup [/volume2/upd@te/b@ckup] an interrupted run left is kept as")) << Log(run);
    EXPECT_TRUE(FlashHoldsThePatch(box, kOtherPatchDir));
    ExpectNoRecord(box);
}

// A record written on "/volume1" before it turned read-only is still read; what the runs after it
// record on the root file system counts over it; once the volume can be written again, the records
// go back onto it, and the stale line left there is never believed.
TEST(RecordsBesideAReadOnlyDefaultVolume, ARecordOnTheVolumeIsStillReadAndGoesBackOntoIt)
{
    sandbox::Sandbox box;
    MakeDevice(box, kOtherPatchDir);
    const std::vector<std::string> args = {"-v", kOtherVolume};
    EXPECT_EQ(RunWith(box, kCutInTheRamdisk, args, kOtherPatchDir).exitStatus, 137);
    const std::string recorded = std::string("flash ") + kOtherPatchDir + "/b@ckup\n";
    EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), recorded);
    box.RebootDevice();
    box.SetVolumeReadOnly("/volume1", true);

    const sandbox::RunResult run = RunWith(box, "", args, kOtherPatchDir);
    EXPECT_EQ(run.exitStatus, 0) << Log(run);
    EXPECT_TRUE(run.Logged("the backup [/volume2/upd@te/b@ckup] an interrupted run left is kept as")) << Log(run);
    EXPECT_TRUE(FlashHoldsThePatch(box, kOtherPatchDir));
    EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), recorded); // it cannot go, and counts no longer
    EXPECT_FALSE(box.Exists(kRootFlashRecord));

    box.SetVolumeReadOnly("/volume1", false);
    const sandbox::RunResult after = RunWith(box, "", args, kOtherPatchDir);
    EXPECT_EQ(after.exitStatus, 0) << Log(after);
    EXPECT_FALSE(after.Logged("that the run record names")) << Log(after);
    ExpectNoRecord(box);
    EXPECT_FALSE(box.Exists(kRootRecords));
}

// A group update cut while it wrote the flash left on "/volume1" the record that no backup holds the
// flash whole. With the volume read-only, a failing run reads it there: it puts back what it found
// and says that the update must be run to its end, and the record stays, on the root file system.
// With the volume writable again, the record goes back onto it, and a clean run ends 0.
TEST(RecordsBesideAReadOnlyDefaultVolume, ARecordOfATornFlashOnTheVolumeIsStillRead)
{
    sandbox::Sandbox box;
    MakeDevice(box, kOtherPatchDir);
    EXPECT_EQ(RunWith(box, kCutInTheRamdisk, {"-g", "-v", kOtherVolume}, kOtherPatchDir).exitStatus, 137);
    EXPECT_EQ(e2e::RecordLine(box, kFlashRecord, "flash"), "flash -\n");
    box.RebootDevice();
    box.SetVolumeReadOnly("/volume1", true);
    const std::vector<std::string> args = {"-v", kOtherVolume};

    const sandbox::RunResult failed = RunWith(box, "WRITE /dev/mtd2 * EIO\n", args, kOtherPatchDir);
    EXPECT_EQ(failed.exitStatus, 20) << Log(failed);
    EXPECT_NE(FileText(box, "/tmp/update.message").find(e2e::kRunAgainAdvice), std::string::npos);
    EXPECT_EQ(e2e::RecordLine(box, kRootFlashRecord, "flash"), "flash -\n");

    box.SetVolumeReadOnly("/volume1", false);
    const sandbox::RunResult clean = RunWith(box, "", args, kOtherPatchDir);
    EXPECT_EQ(clean.exitStatus, 0) << Log(clean);
    EXPECT_TRUE(clean.Logged("the run records in [/var/lib/quorupdate] are moved back onto the volume [/volume1]"))
        << Log(clean);
    EXPECT_TRUE(FlashHoldsThePatch(box, kOtherPatchDir));
    ExpectNoRecord(box);
    EXPECT_FALSE(box.Exists(kRootRecords));
}

// Neither "/volume1" nor the root file system can take the records: the run stops before the
// change it was to record, and says which file beside the records and why (the FIS directory's
// copy is the first the run writes there).
TEST(RecordsBesideAReadOnlyDefaultVolume, WhereNoneCanBeWrittenTheRunStopsBeforeTheChange)
{
    sandbox::Sandbox box;
    MakeDevice(box, kOtherPatchDir);
    box.SetVolumeReadOnly("/volume1", true);
    box.Bind(box.Host("/var/lib"), "/var/lib", true);

    const sandbox::RunResult run = RunWith(box, "", {"-v", kOtherVolume}, kOtherPatchDir);
    EXPECT_EQ(run.exitStatus, 15) << Log(run);
    EXPECT_EQ(FileText(box, "/tmp/update.message"),
              "extramsg=\"The run record [/var/lib/quorupdate/update.fis] cannot be written (Read-only file "
              "system): the update stopped before the change it was to record. Repair the file system that holds "
              "it, then run the update again.\"\n");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    EXPECT_EQ(e2e::FlashChangeRequests(FileText(box, "/sim/journal")), std::vector<std::string>{});
}

struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
};

class OnAReadOnlyDefaultVolume : public ::testing::TestWithParam<RefusalCase> {};

// A run that would back the flash up into its patch directory, or hand the system over to its
// volume, on the read-only "/volume1" refuses before any change and says which volume and why.
TEST_P(OnAReadOnlyDefaultVolume, ARunRefusesWithNothingChangedAndSaysWhy)
{
    sandbox::Sandbox box;
    MakeDevice(box, e2e::kPatchDir);
    box.SetVolumeReadOnly("/volume1", true);

    const sandbox::RunResult run = RunWith(box, "", GetParam().args, e2e::kPatchDir);
    EXPECT_EQ(run.exitStatus, 15) << Log(run);
    EXPECT_EQ(e2e::ProgressRecord(box), "A:-15:");
    EXPECT_EQ(FileText(box, "/tmp/update.message"),
              "extramsg=\"The volume [/volume1] cannot be written (Read-only file system): the update changed "
              "nothing. Repair the volume, or unpack the update on a volume that can be written and run it "
              "there.\"\n");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    EXPECT_EQ(e2e::FlashChangeRequests(FileText(box, "/sim/journal")), std::vector<std::string>{});
    EXPECT_FALSE(box.Exists(kRootFlashRecord));
}

INSTANTIATE_TEST_SUITE_P(Modes, OnAReadOnlyDefaultVolume,
                         ::testing::Values(RefusalCase{"FullRun", {}}, RefusalCase{"SmallUpdate", {"-r", "/volume1"}}),
                         NameOfCase);

// ---- "/tmp" full ----

struct FullTmpCase {
    std::string name;
    uint64_t names; // the inodes of "/tmp" (0: as many as tmpfs gives)
    bool namesUsedUp;
};

class TmpFilledByAnotherUser : public ::testing::TestWithParam<FullTmpCase> {};

// Another local user fills a small "/tmp" before the run: the run refuses before any change,
// naming "/tmp" and the lack of room, with the code of a lack of space, and says nothing against
// the patch or its images.
TEST_P(TmpFilledByAnotherUser, TheRunRefusesNamingTmpAndNeverThePatch)
{
    const FullTmpCase &c = GetParam();
    sandbox::Sandbox box;
    box.SetTmpSize(256 << 10, c.names);
    e2e::MakeDevice(box, {"--archive-kib", "16", "--packages-kib", "4"});
    box.WriteFile(kPlanter, "", 0755);
    box.Bind(E2E_PLANTER, kPlanter);
    const std::string fill =
        std::string(kPlanter) + " 65534 use-up /tmp/theirs" + (c.namesUsedUp ? " names" : "") + " || exit 125";

    const sandbox::RunResult run =
        e2e::RunSeeingMounts(box, {std::string(e2e::kPatchDir) + "/updater"}, 120, fill);
    EXPECT_EQ(run.exitStatus, 16) << run.err << Log(run);
    EXPECT_TRUE(run.LoggedMatch("\\[/tmp[^]]*\\].*No space left on device")) << Log(run);
    EXPECT_TRUE(run.Logged("\"/tmp\" has no room left")) << Log(run);
    EXPECT_FALSE(run.LoggedMatch("image \\[[^]]*\\] is not what its line")) << Log(run);
    EXPECT_FALSE(run.Logged("the patch is refused")) << Log(run);
    EXPECT_EQ(e2e::ChipChanges(box), "");
    EXPECT_EQ(e2e::FlashChangeRequests(FileText(box, "/sim/journal")), std::vector<std::string>{});
    EXPECT_EQ(e2e::MountsLeft(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Fillings, TmpFilledByAnotherUser,
                         ::testing::Values(FullTmpCase{"SpaceAndNames", 64, true},
                                           FullTmpCase{"SpaceOnly", 0, false}),
                         NameOfCase);

} // namespace
