// The analysis of a patch against the installed system, run inside the sandbox with the
// system's files, the partition table the sfdisk stand-in reports, volumes and a root
// partition at "/tmpRoot".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "common/case_name.h"
#include "common/version_files.h"
#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace {

using namespace versionfiles;

// Outside, the patch's VERSION is written under this path in the sandbox; inside, the same path is
// copied into gszPatchDir before the analysis runs.
constexpr const char *kPatchDir = "/tmp/patch";
// Partition 1 of 1 GiB; partition 3 starts too early for partition 1 to grow.
constexpr const char *kLargePartition = "/dev/sda1 2048 2099199 2097152 83 Linux\n/dev/sda3 4096 5000 905 83 Linux\n";

std::string Partitions(const std::string &partition1Sectors, const std::string &partition3Start)
{
    return "/dev/sda1 2048 9 " + partition1Sectors + " 83 Linux\n/dev/sda3 " + partition3Start + " 9 9 83 Linux\n";
}

// The whole content the message file must hold when the analysis leaves text for the user: one
// extramsg key with the text in quotes.
std::string MessageLine(const std::string &text) { return "extramsg=\"" + text + "\"\n"; }

// The spaces around the mount point match only the whole field, so a path that merely begins with
// /tmpRoot does not count.
bool RootMounted() { return testutil::ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos; }

// Writes the system's capability and version files into the sandbox before it starts;
// extraCapabilities is appended after the lines made from keys.
void WriteSystem(sandbox::Sandbox &box, const Keys &keys, const std::string &extraCapabilities = "")
{
    box.WriteFile("/etc.defaults/rudorezi.conf", CapabilityText(keys) + extraCapabilities);
    box.WriteFile("/etc.defaults/VERSION", SystemVersionText(keys));
}

// -------- the version check --------

struct VersionCase {
    std::string name;
    Keys sys;
    Keys patch;
    // networkInstall and onDisk go straight to UPDTCheckVersion; either being 1 lets a patch of
    // the system's own build pass, as the equal-build cases show.
    int networkInstall;
    int onDisk;
    int code;               // 0 for a pass
    std::string message;    // the "extramsg" text, or empty
    // A line expected in the update log after a tab; empty means the log must stay empty.
    std::string upgradeLine;
};

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, DecidesByMajorVersionAgeAndBuild)
{
    // Outside, the test only reruns itself in a fresh sandbox and expects that run to pass; every
    // check below runs inside.
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    const VersionCase &c = GetParam();
    SYS_VERSION_INFO sys = {};
    PATCH_VERSION_INFO patch = {};
    int code = 0;
    // The system is read from /tmp/sys, not from the root, so its files can be written here
    // without preparing the sandbox.
    testutil::WriteFile("/tmp/sys/etc.defaults/rudorezi.conf", CapabilityText(c.sys));
    testutil::WriteFile("/tmp/sys/etc.defaults/VERSION", SystemVersionText(c.sys));
    testutil::WriteFile("/tmp/patch/VERSION", PatchVersionText(c.patch));
    UPDTGetSysVersionInfo("/tmp/sys", &sys, &code);
    UPDTGetPatchVersionInfo("/tmp/patch", &patch, &code);
    // The two reads may set code; it is reset so that only UPDTCheckVersion's own code is
    // compared.
    code = 0;
    // UPDTCheckVersion returns 0 on a pass and -1 with any failing code.
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, c.networkInstall, c.onDisk, &code), c.code == 0 ? 0 : -1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(testutil::ReadFile(kMessagePath), c.message.empty() ? "" : MessageLine(c.message));
    const std::string log = testutil::ReadFile(kUpdateLogPath);
    if (c.upgradeLine.empty()) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find("\t" + c.upgradeLine + "\n"), std::string::npos) << log;
    }
}

Keys System(const std::string &major, const std::string &minor, const std::string &build)
{
    // Keys with only major, minor and build changed from the defaults, which the equal-build cases
    // show to be 6.2 build 7400.
    return With([&](Keys &k) {
        k.major = major;
        k.minor = minor;
        k.build = build;
    });
}

// Against the default patch of 6.2 build 7400, older systems get 20 and the release to install
// first: 5.2-5564 must go to 5.2-5565, while 5.2-5565 and 6.2-7320 must go to 6.0-7321. From build
// 7321 builds are compared: an equal build gives 10 unless networkInstall or onDisk is 1, an older
// patch gives 10 even with both, and major version 1 on either side gives 13, the patch's checked
// before the system's age.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheck,
    ::testing::Values(
        VersionCase{"Version200", System("2", "0", "5564"), Keys{}, 0, 0, 20, "Please upgrade to KRO 2.1 first.", ""},
        VersionCase{"Version402", System("4", "2", "5565"), Keys{}, 0, 0, 20, "Please upgrade to KRO 4.3 first.", ""},
        VersionCase{"Version499", System("4", "99", "5564"), Keys{}, 0, 0, 20, "Please upgrade to KRO 5.0 first.", ""},
        VersionCase{"Version502Build5564", System("5", "2", "5564"), Keys{}, 0, 0, 20,
                    "Please upgrade to KRO 5.2-5565 first.", ""},
        VersionCase{"Version502Build5565", System("5", "2", "5565"), Keys{}, 0, 0, 20,
                    "Please upgrade to KRO 6.0-7321 first.", ""},
        VersionCase{"Build7320EvenForANewerPatch", System("6", "2", "7320"), Keys{}, 0, 0, 20,
                    "Please upgrade to KRO 6.0-7321 first.", ""},
        VersionCase{"Build7321ComparesBuilds", System("6", "2", "7321"), Keys{}, 0, 0, 0, "",
                    "Upgrade from version 6.2.7321 to version 6.2.7400"},
        VersionCase{"WithoutProductVersionLogsTheNumbers",
                    With([](Keys &k) { k.product = kAbsent; k.build = "7321"; k.phase = "3"; }), Keys{}, 0, 0, 0, "",
                    "Upgrade from version 6.2.3.7321 to version 6.2.7400"},
        VersionCase{"EqualBuildFailsWithBothFlags0", Keys{}, Keys{}, 0, 0, 10, "", ""},
        VersionCase{"EqualBuildPassesInANetworkInstall", Keys{}, Keys{}, 1, 0, 0, "",
                    "Upgrade from version 6.2.7400 to version 6.2.7400"},
        VersionCase{"EqualBuildPassesOnDisk", Keys{}, Keys{}, 0, 1, 0, "",
                    "Upgrade from version 6.2.7400 to version 6.2.7400"},
        VersionCase{"OlderPatchFails", System("6", "2", "7500"), Keys{}, 1, 1, 10, "", ""},
        VersionCase{"PatchMajor1FailsFirst", System("2", "0", "1000"), System("1", "0", "9000"), 0, 0, 13, "", ""},
        VersionCase{"SystemMajor1Fails", System("1", "9", "9000"), Keys{}, 1, 1, 13, "", ""}),
    NameOfCase);

// A message that cannot be written is logged with the error state; the code is kept.
TEST(VersionCheckMessage, FailedWriteIsLoggedAndTheCodeKept)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        // The logged error is checked outside, where the inside run's syslog is collected.
        EXPECT_TRUE(run.Logged("Failed to VLIBCFileSetKeyValue[0x")) << ::testing::PrintToString(run.syslog);
        return;
    }
    // No byte can be written: the program's own message file is made, but stays empty.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past a file size limit of 0 fails with EFBIG instead of
    // killing the process, so the test survives the failed write.
    const rlimit nothing{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &nothing), 0);
    // System 2.0 build 1000 against a patch of major 6 needs an earlier upgrade: code 20 and a
    // message, whose write is what fails.
    SYS_VERSION_INFO sys = {};
    sys.majorversion = 2;
    sys.version = 200;
    sys.buildnumber = 1000;
    PATCH_VERSION_INFO patch = {};
    patch.majorversion = 6;
    int code = 0;
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, &code), -1);
    EXPECT_EQ(code, 20);
}

TEST(VersionCheckArguments, NullRecordLeavesTheCode)
{
    SYS_VERSION_INFO sys = {};
    // 99 is a value no case above expects, so an unchanged 99 shows the code was not touched.
    int code = 99;
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &code), -1);
    EXPECT_EQ(code, 99);
}

// -------- the analysis --------

struct AnalysisCase {
    std::string name;
    Keys sys;
    Keys patch;
    int networkInstall = 0;
    std::string partitions = kLargePartition;
    // Further sandbox setup, run outside after the system, patch and partitions are in place.
    void (*prepare)(sandbox::Sandbox &box) = nullptr;
    int code = 0;
    // Checked outside against the inside run's syslog, while the code and message are checked
    // inside.
    std::string logged;  // a log line expected, or empty
    std::string message; // the "extramsg" text, or empty
    // Detaches /volume1 inside before the analysis, so only volumes the case adds remain.
    bool unmountVolume1 = false;
};

class Analysis : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(Analysis, RefusesWhatDoesNotFit)
{
    const AnalysisCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        WriteSystem(box, c.sys);
        box.WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(c.patch));
        if (!c.partitions.empty())
            box.SetSfdiskOutput(c.partitions);
        // prepare runs last, so it can overwrite what WriteSystem wrote, as RaidOf20MiB does with
        // the capability file.
        if (c.prepare != nullptr)
            c.prepare(box);
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(c.logged.empty() || run.Logged(c.logged)) << ::testing::PrintToString(run.syslog);
        return;
    }
    if (c.unmountVolume1) {
        ASSERT_EQ(umount2("/volume1", MNT_DETACH), 0);
    }
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
    PATCH_VERSION_INFO patch = {};
    EXPECT_EQ(UPDTAnalyze(c.networkInstall, &patch), c.code);
    EXPECT_EQ(testutil::ReadFile(kMessagePath), c.message.empty() ? "" : MessageLine(c.message));
    // Whatever the result, the root partition that a network install mounts must be unmounted
    // again.
    EXPECT_FALSE(RootMounted());
}

// The text for the user in each case where the system partition cannot take the patch.
constexpr const char *kSysPartitionText =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

AnalysisCase Case(const std::string &name, void (*change)(AnalysisCase &))
{
    AnalysisCase c;
    c.name = name;
    // A patch build of 7401, one above the default system's 7400, so the version check passes
    // unless a case changes it.
    c.patch.build = "7401";
    change(c);
    return c;
}

// The system partition is too small for the patch: 16 with the text for the user.
void NoRoomForTheSystem(AnalysisCase &c, const std::string &logged)
{
    c.code = 16;
    c.logged = logged;
    c.message = kSysPartitionText;
}

// Without a root partition set, a network install cannot mount /tmpRoot and fails with 5, as
// DiskNotMountable shows.
void SetRootPartition(sandbox::Sandbox &box) { box.SetRootPartition("/dev/sda1"); }

// A RAID model whose system device "/dev/md0" holds 20480 KB.
void RaidOf20MiB(sandbox::Sandbox &box)
{
    // Replaces the capability file with supportraid set, so the system device is /dev/md0 rather
    // than a partition from the sfdisk output.
    box.WriteFile("/etc.defaults/rudorezi.conf", CapabilityText(Keys{}) + "supportraid=\"yes\"\n");
    // truncate gives the device 20480 * 1024 bytes, the 20480 KB the RaidTooSmall log reports.
    truncate(box.AddDevice("/dev/md0").c_str(), 20480 * 1024);
}

// A network install from a system of build 7000, whose packages need 100 MiB.
void OldSystemNetworkInstall(AnalysisCase &c)
{
    // With networkInstall set, systems of build 7000 and 7277 both reach the package-space check.
    c.sys.build = "7000";
    c.patch.packageSize = "51200";
    c.networkInstall = 1;
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Analysis,
    ::testing::Values(
        Case("UniqueIgnoresCase", [](AnalysisCase &c) { c.sys.unique = "ABC"; c.patch.unique = "abc"; }),
        Case("UniqueDiffers",
             [](AnalysisCase &c) {
                 // Unique values are compared without case but in full: abc matches ABC, while abd
                 // and a prefix of ABCD fail with 12.
                 c.sys.unique = "ABC";
                 c.patch.unique = "abd";
                 c.code = 12;
                 c.logged = "Org Unique = [ABC], New Unique=[abd]";
             }),
        // The patch's "unique" only begins the system's: another device.
        Case("UniqueThatIsAPrefix",
             [](AnalysisCase &c) {
                 c.sys.unique = "ABCD";
                 c.patch.unique = "abc";
                 c.code = 12;
                 c.logged = "Org Unique = [ABCD], New Unique=[abc]";
             }),
        Case("PatchWithoutUnique", [](AnalysisCase &c) { c.patch.unique = kAbsent; c.code = 9; }),
        Case("SystemWithoutVersion", [](AnalysisCase &c) { c.sys.build = kAbsent; c.code = 6; }),
        Case("PartitionOneKilobyteShort",
             [](AnalysisCase &c) {
                 // The cases show the need growing one for one with sizes above a margin of 10240
                 // KB: sizes 0 needs 10240, 351192 needs 361432.
                 c.patch.sizes = "0";
                 c.partitions = Partitions("20478", "4096");
                 NoRoomForTheSystem(c, "System Partition is not sufficient. (10239 < 10240)");
             }),
        Case("PartitionWithTheMargin", [](AnalysisCase &c) { c.patch.sizes = "0"; c.partitions = Partitions("20480", "4096"); }),
        Case("PartitionUnreadable",
             [](AnalysisCase &c) {
                 c.partitions = "";
                 NoRoomForTheSystem(c, "RCPartitionConfigs(/dev/sda1) failed");
             }),
        Case("GrowablePartitionCountsAsItsGrownSize",
             [](AnalysisCase &c) { c.patch.sizes = "351191"; c.partitions = Partitions("530082", "1333332"); }),
        Case("GrowableButFull",
             [](AnalysisCase &c) {
                 // One more kilobyte than GrowablePartitionCountsAsItsGrownSize puts the grown
                 // size of 361431 KB below the need.
                 c.patch.sizes = "351192";
                 c.partitions = Partitions("530082", "1333332");
                 NoRoomForTheSystem(c, "System Partition is not sufficient. (361431 < 361432)");
             }),
        Case("NotGrowableWhenPartition3StartsEarly",
             [](AnalysisCase &c) {
                 // Moving partition 3's start down by one sector makes partition 1 not resizeable,
                 // and the log names that start.
                 c.patch.sizes = "351191";
                 c.partitions = Partitions("530082", "1333331");
                 NoRoomForTheSystem(c, "System Partition is not resizeable. (1333331)");
             }),
        Case("RaidMeasuredByItsDevice",
             [](AnalysisCase &c) {
                 c.patch.sizes = "10240";
                 c.partitions = "";
                 c.prepare = RaidOf20MiB;
             }),
        Case("RaidTooSmall",
             [](AnalysisCase &c) {
                 // On the 20480 KB RAID device, sizes 10240 needs exactly 20480 and passes above;
                 // 10241 needs 20481 and fails.
                 c.patch.sizes = "10241";
                 c.partitions = "";
                 c.prepare = RaidOf20MiB;
                 NoRoomForTheSystem(c, "System Partition is not sufficient. (20480 < 20481)");
             }),
        Case("OnlyAnExternalVolume",
             [](AnalysisCase &c) {
                 // volume1 is detached and only a USB volume remains; the package check still ends
                 // with err=0 and the analysis passes.
                 OldSystemNetworkInstall(c);
                 c.unmountVolume1 = true;
                 c.prepare = [](sandbox::Sandbox &box) {
                     box.AddVolume("/volumeUSB1", 1 << 20);
                     SetRootPartition(box);
                 };
                 c.logged = "CheckPackageSize, err=0";
             }),
        Case("InternalVolumeWithExactlyTheNeedFails",
             [](AnalysisCase &c) {
                 // A volume of 102400 KB, exactly the packages' 100 MiB, fails with 16, while
                 // 102404 KB passes below; the message names 101.00 MB.
                 OldSystemNetworkInstall(c);
                 c.prepare = [](sandbox::Sandbox &box) {
                     box.SetVolumeSize(102400ull * 1024);
                     SetRootPartition(box);
                 };
                 c.code = 16;
                 c.logged = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]";
                 c.message = "Insufficient capacity for update. Please make sure the volume has at least 101.00 MB "
                             "available.";
             }),
        Case("Build7277StillChecksThePackageSpace",
             [](AnalysisCase &c) {
                 OldSystemNetworkInstall(c);
                 c.sys.build = "7277";
                 c.prepare = [](sandbox::Sandbox &box) {
                     box.SetVolumeSize(102400ull * 1024);
                     SetRootPartition(box);
                 };
                 c.code = 16;
                 c.message = "Insufficient capacity for update. Please make sure the volume has at least 101.00 MB "
                             "available.";
             }),
        Case("InternalVolumeWithMoreThanTheNeed",
             [](AnalysisCase &c) {
                 OldSystemNetworkInstall(c);
                 c.prepare = [](sandbox::Sandbox &box) {
                     box.SetVolumeSize(102404ull * 1024);
                     SetRootPartition(box);
                 };
             }),
        Case("DiskWithoutVersionPasses", [](AnalysisCase &c) { c.networkInstall = 1; c.prepare = SetRootPartition; }),
        Case("DiskWithANewerSystem",
             [](AnalysisCase &c) {
                 // A network install mounts the root partition at /tmpRoot and reads the disk's
                 // system version; without one it passes, and a disk build of 7402 above the
                 // patch's 7401 fails with 10.
                 c.networkInstall = 1;
                 c.prepare = [](sandbox::Sandbox &box) {
                     SetRootPartition(box);
                     Keys disk;
                     disk.build = "7402";
                     box.WriteFile("/tmpRoot/etc.defaults/rudorezi.conf", CapabilityText(disk));
                     box.WriteFile("/tmpRoot/etc.defaults/VERSION", SystemVersionText(disk));
                 };
                 c.code = 10;
                 c.logged = "orgBuildNumber = 7402, newBuildNumber=7401";
             }),
        Case("DiskNotMountable",
             [](AnalysisCase &c) {
                 c.networkInstall = 1;
                 c.code = 5;
                 c.logged = "fail to mount root partition at /tmpRoot";
             }),
        Case("EarlyFailureStillUnmounts",
             [](AnalysisCase &c) {
                 // A patch without a major version fails with 7 while a root partition is set;
                 // RootMounted must still be false afterwards.
                 c.networkInstall = 1;
                 c.patch.major = kAbsent;
                 c.prepare = SetRootPartition;
                 c.code = 7;
             })),
    NameOfCase);

} // namespace
