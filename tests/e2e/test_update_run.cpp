// The frame of the update run and the disk check (-d), as the caller and the device see them:
// exit status, progress record, message file, update log, log lines, requests of the device
// kernel and the mount at "/tmpRoot".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/version_files.h"
#include "e2e.h"

namespace {

using e2e::FileText;
using e2e::Updater;
using namespace versionfiles;

// Patch directory passed to the program; the "@" is part of the name. The error lines expected
// below quote paths under it, such as "/volume1/upd@te/VERSION".
constexpr const char *kPatchDir = "/volume1/upd@te";
// A system partition with room for any patch of the tests.
constexpr const char *kPartitions = "/dev/sda1 2048 2099199 2097152 83 Linux\n/dev/sda3 4096 5000 905 83 Linux\n";

// Text of the progress record the program leaves behind, for example "A:-3:      " after a run
// ending with status 3.
std::string Progress(const sandbox::Sandbox &box) { return FileText(box, "/tmp/update.progress"); }

// A system and a patch that fit each other, the program in the patch directory.
std::string PrepareRun(sandbox::Sandbox &box, const Keys &sys = Keys{}, const Keys &patch = With([](Keys &k) {
                           // Keys{} stands for version 6.2.7400 (see the upgrade log line in the
                           // last test), so the default patch is one build newer than the default
                           // system.
                           k.build = "7401";
                       }))
{
    // Order matters: system first, then the patch's VERSION, so both are in place before the
    // program is copied in. The returned program path becomes argv[0] of the run.
    e2e::InstallSystem(box, sys);
    box.WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(patch));
    box.SetSfdiskOutput(kPartitions);
    return e2e::InstallUpdater(box, kPatchDir);
}

// One run of the update program: how to set it up, and what it must leave behind.
struct RunCase {
    std::string name;
    void (*prepare)(sandbox::Sandbox &box, std::vector<std::string> &argv);
    // Expected exit status. The progress record carries its negative, as in status 12 giving
    // "A:-12:      ".
    int status;
    // In every case with flashStep set the record begins with "P"; in every other case it begins
    // with "A".
    std::string progress;
    // Text the run's syslog must contain.
    std::string logged;
    std::string message; // the message file, or empty when it is not written
    bool flashStep = false; // the run reached the flash step, which asks for the flash buffer
};

class UpdateRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(UpdateRun, EndsWithItsCodeAndGivesTheFlashBufferBack)
{
    sandbox::Sandbox box;
    std::vector<std::string> argv;
    GetParam().prepare(box, argv);
    auto run = box.Run(argv);
    EXPECT_EQ(run.exitStatus, GetParam().status);
    EXPECT_EQ(Progress(box), GetParam().progress);
    EXPECT_TRUE(run.Logged(GetParam().logged)) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(FileText(box, "/tmp/update.message"), GetParam().message);
    // Every case, even a start that fails at chdir, must leave a "SYSCALL405 0 " request in the
    // device journal.
    EXPECT_NE(FileText(box, "/sim/journal").find("SYSCALL405 0 "), std::string::npos);
    // A "SYSCALL405 1 " request appears exactly when the case reached the flash step.
    EXPECT_EQ(FileText(box, "/sim/journal").find("SYSCALL405 1 ") != std::string::npos, GetParam().flashStep);
    // The status is shown as a signed char in the log line. For the statuses used here (3 to 23)
    // it prints unchanged, so status 18 gives "errno = 18".
    const std::string failure = "Failed to accomplish the update! (errno = " +
                                std::to_string(static_cast<signed char>(GetParam().status)) + ")";
    EXPECT_NE(FileText(box, "/var/log/quorupdate.log").find(failure), std::string::npos);
}

constexpr const char *kReboot = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
constexpr const char *kEarlierMessage = "extramsg=\"Please upgrade to KRO 2.1 first.\"\n";

INSTANTIATE_TEST_SUITE_P(
    Frame, UpdateRun,
    ::testing::Values(
        RunCase{"StartedAsSlashUpdater",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // The program sits at the filesystem root with no patch around it; its chdir
                    // fails with errno 2.
                    box.Bind(Updater(), "/updater");
                    argv = {"/updater"};
                },
                3, "A:-3:      ", "fail to chdir, errno = 2", ""},
        RunCase{"ProgramPathTooLongForThePatchDirectory",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // The directory name alone is 5 + 120 + 1 + 120 + 2 = 248 characters. The run
                    // expects errno 36, which is ENAMETOOLONG on Linux.
                    const std::string dir = "/tmp/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/c";
                    PrepareRun(box);
                    box.WriteFile(dir + "/VERSION", PatchVersionText(Keys{}));
                    argv = {e2e::InstallUpdater(box, dir)};
                },
                3, "A:-3:      ", "fail to chdir, errno = 36", ""},
        // The sandbox has no flash: the flash step cannot read its directory.
        RunCase{"CheckPassesAndTheFlashStepFindsNoFlash",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) { argv = {PrepareRun(box)}; }, 18,
                "P:-18:      ", "fail to get partition info", "", true},
        RunCase{"AnalysisRefusesAnOldSystem",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // A 2.0.5000 system is too old for the patch, so analysis fails with 20 and
                    // the message names the release to install first.
                    argv = {PrepareRun(box, With([](Keys &k) { k.major = "2"; k.minor = "0"; k.build = "5000"; }))};
                },
                20, "A:-20:      ", "fail to analyze, error = 20", "extramsg=\"Please upgrade to KRO 2.1 first.\"\n"},
        RunCase{"SmallUpdateOfAnotherModel",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // "-r /volume1" selects the small update, which checks the patch's unique
                    // against the system's and fails with 12.
                    argv = {PrepareRun(box, Keys{}, With([](Keys &k) { k.unique = "other"; })), "-r", "/volume1"};
                },
                12, "A:-12:      ", "fail to analyze smallupdate Unique", ""},
        // A run that writes no message leaves the program's own earlier one as it was.
        RunCase{"EarlierMessageStaysThroughARunThatWritesNone",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    argv = {PrepareRun(box, Keys{}, With([](Keys &k) { k.unique = "other"; })), "-r", "/volume1"};
                    // This run fails before writing a message, so the message file must keep
                    // exactly this text.
                    box.WriteFile("/tmp/update.message", kEarlierMessage, 0644);
                },
                12, "A:-12:      ", "fail to analyze smallupdate Unique", kEarlierMessage},
        RunCase{"SmallUpdateWithoutVersionFile",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    argv = {PrepareRun(box), "-r", "/volume1"};
                    // An empty VERSION file is reported as not existing.
                    box.WriteFile(std::string(kPatchDir) + "/VERSION", "");
                },
                12, "A:-12:      ", "the file [/volume1/upd@te/VERSION] is not exist", ""},
        RunCase{"SmallUpdateOfTheSameModel",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // With an upper-case unique and build "1", the small update still passes its
                    // checks and reaches the flash step.
                    argv = {PrepareRun(box, Keys{}, With([](Keys &k) { k.unique = "QUOR_KESTREL"; k.build = "1"; })),
                            "-r", "/volume1"};
                },
                18, "P:-18:      ", "==== Start flash update ====", "", true},
        RunCase{"ReleaseRefused",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // Fault rule: the "SYSCALL405 0" request fails with EBUSY, which the log shows
                    // as error = 16. The run then ends with 23 and the reboot advice.
                    box.WriteFile("/sim/faults", "SYSCALL405 0 * EBUSY\n");
                    argv = {PrepareRun(box), "-g"};
                },
                23, "P:-23:      ", "fail to malloc mtd driver buffer, error = 16", kReboot, true},
        RunCase{"ReleaseRefusedAfterAFailedCheck",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    box.WriteFile("/sim/faults", "SYSCALL405 0 * EBUSY\n");
                    // Without "-r" the unique mismatch fails the check first; the refused request
                    // still turns the status into 23 without reaching the flash step.
                    argv = {PrepareRun(box, Keys{}, With([](Keys &k) { k.unique = "other"; k.build = "7401"; }))};
                },
                23, "A:-23:      ", "Org Unique = [quor_kestrel], New Unique=[other]", kReboot},
        RunCase{"KernelWithoutTheCall",
                [](sandbox::Sandbox &box, std::vector<std::string> &argv) {
                    // Every SYSCALL405 request fails with ENOSYS (38). Unlike EBUSY, this ends
                    // with 18 and writes no message.
                    box.WriteFile("/sim/faults", "SYSCALL405 * * ENOSYS\n");
                    argv = {PrepareRun(box), "-g"};
                },
                18, "P:-18:      ", "fail to malloc mtd driver buffer, error = 38", "", true}),
    NameOfCase);

// -------- the disk check --------

struct DiskCase {
    std::string name;
    // When false, no root partition is set and the check ends with 5.
    bool rootPartition;
    // A build of kAbsent installs no system at "/tmpRoot"; that check still ends with 0.
    Keys disk;
    // A unique of "<no file>" means no VERSION is written (status 7); kAbsent leaves the unique
    // key out (status 9).
    Keys patch;
    int status;
};

class DiskCheck : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskCheck, TestsThePatchAgainstTheSystemOnDisk)
{
    const DiskCase &c = GetParam();
    sandbox::Sandbox box;
    box.SetInitrd(false);
    if (c.rootPartition) {
        box.SetRootPartition("/dev/sda1");
        if (c.disk.build != kAbsent)
            e2e::InstallSystem(box, c.disk, "/tmpRoot");
    }
    // The "<no file>" unique is only a marker for this branch and never reaches a VERSION file.
    if (c.patch.unique != "<no file>")
        box.WriteFile("/tmp/patch/VERSION", PatchVersionText(c.patch));
    e2e::BindUpdaterDirectory(box);
    // The shell reports whether "/tmpRoot" is still mounted once the program has ended.
    auto run = box.Run({"/bin/sh", "-c",
                        Updater() + " -d /tmp/patch; status=$?; "
                                    "grep -q ' /tmpRoot ' /proc/mounts && echo still mounted; exit $status"});
    // The shell exits with the program's own status, so this compares the program's result.
    EXPECT_EQ(run.exitStatus, c.status) << ::testing::PrintToString(run.syslog);
    // Empty output means the program printed nothing and the shell found "/tmpRoot" unmounted
    // afterwards.
    EXPECT_EQ(run.out, "");
    // The disk check writes no progress record at all.
    EXPECT_FALSE(box.Exists("/tmp/update.progress"));
}

INSTANTIATE_TEST_SUITE_P(
    Disk, DiskCheck,
    ::testing::Values(DiskCase{"EqualBuildIsAccepted", true, Keys{}, Keys{}, 0},
                      DiskCase{"NewerPatch", true, Keys{}, With([](Keys &k) { k.build = "7401"; }), 0},
                      DiskCase{"RootPartitionNotMountable", false, Keys{}, Keys{}, 5},
                      DiskCase{"OlderPatch", true, Keys{}, With([](Keys &k) { k.build = "7399"; }), 10},
                      DiskCase{"PatchMajor1", true, Keys{}, With([](Keys &k) { k.major = "1"; }), 13},
                      DiskCase{"PatchWithoutVersionFile", true, Keys{}, With([](Keys &k) { k.unique = "<no file>"; }), 7},
                      DiskCase{"PatchWithoutUnique", true, Keys{}, With([](Keys &k) { k.unique = kAbsent; }), 9},
                      DiskCase{"DiskWithoutSystem", true, With([](Keys &k) { k.build = kAbsent; }), Keys{}, 0}),
    NameOfCase);

TEST(DiskCheckLog, AcceptedPatchIsRecordedAsAnUpgrade)
{
    sandbox::Sandbox box;
    box.SetInitrd(false);
    box.SetRootPartition("/dev/sda1");
    e2e::InstallSystem(box, Keys{}, "/tmpRoot");
    // Product 7.0 and build 8000 against the default 6.2.7400 system give the expected log line
    // "Upgrade from version 6.2.7400 to version 7.0.8000".
    box.WriteFile("/tmp/patch/VERSION", PatchVersionText(With([](Keys &k) { k.product = "7.0"; k.build = "8000"; })));
    auto run = box.Run({Updater(), "-d", "/tmp/patch"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(FileText(box, "/var/log/quorupdate.log").find("Upgrade from version 6.2.7400 to version 7.0.8000"),
              std::string::npos);
}

} // namespace
