// Removal of what the hand-over left on the volume.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;

const char *const kHandedOver[] = {"QuorUpgrade.tar", "QuorUpgrade.tar.gz", "QuorUpgradeIndexdb.txz",
                                   "QuorUpgradeQuorhdpackImg.txz"};

// Fills a volume with everything the hand-over can leave there, and a list it keeps.
void FillVolume(const std::string &volume)
{
    for (const char *szName : kHandedOver)
        testutil::WriteFile(volume + "/" + szName, "x");
    testutil::WriteFile(volume + "/QuorUpgradePackages/-rf/pkg.spk", "p");
    testutil::WriteFile(volume + "/checksum.quor", "1 1 QuorUpgrade.tar 0 0\n");
}

void ExpectOnlyTheListLeft(const std::string &volume)
{
    for (const char *szName : kHandedOver)
        EXPECT_FALSE(fs::exists(fs::symlink_status(volume + "/" + szName))) << szName;
    EXPECT_FALSE(fs::exists(volume + "/QuorUpgradePackages"));
    EXPECT_TRUE(fs::exists(volume + "/checksum.quor"));
}

} // namespace

TEST(RemoveUpgradeFiles, RemovesEveryHandedOverNameAndKeepsTheList)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    FillVolume("/volume1");
    UPDTRemoveUpgradeFiles();
    ExpectOnlyTheListLeft("/volume1");
    UPDTRemoveUpgradeFiles(); // nothing there: nothing to do, nothing fails
    ExpectOnlyTheListLeft("/volume1");
}

// A volume name with a blank, a "$" and a leading dash never reaches a shell or an option
// parser, and a dangling link is removed rather than followed.
TEST(RemoveUpgradeFiles, HostileVolumeNameAndDanglingLink)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string volume = "/tmp/-v $(touch x) a";
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.c_str());
    FillVolume(volume);
    fs::remove(volume + "/QuorUpgrade.tar");
    fs::create_symlink("/tmp/keep-me", volume + "/QuorUpgrade.tar");
    testutil::WriteFile("/tmp/keep", "k");
    fs::remove(volume + "/QuorUpgrade.tar.gz");
    fs::create_symlink("/tmp/keep", volume + "/QuorUpgrade.tar.gz");
    UPDTRemoveUpgradeFiles();
    ExpectOnlyTheListLeft(volume);
    EXPECT_TRUE(fs::exists("/tmp/keep"));
    EXPECT_FALSE(fs::exists("/x"));
    EXPECT_FALSE(fs::exists("/tmp/x"));
}

namespace {

// On the volume, as the patch directory is unless the caller's path says otherwise: a move out and
// back is a rename.
constexpr const char *kPatch = "/volume1/upd@te";

// What the hand-over moved: a file of the patch, now at volumePath on the volume, noted there.
void HandOver(const char *szPatchName, const std::string &volumePath, const std::string &bytes)
{
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatch);
    fs::create_directories(kPatch);
    testutil::WriteFile(volumePath, bytes);
    UPDTNoteHandedOver(szPatchName, volumePath.c_str());
}

std::string Read(const std::string &path)
{
    std::string bytes;
    EXPECT_TRUE(sandbox::ReadRegularFile(path, bytes)) << path;
    return bytes;
}

} // namespace

// Whatever another user planted at the patch's name meanwhile (a link to a file of the system, a
// folder with something in it) goes: nothing is followed, and the patch's own file takes the name.
TEST(PutBackHandedOver, TakesThePatchNameBackFromWhatWasPlantedThere)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    HandOver("hda1.tgz", "/volume1/QuorUpgrade.tar.gz", "archive");
    HandOver("indexdb.txz", "/volume1/QuorUpgradeIndexdb.txz", "index");
    testutil::WriteFile("/tmp/victim", "keep");
    fs::create_symlink("/tmp/victim", std::string(kPatch) + "/hda1.tgz");
    testutil::WriteFile(std::string(kPatch) + "/indexdb.txz/planted", "p");
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(Read(std::string(kPatch) + "/hda1.tgz"), "archive");
    EXPECT_EQ(Read(std::string(kPatch) + "/indexdb.txz"), "index");
    EXPECT_EQ(Read("/tmp/victim"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/QuorUpgrade.tar.gz")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/QuorUpgradeIndexdb.txz")));
}

// A file put at the volume's name in place of the one moved there is not the patch's: it never
// enters the patch directory, and is removed from the volume as before.
TEST(PutBackHandedOver, LeavesOutWhatTookTheMovedFilesPlace)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    HandOver("hda1.tgz", "/volume1/QuorUpgrade.tar.gz", "archive");
    fs::remove("/volume1/QuorUpgrade.tar.gz");
    testutil::WriteFile("/volume1/QuorUpgrade.tar.gz", "planted");
    UPDTRemoveUpgradeFiles();
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kPatch) + "/hda1.tgz")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/QuorUpgrade.tar.gz")));
}

// A file that cannot go back (its patch directory is gone) stays where it is, the only copy left.
TEST(PutBackHandedOver, NeverRemovesTheOnlyCopy)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    HandOver("hda1.tgz", "/volume1/QuorUpgrade.tar.gz", "archive");
    fs::remove_all(kPatch);
    UPDTRemoveUpgradeFiles();
    UPDTRemoveUpgradeFiles(); // the rollback's clean-up after the post-action's own
    EXPECT_EQ(Read("/volume1/QuorUpgrade.tar.gz"), "archive");
}

namespace {

// A run that recorded the archive's move, moved it, and was killed before it noted the move's end.
void KilledAfterTheArchiveMove()
{
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatch);
    const std::string source = std::string(kPatch) + "/hda1.tgz";
    testutil::WriteFile(source, "archive");
    UPDTNoteHandingOver("hda1.tgz", source.c_str(), "/volume1/QuorUpgrade.tar.gz");
    fs::rename(source, "/volume1/QuorUpgrade.tar.gz");
}

const std::string kRecord = std::string("/volume1/") + kHandOverRecordFile;

} // namespace

TEST(PutBackAfterKilledRun, MovesTheRecordedFileBackAndDropsTheRecord)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    KilledAfterTheArchiveMove();
    UPDTPutBackAfterKilledRun();
    EXPECT_EQ(Read(std::string(kPatch) + "/hda1.tgz"), "archive");
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/QuorUpgrade.tar.gz")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kRecord)));
}

// What holds the patch's name after the kill was put there since the run: it stays, and so does
// the moved file on the volume.
TEST(PutBackAfterKilledRun, LeavesANameThatIsTakenAgainAlone)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    KilledAfterTheArchiveMove();
    testutil::WriteFile(std::string(kPatch) + "/hda1.tgz", "unpacked anew");
    UPDTPutBackAfterKilledRun();
    EXPECT_EQ(Read(std::string(kPatch) + "/hda1.tgz"), "unpacked anew");
    EXPECT_EQ(Read("/volume1/QuorUpgrade.tar.gz"), "archive");
}

// A run from another patch directory takes nothing of the killed run's, nor its record.
TEST(PutBackAfterKilledRun, LeavesTheRecordOfAnotherPatchDirectoryAlone)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    KilledAfterTheArchiveMove();
    fs::create_directories("/volume1/other");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", "/volume1/other");
    UPDTPutBackAfterKilledRun();
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/other/hda1.tgz")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kPatch) + "/hda1.tgz")));
    EXPECT_EQ(Read("/volume1/QuorUpgrade.tar.gz"), "archive");
    EXPECT_TRUE(fs::exists(fs::symlink_status(kRecord)));
}
