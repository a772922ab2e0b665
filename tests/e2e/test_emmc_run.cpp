// Update runs on a device that boots from its eMMC: the boot images on "/dev/sda4" (an ext2
// image behind a loop device) backed up, installed with their checksum lines, verified and
// restored, as the caller and the device see them: exit status, progress, log lines, the
// partition's files, the backup folder and the flash requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"

namespace {

using e2e::BootFiles;
using e2e::Describe;
using e2e::FileText;
using e2e::kOldBootFiles;
using e2e::kPatchDir;

constexpr const char *kEmmcDevice = "/dev/sda4";
constexpr const char *kBackupDir = "/volume1/quorb@ckup";

enum class Partition { New, NewOldList, Old };

struct EmmcCase {
    std::string name;
    std::vector<std::string> args; // options of the run
    int lies;                      // wrong cksum answers about the installed "zImage"
    void (*fault)(sandbox::Sandbox &box);
    int status;
    Partition partition;
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
};

class EmmcRun : public ::testing::TestWithParam<EmmcCase> {};

TEST_P(EmmcRun, BootImagesAreReplacedOrLeftAsTheyWere)
{
    const EmmcCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes", "--chip"});
    const std::string image = e2e::AttachBootImage(box, kEmmcDevice, kOldBootFiles, "2M");
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    if (c.fault != nullptr)
        c.fault(box);
    box.SetCksumLie("/tmp/bootmnt/zImage", c.lies);
    const auto run = e2e::RunPatch(box, c.args);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, c.status) << log;
    const std::string record = e2e::ProgressRecord(box);
    EXPECT_EQ(record, c.status == 0 ? "R:0:" : "P:-" + std::to_string(c.status) + ":") << log;
    const BootFiles expected = c.partition == Partition::Old ? kOldBootFiles
                                                             : e2e::InstalledBootFiles(box, kPatchDir, c.partition == Partition::NewOldList);
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    // The MTD flash follows only a finished eMMC pass.
    EXPECT_EQ(e2e::AnyFlashRequest(box), c.status == 0) << FileText(box, "/sim/journal");
    for (const std::string &line : c.logged)
        EXPECT_TRUE(run.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(run.Logged(line)) << line << " in " << log;
}

void RemoveRamdisk(sandbox::Sandbox &box) { std::filesystem::remove(box.Host(std::string(kPatchDir) + "/rd.bin")); }
// A vendor image larger than the room the kernel and the ramdisk leave on the partition.
void HugeVendor(sandbox::Sandbox &box)
{
    box.WriteFile(std::string(kPatchDir) + "/vendor", std::string(1536 * 1024, 'v'));
}
// The backup of the optional vendor image cannot be written: a directory holds its place.
void VendorBackupBlocked(sandbox::Sandbox &box)
{
    std::filesystem::create_directories(box.Host(std::string(kBackupDir) + "/vendor/vendor"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EmmcRun,
    ::testing::Values(
        EmmcCase{"Success", {}, 0, nullptr, 0, Partition::New, {"The Emmc exist."}, {"failed to verify"}},
        EmmcCase{"VerifyFails", {}, 1, nullptr, 21, Partition::Old, {"failed to verify images", "Restoring [zImage]"}},
        EmmcCase{"InstallFailsAtVendor", {}, 0, HugeVendor, 16, Partition::Old,
                 {"failed to install images", "Restoring [vendor]"}},
        EmmcCase{"PatchWithoutRamdisk", {}, 0, RemoveRamdisk, 19, Partition::Old,
                 {"Lake of rd.bin for upgrade"}, {"is being copied"}},
        EmmcCase{"OptionalBackupFails", {}, 0, VendorBackupBlocked, 15, Partition::Old,
                 {"failed to backup images"}, {"is being copied"}},
        EmmcCase{"GroupUpdateVerifyFails", {"-g"}, 1, nullptr, 21, Partition::New,
                 {"failed to verify images"}, {"Restoring ["}},
        EmmcCase{"SmallUpdateSkipsTheVerification", {"-r", "/volume1"}, 1, nullptr, 0, Partition::NewOldList,
                 {}, {"failed to verify images"}}),
    NameOfCase);

// A finished run keeps the images it replaced in the volume's backup folder.
TEST(EmmcBackup, TheOldImagesStayInTheBackupFolder)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes", "--chip"});
    if (e2e::AttachBootImage(box, kEmmcDevice, kOldBootFiles, "2M").empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const auto run = e2e::RunPatch(box);
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    for (const auto &[name, text] : kOldBootFiles)
        EXPECT_EQ(FileText(box, std::string(kBackupDir) + "/" + name), text) << name;
    EXPECT_FALSE(box.Exists(std::string(kBackupDir) + "/rd.bin"));
}

} // namespace
