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
