// The pre-check (-p), run as the caller runs it: the program inside the unpacked patch at
// "/volume1/upd@te/updater", beside its texts and "VERSION"; what the caller sees is the exit
// status and "/tmp/customized_reason".
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <functional>
#include <string>

#include "common/case_name.h"
#include "common/version_files.h"
#include "e2e/e2e.h"

namespace {

using namespace versionfiles;

// Path of the unpacked patch directory, where the default program and its files are installed.
constexpr const char *kPatchDir = "/volume1/upd@te";
// Default place of the program under test; the Device uses it unless a case moves it, and the
// PreCheckMode tests run it directly.
constexpr const char *kProgram = "/volume1/upd@te/updater";
// File the pre-check leaves for its caller; every case compares its whole content, or expects it
// to be absent.
constexpr const char *kReasonPath = "/tmp/customized_reason";
// Each text ends in a plain marker ("Full.", "LDAP.", "Never:"), so a test can tell from an
// expected reason which text the run used; the "%s" of not_enough_version is where the run puts
// the version required.
constexpr const char *kTexts = "not_enough_version=Please update to %s first.\n"
                               "full_volume_desc=Full.\n"
                               "ldap_with_sha_desc=LDAP.\n"
                               "incompatible_desc=Incompatible:\n"
                               "never_support_desc=Never:\n";
// Volumes are sized in these units; with 110 MiB there is room to leave exactly 100 MiB free.
constexpr uint64_t kMiB = 1 << 20;
// One page over a threshold turns a refusal into a pass; the "APageMore" cases pair with the
// exact-threshold cases.
constexpr uint64_t kPage = 4096;

// The reason file when nothing blocks the update: may continue, and an empty reason.
const std::string kNothing = "can_continue=yes\nreason=\n";

// For example, Reason("no", "LDAP.<br>") gives "can_continue=no\nreason=LDAP.<br>\n".
std::string Reason(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

// One package in a reason list, as the run writes it, holding the package's display name rather
// than its id.
std::string Item(const std::string &name) { return "<li style=\"list-style-position: inside;\">" + name + "</li>"; }

// The patch with its program, texts and "VERSION" on "/volume1", and a system newer than any
// version limit; a case changes what it tests.
struct Device {
    sandbox::Sandbox box;
    // With the default builds 15017 for the system and 15100 for the patch, every limit is met;
    // the LDAP cases lower the system to 15016 to reach the LDAP check.
    Keys sys = With([](Keys &k) { k.build = "15017"; });
    Keys patch = With([](Keys &k) { k.build = "15100"; });
    // Cleared, no strings file is written at all.
    std::string texts = kTexts;
    std::string lang;            // -l, when not empty
    // Its directory receives VERSION and texts/enu/strings, so moving the program moves the whole
    // patch with it.
    std::string program = kProgram;
    // Run with "&&", so if this command fails the program is never started and the exit status is
    // the shell's.
    std::string shellBefore;     // a shell command run inside before the program

    // Called once, between a case's arrange and finish steps; the system's version files come
    // first, then the patch's VERSION, its texts and the program.
    void Install()
    {
        e2e::InstallSystem(box, sys);
        // Everything before the last slash; for kProgram this is "/volume1/upd@te".
        const std::string dir = program.substr(0, program.rfind('/'));
        box.WriteFile(dir + "/VERSION", PatchVersionText(patch));
        if (!texts.empty())
            box.WriteFile(dir + "/texts/enu/strings", texts);
        e2e::InstallUpdaterAt(box, program);
    }

    sandbox::RunResult Run()
    {
        // The working directory is "/", so the program must find its texts through its own path,
        // not a relative one.
        std::vector<std::string> argv = {program, "-p"};
        if (!lang.empty())
            argv.insert(argv.end(), {"-l", lang});
        if (shellBefore.empty())
            return box.Run(argv, "/");
        // "exec" replaces the shell with the program, so the exit status and syslog are the
        // program's; "sh" fills $0, which makes "$@" exactly argv.
        std::vector<std::string> shell = {"/bin/sh", "-c", shellBefore + " && exec \"$@\"", "sh"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        return box.Run(shell, "/");
    }

    // Fills a tmpfs volume until exactly freeBytes are left.
    void LeaveFree(const std::string &volume, uint64_t freeBytes)
    {
        struct statvfs st;
        ASSERT_EQ(statvfs(box.Host(volume).c_str(), &st), 0);
        // Space an unprivileged writer may use, in bytes.
        const uint64_t available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
        ASSERT_GE(available, freeBytes);
        // A page-multiple target on a tmpfs volume consumes exactly the filler's size.
        box.WriteFile(volume + "/filler", std::string(available - freeBytes, 'f'));
        ASSERT_EQ(statvfs(box.Host(volume).c_str(), &st), 0);
        // Checked again because block rounding or metadata could leave a few bytes more or less;
        // an ASSERT failing here only returns from this helper, which is why the test checks
        // HasFatalFailure before running.
        ASSERT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_frsize, freeBytes);
    }

    // An empty "enabled" file under the package's id is what marks a package enabled for the run.
    void EnablePackage(const std::string &id) { box.WriteFile("/var/packages/" + id + "/enabled", ""); }

    // A marker file for high availability, and a second one only on the active node;
    // PassiveNodeKeepsTheOldFile shows a passive node exits 0 and leaves any old reason file
    // untouched.
    void HighAvailability(bool active)
    {
        box.WriteFile("/tmp/.ha.running", "");
        if (active)
            box.WriteFile("/tmp/ha_role_active", "");
    }

    // The base layer always enables the service; the override and run layers are written only when
    // given, and the LdapServerPausedInTheRunLayerOnly case shows the run layer overrides the
    // override layer.
    void LdapServer(const std::string &overrideLayer, const std::string &runLayer)
    {
        box.WriteFile("/usr/quor/etc/quorservice.d/ldap-server.cfg",
                      R"({"auto_start": "yes", "init_job_map": {"upstart": ["ldap-server"]}})");
        if (!overrideLayer.empty())
            box.WriteFile("/usr/quor/etc/quorservice.override/ldap-server.cfg", overrideLayer);
        if (!runLayer.empty())
            box.WriteFile("/run/quorservice/service/ldap-server.cfg", runLayer);
    }
};

struct PreCheckCase {
    std::string name;
    // Changes fields Install reads (versions, texts, program, volumes); finish needs the installed
    // files or a sized volume, as LeaveFree does.
    std::function<void(Device &)> arrange; // before the files are installed
    std::function<void(Device &)> finish;  // after
    int exitStatus;
    std::string reasonFile; // the whole file; kAbsent: no file
    std::string logged;     // a line the run must log, when not empty
};
class PreCheck : public ::testing::TestWithParam<PreCheckCase> {};

TEST_P(PreCheck, LeavesItsVerdictAndReason)
{
    const PreCheckCase &c = GetParam();
    Device device;
    if (c.arrange)
        c.arrange(device);
    device.Install();
    if (c.finish)
        c.finish(device);
    // Stops a case whose device could not be arranged exactly, such as a volume left with the
    // wrong free space.
    if (HasFatalFailure())
        return;
    const sandbox::RunResult run = device.Run();
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err << ::testing::PrintToString(run.syslog);
    std::string reason;
    // ReadFile reports whether the file exists, so an empty file and no file stay distinct.
    const bool present = device.box.ReadFile(kReasonPath, reason);
    if (c.reasonFile == kAbsent) {
        EXPECT_FALSE(present) << reason;
    } else {
        EXPECT_TRUE(present);
        EXPECT_EQ(reason, c.reasonFile);
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(run.Logged(c.logged)) << ::testing::PrintToString(run.syslog);
    }
    // The progress file belongs to an update run; its absence shows -p took the pre-check path
    // only.
    EXPECT_FALSE(device.box.Exists("/tmp/update.progress")); // the pre-check is no update run
}

void SystemBuild(Device &d, const std::string &major, const std::string &minor, const std::string &build)
{
    d.sys.major = major;
    d.sys.minor = minor;
    d.sys.build = build;
}

// The full_volume_desc text followed by the separator the run adds after each section.
const std::string kFull = "Full.<br>";

// A program path on "/volume1" whose directory has dirLength characters, named by nameLength.
std::string LongProgram(size_t dirLength, size_t nameLength)
{
    // Each component stays within 200 characters, below the usual 255-byte name limit; dirLength
    // must be at least 10. Trace for 800: "/volume1" grows to 209, 410 and 611 characters, then a
    // last component of 188 makes 800, and a 250-character name gives a 1051-character path.
    std::string dir = "/volume1";
    while (dir.size() + 1 + 200 < dirLength)
        dir += "/" + std::string(200, 'd');
    dir += "/" + std::string(dirLength - dir.size() - 1, 'e');
    return dir + "/" + std::string(nameLength, 'u');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreCheck,
    ::testing::Values(
        PreCheckCase{"PassiveNodeKeepsTheOldFile",
                     [](Device &d) { d.HighAvailability(false); },
                     [](Device &d) { d.box.WriteFile(kReasonPath, "can_continue=no\nreason=old\n"); }, 0,
                     "can_continue=no\nreason=old\n", ""},
        PreCheckCase{"NoTextsRemovesTheOldFile", [](Device &d) { d.texts.clear(); },
                     [](Device &d) { d.box.WriteFile(kReasonPath, "old\n"); }, 62, kAbsent, "Failed to get strings! "},
        PreCheckCase{"LanguageOutsideTheTexts", [](Device &d) { d.lang = ".."; }, nullptr, 62, kAbsent,
                     "Failed to get strings! "},
        PreCheckCase{"LanguageWithASlash", [](Device &d) { d.lang = "../enu"; }, nullptr, 62, kAbsent,
                     "Failed to get strings! "},
        // The texts' path would not fit its buffer.
        PreCheckCase{"TextsPathTooLong", [](Device &d) { d.program = LongProgram(1006, 7); }, nullptr, 62, kAbsent,
                     "Failed to get strings! "},
        // Cut to its buffer, the program path would name the directory of these texts.
        PreCheckCase{"ProgramPathTooLong", [](Device &d) { d.program = LongProgram(800, 250); }, nullptr, 62, kAbsent,
                     "Failed to get strings! "},
        PreCheckCase{"UnreadableSystem", [](Device &d) { d.sys.build = "0"; }, nullptr, 62, kAbsent,
                     "Failed to parse version to update"},
        PreCheckCase{"Build5564To52", [](Device &d) { SystemBuild(d, "5", "2", "5564"); }, nullptr, 62,
                     Reason("no", "Please update to KRO 5.2-5565 first."), "orgKROVersion=502"},
        PreCheckCase{"Build5565To60", [](Device &d) { SystemBuild(d, "5", "2", "5565"); }, nullptr, 62,
                     Reason("no", "Please update to KRO 6.0-7321 first."), "Version not enough"},
        PreCheckCase{"Version42To43", [](Device &d) { SystemBuild(d, "4", "2", "7000"); }, nullptr, 62,
                     Reason("no", "Please update to KRO 4.3 first."), ""},
        PreCheckCase{"Build7320To60", [](Device &d) { SystemBuild(d, "6", "2", "7320"); }, nullptr, 62,
                     Reason("no", "Please update to KRO 6.0-7321 first."), "Version not enough"},
        PreCheckCase{"Build7321IsNewEnough", [](Device &d) { SystemBuild(d, "5", "2", "7321"); }, nullptr, 0,
                     kNothing, ""},
        PreCheckCase{"TextIsNoFormat",
                     [](Device &d) {
                         SystemBuild(d, "5", "2", "5564");
                         // The expected reason keeps "%n" and the last "%s" as text while the
                         // version replaces the first "%s", so the text is not handed to a
                         // printf-style formatter as it stands.
                         d.texts = "not_enough_version=%n%s%%%x%s\n";
                     },
                     nullptr, 62, Reason("no", "%nKRO 5.2-5565%%x%s"), ""},
        PreCheckCase{"EmptyVersionTextGoesOn",
                     [](Device &d) {
                         SystemBuild(d, "5", "2", "5564");
                         // An empty text lets a build that Build5564To52 refuses pass with status
                         // 0 and nothing reported.
                         d.texts = "not_enough_version=\n";
                     },
                     nullptr, 0, kNothing, ""},
        PreCheckCase{"IscsiVolumeAt100MiB",
                     [](Device &d) {
                         // 110 MiB leaves room for the 100 MiB left free, and the configuration
                         // holds a "[lun]" section.
                         d.box.SetVolumeSize(110 * kMiB);
                         d.box.WriteFile("/volume1/@iSCSI/LUN/iscsi_lun.conf", "[lun]\nsize=1\n");
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 100 * kMiB); }, 62, Reason("no", "Full.<br>[/volume1]"),
                     "Out of free space for iSCSI LUN updater. root path: /volume1"},
        PreCheckCase{"IscsiVolumeAPageMore",
                     [](Device &d) {
                         d.box.SetVolumeSize(110 * kMiB);
                         d.box.WriteFile("/volume1/@iSCSI/LUN/iscsi_lun.conf", "[lun]\nsize=1\n");
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 100 * kMiB + kPage); }, 0, kNothing, ""},
        PreCheckCase{"IscsiConfigurationWithoutSection",
                     [](Device &d) {
                         // Differs from the case above in both its directory and its missing
                         // section, and passes with the same 100 MiB free.
                         d.box.SetVolumeSize(110 * kMiB);
                         d.box.WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", "size=1\n");
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 100 * kMiB); }, 0, kNothing, ""},
        PreCheckCase{"LdapServerPausedOnAnOldActiveNode",
                     [](Device &d) {
                         d.HighAvailability(true);
                         // Below the default 15017, the build that LdapServerOnANewerActiveNode
                         // shows lets the same LDAP server pass.
                         d.sys.build = "15016";
                         d.LdapServer("", R"({"pause": "yes"})");
                     },
                     nullptr, 62, Reason("no", "LDAP.<br>"), "Failed to check ldap server enable state."},
        // Disabled in the override layer, paused in the run layer: the run layer wins.
        PreCheckCase{"LdapServerPausedInTheRunLayerOnly",
                     [](Device &d) {
                         d.HighAvailability(true);
                         d.sys.build = "15016";
                         d.LdapServer(R"({"auto_start": "no"})", R"({"auto_start": "pause"})");
                     },
                     nullptr, 62, Reason("no", "LDAP.<br>"), "Failed to check ldap server enable state."},
        // Without high availability the LDAP server does not matter.
        PreCheckCase{"LdapServerWithoutHighAvailability",
                     [](Device &d) {
                         d.sys.build = "15016";
                         d.LdapServer("", "");
                     },
                     nullptr, 0, kNothing, ""},
        PreCheckCase{"LdapServerDisabledOnAnOldActiveNode",
                     [](Device &d) {
                         d.HighAvailability(true);
                         d.sys.build = "15016";
                         // Disabled in the override layer with no run layer on top, the server
                         // does not block.
                         d.LdapServer(R"({"auto_start": "no"})", "");
                     },
                     nullptr, 0, kNothing, ""},
        PreCheckCase{"LdapServerOnANewerActiveNode",
                     [](Device &d) {
                         d.HighAvailability(true);
                         d.LdapServer("", "");
                     },
                     nullptr, 0, kNothing, ""},
        PreCheckCase{"NeverSupportedPackagesOnly",
                     [](Device &d) {
                         d.EnablePackage("AudioServer");
                         d.EnablePackage("quor-dlna");
                     },
                     nullptr, 62, Reason("yes", "Never:" + Item("Audio Server") + Item("quor-dlna") + "<br>"),
                     "Inform user or block update flow"},
        PreCheckCase{"BothTablesIncompatibleFirst",
                     [](Device &d) {
                         // PhotoGallery falls in the never-supported list and MediaIndexer in the
                         // incompatible one; the incompatible section comes first although
                         // PhotoGallery was enabled first.
                         d.EnablePackage("PhotoGallery");
                         d.EnablePackage("MediaIndexer");
                     },
                     nullptr, 62,
                     Reason("yes", "Incompatible:" + Item("Media Indexer") + "<br>Never:" + Item("Photo Gallery") +
                                       "<br>"),
                     ""},
        PreCheckCase{"PackageSpaceExactlyTwice",
                     [](Device &d) {
                         // Free space of exactly 2 × 2048 × 1024 = 4,194,304 bytes is refused; one
                         // page more passes in the next case.
                         d.patch.packageSize = "2048";
                         d.box.SetVolumeSize(8 * kMiB);
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 4096 * 1024); }, 62, Reason("yes", kFull),
                     "CheckPackageSizeFullVolume, err=-1"},
        PreCheckCase{"PackageSpaceAPageMore",
                     [](Device &d) {
                         d.patch.packageSize = "2048";
                         d.box.SetVolumeSize(8 * kMiB);
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 4096 * 1024 + kPage); }, 0, kNothing,
                     "CheckPackageSizeFullVolume, err=0"},
        PreCheckCase{"PackageSpaceWithAnEmptyTextStillReports",
                     [](Device &d) {
                         d.patch.packageSize = "2048";
                         // Even with an empty text, the separator alone is still reported, with
                         // status 62.
                         d.texts = "full_volume_desc=\n";
                         d.box.SetVolumeSize(8 * kMiB);
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 4096 * 1024); }, 62, Reason("yes", "<br>"), ""},
        PreCheckCase{"PackageSpaceAndPackages",
                     [](Device &d) {
                         d.patch.packageSize = "2048";
                         d.box.SetVolumeSize(8 * kMiB);
                         // Both findings stand in one reason: the incompatible list first, then
                         // the full-volume text.
                         d.EnablePackage("AntiVirusBasic");
                     },
                     [](Device &d) { d.LeaveFree("/volume1", 4096 * 1024); }, 62,
                     Reason("yes", "Incompatible:" + Item("Antivirus Basic") + "<br>" + kFull), ""},
        // No internal volume at all: the patch unpacked on a USB volume, "/volume1" unmounted.
        PreCheckCase{"OnlyAnExternalVolume",
                     [](Device &d) {
                         // The package size would not fit the 8 MiB external volume twice, yet the
                         // check reports err=0: only an internal volume is measured.
                         d.patch.packageSize = "1000000";
                         d.box.AddVolume("/volumeUSB1", 8 * kMiB);
                         d.program = "/volumeUSB1/upd@te/updater";
                         // Unmounted inside the sandboxed run, just before the program starts.
                         d.shellBefore = "umount /volume1";
                     },
                     nullptr, 0, kNothing, "CheckPackageSizeFullVolume, err=0"},
        // No "/volume..." mount at all: nothing to measure, nothing to report.
        PreCheckCase{"NoVolumeAtAll",
                     [](Device &d) {
                         d.patch.packageSize = "1000000";
                         // The patch sits on "/tmp", so no "/volume..." mount remains at all.
                         d.program = "/tmp/upd@te/updater";
                         d.shellBefore = "umount /volume1";
                     },
                     nullptr, 0, kNothing, "CheckPackageSizeFullVolume, err=0"},
        PreCheckCase{"NothingToReport", nullptr, nullptr, 0, kNothing, ""}),
    NameOfCase);

// With "/initrd" the pre-check comes before the hooks; in a network install it is ignored.
TEST(PreCheckMode, ComesBeforeTheHooks)
{
    Device device;
    device.Install();
    // "-k pre" comes first; the run must still take the pre-check path, log no hook and write the
    // empty reason.
    const sandbox::RunResult run = device.box.Run({kProgram, "-k", "pre", "-p"});
    EXPECT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    EXPECT_FALSE(run.Logged("hook"));
    std::string reason;
    ASSERT_TRUE(device.box.ReadFile(kReasonPath, reason));
    EXPECT_EQ(reason, kNothing);
}

TEST(PreCheckMode, IsIgnoredInANetworkInstall)
{
    Device device;
    // Without "/initrd" the run counts as a network install.
    device.box.SetInitrd(false);
    device.Install();
    const sandbox::RunResult run = device.Run();
    EXPECT_FALSE(device.box.Exists(kReasonPath));
    // A full update run instead, whose analysis finds no system partition to measure.
    EXPECT_EQ(run.exitStatus, 16) << ::testing::PrintToString(run.syslog);
    EXPECT_TRUE(run.Logged("fail to analyze, error = 16")) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(e2e::ProgressRecord(device.box), "A:-16:");
}

} // namespace
