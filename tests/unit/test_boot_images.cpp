// Boot images on the boot partition: filling the table, backing up, installing and restoring,
// run in a sandbox on a plain "/tmp/bootmnt", with patch lists made by the fixture generator.
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/case_name.h"
#include "cksum_test_util.h"
#include "harness/inside.h"
#include "updater.h"
#include "vlibc.h"

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>; // name, content

constexpr const char *kPatchDir = "/tmp/patch";
constexpr const char *kBackupDir = "/volume1/quorb@ckup";
constexpr const char *kSystemVersion = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                       "productversion=\"6.2\"\nbuildnumber=\"7321\"\n";
constexpr const char *kSystemConf = "unique=\"quor_wren\"\n";
constexpr const char *kPatchVersion = "unique=\"quor_wren\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                                      "buildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"7400\"\n"
                                      "extractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                                      "quorhdpackimgextractsize=\"1\"\n";

const std::vector<std::string> kFullPatch = {"file:zImage=new kernel", "file:rd.bin=new ramdisk",
                                             "file:vendor=new vendor"};
const std::vector<std::string> kPatchWithoutVendor = {"file:zImage=new kernel", "file:rd.bin=new ramdisk"};
const Files kOldBoot = {{"zImage", "old kernel"},
                        {"rd.bin", "old ramdisk"},
                        {"vendor", "old vendor"},
                        {"checksum.quor", "old list\n"}};

// What a test starts from.
struct Scene {
    std::vector<std::string> patch; // fixture entries of the patch directory
    Files boot;                     // the boot partition
    Files backup;                   // the backup folder
    uint64_t volumeBytes;           // a volume of this size; 0: the default directory
    Files extra;                    // further files, by full path ("" content: removed)
    std::vector<std::string> wholeBackup; // fixture entries of a backup folder with its list

    Scene(std::vector<std::string> patchEntries = kFullPatch, Files bootFiles = kOldBoot, Files backupFiles = {},
          uint64_t volumeSize = 0, Files extraFiles = {}, std::vector<std::string> wholeBackupEntries = {})
        : patch(std::move(patchEntries)), boot(std::move(bootFiles)), backup(std::move(backupFiles)),
          volumeBytes(volumeSize), extra(std::move(extraFiles)), wholeBackup(std::move(wholeBackupEntries))
    {
    }
};

void Prepare(sandbox::Sandbox &box, const Scene &scene)
{
    box.WriteFile("/etc.defaults/VERSION", kSystemVersion);
    box.WriteFile("/etc.defaults/rudorezi.conf", kSystemConf);
    cksum_test::MakeFixture(box.Host(kPatchDir), scene.patch);
    box.WriteFile(std::string(kPatchDir) + "/VERSION", kPatchVersion);
    fs::create_directories(box.Host("/tmp/bootmnt"));
    for (const auto &[name, content] : scene.boot)
        box.WriteFile("/tmp/bootmnt/" + name, content);
    if (scene.volumeBytes > 0)
        box.SetVolumeSize(scene.volumeBytes);
    for (const auto &[name, content] : scene.backup)
        box.WriteFile(std::string(kBackupDir) + "/" + name, content);
    if (!scene.wholeBackup.empty())
        cksum_test::MakeFixture(box.Host(kBackupDir), scene.wholeBackup);
    for (const auto &[path, content] : scene.extra) {
        if (content.empty())
            fs::remove(box.Host(path));
        else
            box.WriteFile(path, content);
    }
}

// The outside half of a test: runs it inside a sandbox prepared for scene, and checks that the
// messages logged hold each of the given lines.
void RunInside(const Scene &scene, const std::vector<std::string> &logged)
{
    sandbox::Sandbox box;
    Prepare(box, scene);
    sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    for (const auto &line : logged) {
        if (!line.empty()) {
            EXPECT_TRUE(run.Logged(line)) << line << " not in " << ::testing::PrintToString(run.syslog);
        }
    }
}

// Inside: the patch directory as the current directory, and a fresh table.
std::vector<PATCHINFO> EnterPatch()
{
    EXPECT_EQ(chdir(kPatchDir), 0);
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
    return std::vector<PATCHINFO>(gBootImageTable, gBootImageTable + kBootImageCount);
}

std::string Read(const std::string &path) { return testutil::ReadFile(path); }
std::string Patch(const std::string &name) { return Read(std::string(kPatchDir) + "/" + name); }
std::string Boot(const std::string &name) { return Read("/tmp/bootmnt/" + name); }
bool Exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }

// The lines of the patch's list whose name field is name, in list order.
std::string PatchLines(const std::string &name)
{
    std::istringstream list(Patch("checksum.quor"));
    std::string line, taken;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string crc, size, field;
        if (fields >> crc >> size >> field && strcasecmp(field.c_str(), name.c_str()) == 0)
            taken += line + "\n";
    }
    return taken;
}

// ---- Filling the table ----

struct InitCase {
    const char *name;
    std::vector<std::string> patch;
    Files boot;
    int result;
    int32_t fneedupdate[kBootImageCount];
    int32_t datalen[kBootImageCount];
    const char *logged;
};
class BootInit : public ::testing::TestWithParam<InitCase> {};

// Sizes are what the images take on a file system of 4096-byte blocks.
TEST_P(BootInit, FillsTheTableFromThePatch)
{
    const InitCase &c = GetParam();
    if (!sandbox::Inside())
        return RunInside({c.patch, c.boot}, {c.logged});
    std::vector<PATCHINFO> table = EnterPatch();
    EXPECT_EQ(QUORBootInitPatch(table.data(), kBootImageCount), c.result);
    for (int i = 0; i < kBootImageCount; ++i) {
        EXPECT_EQ(table[i].fneedupdate, c.fneedupdate[i]) << table[i].part;
        EXPECT_EQ(table[i].datalen, c.datalen[i]) << table[i].part;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BootInit,
    ::testing::Values(
        InitCase{"NoVendorTakesTheBootCopysSize",
                 {"size:zImage=5000", "file:rd.bin=r"},
                 {{"vendor", std::string(4097, 'v')}},
                 0, {1, 1, 0}, {8192, 4096, 8192}, ""},
        InitCase{"NoVendorAnywhereIsZero", {"size:zImage=5000", "file:rd.bin=r"}, {}, 0, {1, 1, 0}, {8192, 4096, 0},
                 ""},
        InitCase{"NoRamdiskFailsAfterTheKernel", {"file:zImage=k", "file:vendor=v"}, {{"rd.bin", "old"}}, -1,
                 {1, 0, 0}, {4096, 0, 0}, "Lake of rd.bin for upgrade"},
        InitCase{"OneByteTakesABlockAndAnEmptyImageNone", {"file:zImage=k", "size:rd.bin=4096", "size:vendor=0"}, {}, 0,
                 {1, 1, 1}, {4096, 4096, 0}, ""},
        // The copy onto the partition would wait for the FIFO's writer for good.
        InitCase{"FifoImageIsRefusedBeforeAnyCopy", {"fifo:zImage", "file:rd.bin=r"}, {}, -1, {0, 0, 0}, {0, 0, 0},
                 "image [zImage] cannot be read, or is no regular file of the patch"},
        InitCase{"LinkedImageIsRefused", {"file:zImage=k", "link:rd.bin=/dev/zero"}, {}, -1, {1, 0, 0}, {4096, 0, 0},
                 "image [rd.bin] cannot be read, or is no regular file of the patch"}),
    NameOfCase);

// ---- Backup ----

struct BackupCase {
    const char *name;
    Scene scene;
    const char *volume;        // gszVolume
    int result;
    std::vector<std::string> backedUp; // equal to the boot partition's
    std::vector<std::string> absent;   // no backup
    const char *logged;
    Files kept = {};                   // backups left as they were
    bool recorded = false;             // the run record names the backup folder beforehand
    bool torn = false;                 // the record says afterwards that no backup holds a whole state
};
class BootBackup : public ::testing::TestWithParam<BackupCase> {};

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Run under an empty mask, so that only explicit modes make the backup the owner's alone. A
// backup made is recorded before anything changes; a failed one records nothing.
TEST_P(BootBackup, BacksUpEveryImageToBeReplacedOrFails)
{
    const BackupCase &c = GetParam();
    if (!sandbox::Inside())
        return RunInside(c.scene, {c.logged});
    std::vector<PATCHINFO> table = EnterPatch();
    ASSERT_EQ(QUORBootInitPatch(table.data(), kBootImageCount), 0);
    snprintf(gszVolume, sizeof(gszVolume), "%s", c.volume);
    const std::string folder = std::string(c.volume) + "/quorb@ckup/";
    if (c.recorded) {
        ASSERT_EQ(UPDTRecordChange(UpdtHalf::Boot, std::string(c.volume) + "/quorb@ckup"), 0);
    }
    umask(0);
    EXPECT_EQ(QUORBootBackupPatch(table.data(), kBootImageCount), c.result);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot),
              c.result == 0 && !c.torn ? std::string(c.volume) + "/quorb@ckup" : "");
    EXPECT_EQ(UPDTHalfMayBeTorn(UpdtHalf::Boot), c.torn);
    if (!c.backedUp.empty()) {
        EXPECT_EQ(ModeOf(folder), 0700u);
    }
    for (const auto &name : c.backedUp) {
        EXPECT_EQ(Read(folder + name), Boot(name)) << name;
        EXPECT_EQ(ModeOf(folder + name), 0600u) << name;
    }
    for (const auto &name : c.absent)
        EXPECT_FALSE(Exists(folder + name)) << name;
    for (const auto &[name, content] : c.kept)
        EXPECT_EQ(Read(folder + name), content) << name;
    EXPECT_FALSE(Exists("/tmp/pwned"));
}

const Files kLargeKernel = {
    {"zImage", std::string(96 * 1024, 'k')}, {"rd.bin", "old ramdisk"}, {"vendor", "old vendor"}};
const Files kLargeVendor = {
    {"zImage", "old kernel"}, {"rd.bin", "old ramdisk"}, {"vendor", std::string(96 * 1024, 'v')}};

INSTANTIATE_TEST_SUITE_P(
    Folder, BootBackup,
    ::testing::Values(
        // The partition lacks "rd.gz" and "vendor": their stale backups would be restored.
        BackupCase{"StaleBackupsAreDeleted",
                   {kFullPatch, {{"zImage", "old kernel"}, {"rd.bin", "old ramdisk"}, {"checksum.quor", "old list\n"}},
                    {{"rd.gz", "stale"}, {"vendor", "stale"}, {"zImage", "stale"}}},
                   "/volume1", 0, {"zImage", "rd.bin", "checksum.quor"}, {"rd.gz", "vendor"}, ""},
        BackupCase{"FullVolumeStopsAtTheKernel", {kFullPatch, kLargeKernel, {}, 64 * 1024}, "/volume1", -1, {},
                   {"rd.bin", "vendor", "checksum.quor"},
                   "fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/quorb@ckup/zImage"},
        // An optional image installed without its backup could not be put back.
        BackupCase{"FullVolumeAtTheOptionalVendorFails", {kFullPatch, kLargeVendor, {}, 64 * 1024}, "/volume1", -1,
                   {"zImage", "rd.bin"}, {"checksum.quor"},
                   "fail to backup images. cp -f /tmp/bootmnt/vendor /volume1/quorb@ckup/vendor"},
        BackupCase{"VolumeWithShellWordsRunsNothing", {}, "/volume1/a;touch /tmp/pwned", 0,
                   {"zImage", "rd.bin", "vendor", "checksum.quor"}, {}, ""},
        // The run record says an earlier change was interrupted: its backup is all that is left
        // of the images the device had before, and is never replaced by what the partition holds.
        BackupCase{"ABackupTheRunRecordNamesIsKept",
                   {kFullPatch, kOldBoot, {}, 0, {}, {"file:zImage=older kernel", "file:rd.bin=older ramdisk"}},
                   "/volume1", 0, {}, {"vendor"},
                   "the run record names the backup [/volume1/quorb@ckup] of an interrupted change of the boot "
                   "images: it is kept",
                   {{"zImage", "older kernel"}, {"rd.bin", "older ramdisk"}}, true},
        // Without a record, a partition that does not match its list (what a small update leaves)
        // is what the device has: it replaces even a whole earlier backup.
        BackupCase{"WithoutARecordThePartitionIsBackedUpWhateverItsList",
                   {kFullPatch, kOldBoot, {}, 0, {}, {"file:zImage=older kernel", "file:rd.bin=older ramdisk"}},
                   "/volume1", 0, {"zImage", "rd.bin", "vendor", "checksum.quor"}, {},
                   "backing up the boot partition into [/volume1/quorb@ckup]"},
        // A recorded backup that someone removed cannot be kept: what the partition holds is all
        // there is to put back, but it may be torn, and the record says that no backup holds the
        // images whole.
        BackupCase{"ARecordedBackupThatIsGoneIsMadeAgain", {}, "/volume1", 0,
                   {"zImage", "rd.bin", "vendor", "checksum.quor"}, {},
                   "the backup [/volume1/quorb@ckup] that the run record names is gone", {}, true, true},
        // A copy into the folder that was killed left its temporary: no file of the backup, it goes,
        // whether the backup is made anew or the recorded one is kept.
        BackupCase{"LeftoversOfAKilledCopyGo",
                   {kFullPatch, kOldBoot, {{"rd.gz.L72fSc", "old ram"}, {"zImage.Ab12Cd", ""}}}, "/volume1", 0,
                   {"zImage", "rd.bin", "vendor", "checksum.quor"}, {"rd.gz.L72fSc", "zImage.Ab12Cd"},
                   "[/volume1/quorb@ckup/rd.gz.L72fSc] is what a killed run left while it wrote: removed"},
        BackupCase{"LeftoversInAKeptBackupGo",
                   {kFullPatch, kOldBoot, {{"rd.gz.L72fSc", "old ram"}}, 0, {},
                    {"file:zImage=older kernel", "file:rd.bin=older ramdisk"}},
                   "/volume1", 0, {}, {"rd.gz.L72fSc"},
                   "[/volume1/quorb@ckup/rd.gz.L72fSc] is what a killed run left while it wrote: removed",
                   {{"zImage", "older kernel"}, {"rd.bin", "older ramdisk"}}, true},
        // The backup is the whole partition: a later put-back from it restores every name.
        BackupCase{"APatchWithoutVendorBacksUpThePartitionsVendor", {kPatchWithoutVendor}, "/volume1", 0,
                   {"zImage", "rd.bin", "vendor", "checksum.quor"}, {},
                   "backing up the boot partition into [/volume1/quorb@ckup]"}),
    NameOfCase);

// ---- Installation ----

struct InstallCase {
    const char *name;
    Scene scene;
    int smallUpdate;
    int result;
    std::vector<std::string> installed; // images now the patch's; the others as they were
    bool listReplaced;                  // the partition's list: the collected lines, or as it was
    const char *logged;
};
class BootInstall : public ::testing::TestWithParam<InstallCase> {};

TEST_P(BootInstall, InstallsTheImagesWithTheirLines)
{
    const InstallCase &c = GetParam();
    if (!sandbox::Inside())
        return RunInside(c.scene, {c.logged});
    std::vector<PATCHINFO> table = EnterPatch();
    ASSERT_EQ(QUORBootInitPatch(table.data(), kBootImageCount), 0);
    EXPECT_EQ(QUORBootInstallPatch(table.data(), kBootImageCount, c.smallUpdate), c.result);
    for (const auto &[name, old] : kOldBoot) {
        const bool installed = std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
        if (name != "checksum.quor") {
            EXPECT_EQ(Boot(name), installed ? Patch(name) : old) << name;
        }
    }
    if (!c.listReplaced) {
        EXPECT_EQ(Boot("checksum.quor"), "old list\n");
        return;
    }
    // The entries' lines in table order, each entry's in list order.
    EXPECT_EQ(Boot("checksum.quor"), PatchLines("zImage") + PatchLines("rd.bin") + PatchLines("vendor"));
    EXPECT_EQ(QUORBootVerifyPatch("/tmp/bootmnt"), 0);
    EXPECT_FALSE(Exists("/tmp/bootmnt/zImage.old"));
}

// The patch list names the ramdisk first and the kernel twice; "zImage.old" is no kernel line.
const std::vector<std::string> kListedTwice = {"file:rd.bin=new ramdisk", "file:zImage=new kernel",
                                               "file:zImage.old=old", "file:vendor=new vendor",
                                               "file:zImage=new kernel"};
const std::vector<std::string> kAll = {"zImage", "rd.bin", "vendor"};

Scene WithExtra(Files extra) { return Scene(kFullPatch, kOldBoot, {}, 0, std::move(extra)); }

INSTANTIATE_TEST_SUITE_P(
    Partition, BootInstall,
    ::testing::Values(
        InstallCase{"LinesInTableOrderBothKernelLinesKept", {kListedTwice}, 0, 0, kAll, true,
                    "checksum generated by [/bin/grep -i rd.gz checksum.quor >> /tmp/checksum.quor.tmp]"},
        InstallCase{"SmallUpdateKeepsTheList", {kListedTwice}, 1, 0, kAll, false,
                    "file [/tmp/bootmnt/vendor] process done."},
        InstallCase{"ImageWithoutLineFails",
                    WithExtra({{"/tmp/patch/checksum.quor", "1 1 zImage 1 1\n1 1 rd.bin 1 1\n"}}), 0, -1,
                    {"zImage", "rd.bin"}, false,
                    "Fail to get checksum. [/bin/grep -i vendor checksum.quor >> /tmp/checksum.quor.tmp]"},
        InstallCase{"UnreadableSystemVersionIs6", WithExtra({{"/etc.defaults/VERSION", "majorversion=6\n"}}), 0, 6,
                    {}, false, "Failed to get sys (/) info"},
        InstallCase{"NoPatchVersionIs7", WithExtra({{"/tmp/patch/VERSION", ""}}), 0, 7, {}, false,
                    "Failed to get patch (/tmp/patch) info"},
        InstallCase{"NoSystemUniqueIs8", WithExtra({{"/etc.defaults/rudorezi.conf", "os_name=KRO\n"}}), 0, 8, {},
                    false, "Failed to get sys (/) info"},
        InstallCase{"NoPatchUniqueIs9", WithExtra({{"/tmp/patch/VERSION", "majorversion=6\nbuildnumber=7400\n"}}), 0,
                    9, {}, false, "Failed to get patch (/tmp/patch) info"}),
    NameOfCase);

// ---- Restore ----

// The boot partition holds exactly files.
void ExpectBootPartition(Files files)
{
    const std::vector<std::string> names = testutil::Names("/tmp/bootmnt");
    std::sort(files.begin(), files.end());
    ASSERT_EQ(names.size(), files.size()) << ::testing::PrintToString(names);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], files[i].first);
        EXPECT_EQ(Boot(names[i]), files[i].second) << names[i];
    }
}

// Backup, installation and restore leave the partition byte for byte as it was, including the
// names only the installation writes ("rd.bin", the list), which go again when they were absent.
struct RoundTripCase {
    const char *name;
    Files boot;
};
class BootRestoreRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BootRestoreRoundTrip, LeavesThePartitionAsItWas)
{
    const RoundTripCase &c = GetParam();
    if (!sandbox::Inside())
        return RunInside({kFullPatch, c.boot},
                         {"Restoring [zImage]",
                          "Copying file [/volume1/quorb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"});
    std::vector<PATCHINFO> table = EnterPatch();
    ASSERT_EQ(QUORBootInitPatch(table.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootBackupPatch(table.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootInstallPatch(table.data(), kBootImageCount, 0), 0);
    EXPECT_EQ(QUORBootRestorePatch(table.data(), kBootImageCount), 0);
    ExpectBootPartition(c.boot);
}

INSTANTIATE_TEST_SUITE_P(Partition, BootRestoreRoundTrip,
                         ::testing::Values(RoundTripCase{"EveryImageAndTheList", kOldBoot},
                                           RoundTripCase{"NoRamdiskNoList",
                                                         {{"zImage", "old kernel"}, {"vendor", "old vendor"}}}),
                         NameOfCase);

// A run whose patch brings no vendor image is interrupted once its images are installed. The
// next run brings one, keeps the first run's backup and fails: the partition's vendor comes back
// from that backup with the rest, as the device had it before the first run.
TEST(BootRestoreAfterAnInterruptedRun, PutsBackTheVendorThatRunDidNotBring)
{
    if (!sandbox::Inside())
        return RunInside({}, {"Copying file [/volume1/quorb@ckup/vendor] as [/tmp/bootmnt/vendor], result[0]"});
    const std::string vendor = std::string(kPatchDir) + "/vendor";
    ASSERT_EQ(rename(vendor.c_str(), "/tmp/vendor.aside"), 0);
    std::vector<PATCHINFO> first = EnterPatch();
    ASSERT_EQ(QUORBootInitPatch(first.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootBackupPatch(first.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootInstallPatch(first.data(), kBootImageCount, 0), 0);
    ASSERT_EQ(Boot("vendor"), "old vendor");

    ASSERT_EQ(rename("/tmp/vendor.aside", vendor.c_str()), 0);
    std::vector<PATCHINFO> second = EnterPatch();
    ASSERT_EQ(QUORBootInitPatch(second.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootBackupPatch(second.data(), kBootImageCount), 0);
    ASSERT_EQ(QUORBootInstallPatch(second.data(), kBootImageCount, 0), 0);
    ASSERT_EQ(Boot("vendor"), "new vendor");
    EXPECT_EQ(QUORBootRestorePatch(second.data(), kBootImageCount), 0);
    ExpectBootPartition(kOldBoot);
}

struct RestoreCase {
    const char *name;
    Files boot;
    Files backup;
    int32_t fneedupdate[kBootImageCount];
    int result;
    Files bootAfter; // expected; names not listed must be absent
    std::vector<std::string> logged;
    bool recorded = false; // the run record names the backup: an earlier change was interrupted
};
class BootRestore : public ::testing::TestWithParam<RestoreCase> {};

// A put-back that ended with every name back clears the run record; one that did not keeps it.
TEST_P(BootRestore, PutsBackWhatItCanAndGoesOn)
{
    const RestoreCase &c = GetParam();
    if (!sandbox::Inside())
        return RunInside({kFullPatch, c.boot, c.backup}, c.logged);
    std::vector<PATCHINFO> table = EnterPatch();
    for (int i = 0; i < kBootImageCount; ++i)
        table[i].fneedupdate = c.fneedupdate[i];
    ASSERT_EQ(UPDTRecordChange(UpdtHalf::Boot, kBackupDir), 0);
    if (!c.recorded) {
        ASSERT_EQ(UPDTRecordDone(UpdtHalf::Boot), 0);
    }
    EXPECT_EQ(QUORBootRestorePatch(table.data(), kBootImageCount), c.result);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot), c.recorded && c.result != 0 ? kBackupDir : "");
    for (const char *szName : {"zImage", "rd.gz", "rd.bin", "vendor", "checksum.quor"}) {
        const auto it = std::find_if(c.bootAfter.begin(), c.bootAfter.end(),
                                     [&](const auto &file) { return file.first == szName; });
        if (it == c.bootAfter.end()) {
            EXPECT_FALSE(Exists(std::string("/tmp/bootmnt/") + szName)) << szName;
        } else {
            EXPECT_EQ(Boot(szName), it->second) << szName;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Partition, BootRestore,
    ::testing::Values(
        RestoreCase{"BackupMissingRemovesTheImage",
                    {{"zImage", "new kernel"}, {"vendor", "old vendor"}},
                    {},
                    {1, 0, 0},
                    0,
                    {{"vendor", "old vendor"}},
                    {"Removing file [/tmp/bootmnt/zImage], result[0]", "Skip restoring [rd.gz]",
                     "Skip restoring [vendor]"}},
        RestoreCase{"KernelMissingEverywhereFailsAndTheRestGoesBack",
                    {{"rd.bin", "new ramdisk"}, {"checksum.quor", "new list\n"}},
                    {{"rd.bin", "old ramdisk"}, {"checksum.quor", "old list\n"}},
                    {1, 1, 0},
                    -1,
                    {{"rd.bin", "old ramdisk"}, {"checksum.quor", "old list\n"}},
                    {"Restore [zImage] fail, remove it from quorboot",
                     "Copying file [/volume1/quorb@ckup/rd.bin] as [/tmp/bootmnt/rd.bin], result[0]"}},
        // The recorded backup holds the partition from before an interrupted run, which may have
        // replaced images this run does not install: every name goes back.
        RestoreCase{"AnInterruptedChangePutsEveryNameBack",
                    {{"zImage", "new kernel"}, {"rd.bin", "new ramdisk"}, {"vendor", "new vendor"},
                     {"checksum.quor", "new list\n"}},
                    kOldBoot,
                    {1, 0, 0},
                    0,
                    kOldBoot,
                    {"restoring the boot images from the backup [/volume1/quorb@ckup]",
                     "Copying file [/volume1/quorb@ckup/vendor] as [/tmp/bootmnt/vendor], result[0]"},
                    true},
        RestoreCase{"AFailedPutBackKeepsTheRecord",
                    {{"rd.bin", "new ramdisk"}},
                    {{"rd.bin", "old ramdisk"}},
                    {1, 1, 0},
                    -1,
                    {{"rd.bin", "old ramdisk"}},
                    {"Restore [zImage] fail, remove it from quorboot"},
                    true}),
    NameOfCase);

} // namespace
