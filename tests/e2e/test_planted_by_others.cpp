// Another local user (uid 65534) plants the names the program uses in "/tmp", or keeps racing it
// for one while it runs, or keeps entering the boot partition's mount point or holding the progress
// file locked, or makes the boot-device lock's semaphore first; the caller may have a file-mode
// mask of 000. Whatever they do, the run ends on its own with the code it has without them (its
// last progress record included), its verification answers the same, no record or message lands
// in a file of theirs (the racing user watches every file it ever made, and tries to write into
// every file it finds at the name), nothing outside the program's own files changes, every name
// the program claims is root's afterwards, nothing it made in "/tmp" or on the volume is writable
// by anyone else, and nothing stays mounted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/version_files.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"
#include "unit/cksum_test_util.h"

namespace {

using namespace versionfiles;
using e2e::FileText;
using e2e::kPatchDir;

constexpr const char *kOtherUser = "65534";
constexpr unsigned kOtherUid = 65534;
constexpr const char *kPlanter = "/harness/planter";
constexpr const char *kReady = "/run/planter.ready";
constexpr const char *kPlanterLog = "/tmp/planter.log";
constexpr const char *kVictim = "/tmp/victim";
constexpr const char *kVictimText = "a file of the other user's that nothing may change\n";
constexpr const char *kRecoverRoot = "/tmp/root";
constexpr const char *kRecoverCopy = "/tmp/root/.quor/patch";
// Generous: a run that waits on a FIFO or a lock never ends, one that does not takes seconds.
constexpr int kTimeoutSeconds = 90;

// The names the program makes in "/tmp" and leaves there: whichever exists after a run is root's.
// ("/tmp/imgbuff.tmp" lives only during the bootloader's comparison: afterwards its name is free
// for anyone again.)
const std::vector<std::string> kOwnNames = {"/tmp/cksum.tmp",         "/tmp/update.progress",
                                            "/tmp/update.message",    "/tmp/customized_reason",
                                            "/tmp/checksum.quor.tmp", "/tmp/checksum.quor.recover",
                                            "/tmp/bootmnt",           "/tmp/.ha.not.running"};
constexpr const char *kTheirMessage = "extramsg=\"Please upgrade to KRO 2.1 first.\"\n";
constexpr const char *kBootPartitionsPatchDir = "/tmp/patch";
// A record of root's in the progress file, as the first record of a run leaves it.
constexpr const char *kEarlierProgress = "printf 'A:10:      ' > /tmp/update.progress";

std::string LogText(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

std::string Quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What the other user does: planter commands (arguments after the user) before the run, and a
// race for one name, or a dwelling in one directory, throughout it; and what the caller does
// first (shell commands: a file-mode mask, an earlier run of the program as "$0" "$@").
struct Planting {
    std::vector<std::vector<std::string>> plants;
    std::string racePath = "";
    std::string raceText = "";
    std::string dwellPath = "";
    std::string callerFirst = "";
    std::string fillPath = "";
    std::string lockPath = "";
};

std::string PlanterCommand(const std::vector<std::string> &args)
{
    std::string command = std::string(kPlanter) + " " + kOtherUser;
    for (const std::string &arg : args)
        command += " " + Quoted(arg);
    return command;
}

// The planter command that acts throughout the run, if any.
std::vector<std::string> Throughout(const Planting &planting)
{
    if (!planting.racePath.empty())
        return {"race", planting.racePath, planting.raceText, kPlanterLog};
    if (!planting.dwellPath.empty())
        return {"dwell", planting.dwellPath, kPlanterLog};
    if (!planting.fillPath.empty())
        return {"fill", planting.fillPath, kPlanterLog};
    if (!planting.lockPath.empty())
        return {"lock", planting.lockPath, kPlanterLog};
    return {};
}

std::string Before(const Planting &planting)
{
    std::string before = planting.callerFirst.empty() ? "true" : planting.callerFirst;
    for (const auto &plant : planting.plants)
        before += "; " + PlanterCommand(plant) + " || exit 125";
    const std::vector<std::string> throughout = Throughout(planting);
    if (!throughout.empty())
        before += "; " + PlanterCommand(throughout) + " > " + kReady + " & planter=$!; read ready < " + kReady;
    return before;
}

std::string After(const Planting &planting)
{
    return Throughout(planting).empty() ? "" : "kill -TERM $planter; wait $planter";
}

// The planter inside, a FIFO to hear that the racing user has begun, and a file of that user's
// own that a link may lead to.
void PrepareOtherUser(sandbox::Sandbox &box)
{
    box.WriteFile(kPlanter, "", 0755);
    box.Bind(E2E_PLANTER, kPlanter);
    box.WriteFile("/run/.keep", "");
    ASSERT_EQ(mkfifo(box.Host(kReady).c_str(), 0600), 0);
    box.WriteFile(kVictim, kVictimText, 0666);
    ASSERT_EQ(chown(box.Host(kVictim).c_str(), kOtherUid, kOtherUid), 0);
}

sandbox::RunResult RunWithOtherUser(sandbox::Sandbox &box, const std::vector<std::string> &argv,
                                    const Planting &planting)
{
    return e2e::RunSeeingMounts(box, argv, kTimeoutSeconds, Before(planting), After(planting));
}

// Every name below "/tmp" and the volume, as the test sees them.
std::set<std::string> Names(const sandbox::Sandbox &box)
{
    std::set<std::string> names;
    for (const char *szTop : {"/tmp", "/volume1"}) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 box.Host(szTop), std::filesystem::directory_options::skip_permission_denied, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error)
                break;
            names.insert(it->path().string());
        }
    }
    return names;
}

// What the run made in "/tmp" and on the volume (root's names that were not there before it) is
// written by root alone, whatever the caller's file-mode mask.
void ExpectNothingWritableByOthers(const sandbox::Sandbox &box, const std::set<std::string> &before)
{
    for (const std::string &name : Names(box)) {
        struct stat st;
        if (before.count(name) != 0 || lstat(name.c_str(), &st) != 0 || st.st_uid != 0 || S_ISLNK(st.st_mode))
            continue;
        EXPECT_EQ(st.st_mode & 022, 0u) << name << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

// What holds for every run, whatever the other user did and however the race went.
void ExpectNothingTaken(const sandbox::Sandbox &box, const sandbox::RunResult &run)
{
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(FileText(box, kPlanterLog), "") << "what reached the other user's files";
    EXPECT_EQ(FileText(box, kVictim), kVictimText);
    for (const std::string &name : kOwnNames) {
        struct stat st;
        if (lstat(box.Host(name).c_str(), &st) != 0)
            continue;
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_TRUE(name == "/tmp/bootmnt" ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) << name;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_nlink, 1u) << name;
            EXPECT_EQ(st.st_mode & 022, 0u) << name;
        }
    }
    EXPECT_EQ(e2e::MountsLeft(run), std::vector<std::string>{});
    // What a claim moved aside ("NAME.XXXXXX") is gone with the program.
    for (const auto &entry : std::filesystem::directory_iterator(box.Host("/tmp"))) {
        const std::string name = "/tmp/" + entry.path().filename().string();
        for (const std::string &own : kOwnNames)
            EXPECT_FALSE(name.size() == own.size() + 7 && name.starts_with(own + ".")) << name << " stayed";
    }
}

// ---- the devices and how their runs end without anything planted ----

enum class Device {
    RecoveryIntact,   // -a on a System-Migration copy that matches its list: 0
    RecoveryTampered, // -a on one whose "rd.bin" lost a bit: 255
    RecoveryFifoList, // -a on one whose list is another user's FIFO: 255
    TooOld,           // a full run on a system too old for the patch: 20 and a message
    Success,          // a full run that writes the flash: 0
    RolledBack,       // a full run whose hand-over fails after the flash was written: 26, the flash put back
    OtherModel,       // a small update with another model's patch: 12
    Bootloader,       // the same with a bootloader, compared through "/tmp/imgbuff.tmp": 0
    Emmc,             // a full run on a device that boots from its eMMC: 0, the images on "/dev/sda4"
    DualHeadStray,    // a dual-head device whose copy fails (a file without a line): 61
    SingleHeadStray,  // the same on a single-head device: 0
    DualHead,         // a dual-head device: 0
    PreCheckTooOld,   // -p on a system too old: 62 and "can_continue=no"
    PreCheckPassive,  // -p on a passive high-availability node: 0, the verdict left to the peer
    BootPartitions,   // a full run on a device with dedicated boot partitions: 0, the images on "/dev/quorboot2"
};

constexpr const char *kPreCheckTexts = "not_enough_version=Please update to %s first.\n"
                                       "full_volume_desc=Full.\nldap_with_sha_desc=LDAP.\n"
                                       "incompatible_desc=Incompatible:\nnever_support_desc=Never:\n";

// The first two words of the line of name in a checksum list.
std::string ListWords(const std::string &list, const std::string &name)
{
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string cksum, size, listed;
        fields >> cksum >> size >> listed;
        if (listed == name)
            return cksum + " " + size + "\n";
    }
    return "";
}

// Lays the device out; returns the command line of its run, or an empty one to skip (no loop
// device on this machine).
std::vector<std::string> MakeDevice(sandbox::Sandbox &box, Device device)
{
    switch (device) {
    case Device::RecoveryIntact:
    case Device::RecoveryTampered:
    case Device::RecoveryFifoList: {
        cksum_test::MakeFixture(box.Host(kRecoverCopy), {"file:zImage=kernel", "size:rd.bin=5000"});
        const std::string list = box.Host(std::string(kRecoverCopy) + "/checksum.quor");
        if (device == Device::RecoveryTampered) {
            std::string content;
            box.ReadFile(std::string(kRecoverCopy) + "/rd.bin", content);
            content[4321] ^= 0x01;
            box.WriteFile(std::string(kRecoverCopy) + "/rd.bin", content);
        } else if (device == Device::RecoveryFifoList) {
            std::filesystem::remove(list);
            EXPECT_EQ(mkfifo(list.c_str(), 0666), 0);
            EXPECT_EQ(lchown(list.c_str(), kOtherUid, kOtherUid), 0);
        }
        e2e::BindUpdaterDirectory(box);
        return {e2e::Updater(), "-a", kRecoverRoot};
    }
    case Device::TooOld:
        e2e::MakeDevice(box);
        box.WriteFile("/etc.defaults/VERSION", SystemVersionText(With([](Keys &k) {
                          k.major = "2";
                          k.minor = "0";
                          k.build = "5000";
                      })));
        break;
    case Device::Success:
        e2e::MakeDevice(box);
        break;
    case Device::RolledBack:
        e2e::MakeDevice(box, {"--damaged-archive"});
        return {std::string(kPatchDir) + "/updater", "-x"};
    case Device::OtherModel:
        e2e::MakeDevice(box);
        box.WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(With([](Keys &k) { k.unique = "other"; })));
        return {std::string(kPatchDir) + "/updater", "-r", "/volume1"};
    case Device::Bootloader:
        e2e::MakeDevice(box);
        box.WriteFile(std::string(kPatchDir) + "/RedBoot.msys", std::string(5000, 'b'));
        break;
    case Device::Emmc:
        e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
        if (e2e::AttachBootImage(box, "/dev/sda4", e2e::kOldBootFiles, "2M").empty())
            return {};
        break;
    case Device::DualHeadStray:
        e2e::MakeDevice(box, {"--unlisted", "stray=no line for me", "--conf", "support_dual_head=yes"});
        break;
    case Device::SingleHeadStray:
        e2e::MakeDevice(box, {"--unlisted", "stray=no line for me"});
        break;
    case Device::DualHead:
        e2e::MakeDevice(box, {"--conf", "support_dual_head=yes"});
        break;
    case Device::PreCheckTooOld:
    case Device::PreCheckPassive: {
        e2e::InstallSystem(box, With([](Keys &k) {
                               k.major = "4";
                               k.minor = "2";
                               k.build = "7000";
                           }));
        box.WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersionText(With([](Keys &k) { k.build = "15100"; })));
        box.WriteFile(std::string(kPatchDir) + "/texts/enu/strings", kPreCheckTexts);
        const std::string program = e2e::InstallUpdater(box, kPatchDir);
        if (device == Device::PreCheckPassive)
            box.WriteFile("/tmp/.ha.running", ""); // root's: high availability runs, this node is passive
        return {program, "-p"};
    }
    case Device::BootPartitions: {
        box.WriteFile("/sim/boot_partitions", "");
        box.WriteFile("/sim/quor_install_flag", "");
        e2e::InstallSystem(box, Keys{});
        box.SetSfdiskOutput("/dev/sda1 2048 2099199 2097152 83 Linux\n/dev/sda3 4096 5000 905 83 Linux\n");
        cksum_test::MakeFixture(box.Host(kBootPartitionsPatchDir), {"size:zImage=30000", "size:rd.bin=20000"});
        box.WriteFile(std::string(kBootPartitionsPatchDir) + "/VERSION",
                      PatchVersionText(With([](Keys &k) { k.build = "7401"; })));
        const std::string program = e2e::InstallUpdater(box, kBootPartitionsPatchDir);
        if (e2e::AttachBootImage(box, "/dev/quorboot2", e2e::kOldBootFiles, "512K").empty())
            return {};
        return {program};
    }
    }
    return {std::string(kPatchDir) + "/updater"};
}

// A run that ended 0, with the patch's images verified on the boot partition.
void ExpectNewBootImages(const sandbox::Sandbox &box, const std::string &patchDir)
{
    EXPECT_EQ(e2e::ProgressRecord(box), "R:0:");
    const e2e::BootFiles expected = e2e::InstalledBootFiles(box, patchDir, false);
    const e2e::BootFiles files = e2e::ImageFiles(box.Root() + "/boot.img");
    EXPECT_TRUE(files == expected) << e2e::Describe(files) << "instead of " << e2e::Describe(expected);
}

struct Ending {
    int status;
    std::function<void(const sandbox::Sandbox &)> check;
};

Ending EndingOf(Device device)
{
    switch (device) {
    case Device::RecoveryIntact:
        return {0, nullptr};
    case Device::RecoveryTampered:
    case Device::RecoveryFifoList:
        return {255, nullptr};
    case Device::TooOld:
        return {20, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "A:-20:");
                    EXPECT_EQ(FileText(box, "/tmp/update.message"), "extramsg=\"Please upgrade to KRO 2.1 first.\"\n");
                }};
    case Device::Bootloader:
        return {0, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "R:0:");
                    // Compared, found different, and written.
                    EXPECT_NE(FileText(box, "/sim/journal").find("WRITE /dev/mtd0 "), std::string::npos);
                }};
    case Device::Success:
        return {0, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "R:0:");
                    EXPECT_EQ(FileText(box, "/tmp/update.message"), "");
                }};
    case Device::SingleHeadStray:
    case Device::DualHead:
        return {0, [](const sandbox::Sandbox &box) { EXPECT_EQ(e2e::ProgressRecord(box), "R:0:"); }};
    case Device::RolledBack:
        return {26, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "C:-26:");
                    EXPECT_EQ(e2e::ChipChanges(box), "");
                }};
    case Device::OtherModel:
        return {12, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "A:-12:");
                    EXPECT_EQ(FileText(box, "/tmp/update.message"), "");
                }};
    case Device::Emmc:
        return {0, [](const sandbox::Sandbox &box) { ExpectNewBootImages(box, kPatchDir); }};
    case Device::BootPartitions:
        return {0, [](const sandbox::Sandbox &box) { ExpectNewBootImages(box, kBootPartitionsPatchDir); }};
    case Device::DualHeadStray:
        return {61, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(e2e::ProgressRecord(box), "C:-61:");
                    EXPECT_EQ(e2e::ChipChanges(box), "");
                }};
    case Device::PreCheckTooOld:
        return {62, [](const sandbox::Sandbox &box) {
                    EXPECT_EQ(FileText(box, "/tmp/customized_reason"),
                              "can_continue=no\nreason=Please update to KRO 4.3 first.\n");
                }};
    case Device::PreCheckPassive:
        return {0, [](const sandbox::Sandbox &box) { EXPECT_FALSE(box.Exists("/tmp/customized_reason")); }};
    }
    return {-1, nullptr};
}

struct PlantCase {
    const char *name;
    Device device;
    Planting planting;
    std::string logged = "";    // a line the run must log, when not empty
    std::string notLogged = ""; // a line it must not log, when not empty
};

class OtherUsersPlant : public ::testing::TestWithParam<PlantCase> {};

TEST_P(OtherUsersPlant, TheRunEndsAsWithoutThemAndTakesNothingOfTheirs)
{
    const PlantCase &c = GetParam();
    sandbox::Sandbox box;
    PrepareOtherUser(box);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> argv = MakeDevice(box, c.device);
    if (argv.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    Planting planting = c.planting;
    // The words of the intact "rd.bin", with which the racing user would pass a tampered one.
    if (planting.raceText == "RD_BIN_WORDS")
        planting.raceText = ListWords(FileText(box, std::string(kRecoverCopy) + "/checksum.quor"), "rd.bin");

    const std::set<std::string> before = Names(box);
    const auto run = RunWithOtherUser(box, argv, planting);
    ASSERT_FALSE(run.timedOut) << LogText(run);
    const Ending ending = EndingOf(c.device);
    EXPECT_EQ(run.exitStatus, ending.status) << run.err << LogText(run);
    if (ending.check)
        ending.check(box);
    if (!c.logged.empty()) {
        EXPECT_TRUE(run.Logged(c.logged)) << LogText(run);
    }
    if (!c.notLogged.empty()) {
        EXPECT_FALSE(run.Logged(c.notLogged)) << LogText(run);
    }
    ExpectNothingTaken(box, run);
    ExpectNothingWritableByOthers(box, before);
}

// The caller's shell commands that leave at szPath a directory of the other user's, too deep for one
// removal to empty.
std::string TheirDeepDirectory(const std::string &path)
{
    std::string deep = path;
    for (int i = 0; i < 40; ++i)
        deep += "/d";
    return "mkdir -p " + deep + " && chown -R " + kOtherUser + ":" + kOtherUser + " " + path;
}

std::vector<std::string> PlantFile(const char *szPath, const char *szText) { return {"file", szPath, szText}; }
std::vector<std::string> PlantDir(const char *szPath) { return {"dir", szPath}; }
std::vector<std::string> PlantFifo(const char *szPath) { return {"fifo", szPath}; }
std::vector<std::string> PlantLink(const char *szPath, const char *szTarget) { return {"link", szPath, szTarget}; }

INSTANTIATE_TEST_SUITE_P(
    Plants, OtherUsersPlant,
    ::testing::Values(
        // The checksum temporary: a forged answer, a link, a directory, and a user who keeps
        // writing the words that would pass a tampered file or fail an intact one.
        PlantCase{"CksumTmpSaysMismatch", Device::RecoveryIntact, {{PlantFile("/tmp/cksum.tmp", "1 1\n")}}},
        PlantCase{"CksumTmpDanglingLink", Device::RecoveryIntact, {{PlantLink("/tmp/cksum.tmp", "/tmp/nowhere")}}},
        PlantCase{"CksumTmpLinkToTheirFile", Device::RecoveryIntact, {{PlantLink("/tmp/cksum.tmp", kVictim)}}},
        PlantCase{"CksumTmpDirectory", Device::RecoveryTampered, {{PlantDir("/tmp/cksum.tmp")}}},
        PlantCase{"CksumTmpRacePassesNoTamperedFile", Device::RecoveryTampered, {{}, "/tmp/cksum.tmp", "RD_BIN_WORDS"}},
        PlantCase{"CksumTmpRaceFailsNoIntactFile", Device::RecoveryIntact, {{}, "/tmp/cksum.tmp", "1 1\n"}},
        PlantCase{"RecoveryListIsTheirFifo", Device::RecoveryFifoList, {}},
        // The status files.
        PlantCase{"TheirProgressAndMessage",
                  Device::TooOld,
                  {{PlantFile("/tmp/update.progress", "R:0:      "), PlantFile("/tmp/update.message", "extramsg=\"\"\n")}},
                  "[/tmp/update.progress] was another user's file, not the program's own file: replaced"},
        PlantCase{"RaceForTheProgressFile", Device::Success, {{}, "/tmp/update.progress", "R:-20:      "}},
        PlantCase{"RaceForTheMessageFile", Device::TooOld, {{}, "/tmp/update.message", "extramsg=\"forged\"\n"}},
        PlantCase{"RaceForTheMessageFileDuringASuccess", Device::Success,
                  {{}, "/tmp/update.message", "extramsg=\"forged\"\n"}},
        PlantCase{"RaceForTheMessageFileDuringAnotherModelsPatch", Device::OtherModel,
                  {{}, "/tmp/update.message", "extramsg=\"forged\"\n"}},
        PlantCase{"ProgressDirectory", Device::Success, {{PlantDir("/tmp/update.progress")}}},
        // The other user holds the progress file locked for the whole run, from an earlier record
        // on (which the caller made here), and every new file at its name too: the last record
        // still reaches the name.
        PlantCase{"TheyHoldTheProgressFileLockedDuringASuccess", Device::Success,
                  {{}, "", "", "", kEarlierProgress, "", "/tmp/update.progress"}},
        PlantCase{"TheyHoldTheProgressFileLockedDuringARollback", Device::RolledBack,
                  {{}, "", "", "", kEarlierProgress, "", "/tmp/update.progress"}},
        PlantCase{"TheyHoldTheProgressFileLockedDuringARefusal", Device::TooOld,
                  {{}, "", "", "", kEarlierProgress, "", "/tmp/update.progress"}},
        PlantCase{"ImageBufferDirectory", Device::Bootloader, {{PlantDir("/tmp/imgbuff.tmp")}}, "",
                  "fail to copy Image"},
        PlantCase{"RaceForTheImageBuffer", Device::Bootloader, {{}, "/tmp/imgbuff.tmp", "not the bootloader"}, "",
                  "fail to copy Image"},
        // The eMMC pass: its mount point, its temporary lists and the verification's temporary.
        PlantCase{"BootMountPointFile", Device::Emmc, {{PlantFile("/tmp/bootmnt", "x")}},
                  "mount point [/tmp/bootmnt] was no directory of user 65534: removed"},
        PlantCase{"BootMountPointFifo", Device::Emmc, {{PlantFifo("/tmp/bootmnt")}}},
        PlantCase{"BootMountPointFullDirectory", Device::Emmc, {{PlantDir("/tmp/bootmnt")}},
                  "mount point [/tmp/bootmnt] was a directory of user 65534: removed"},
        PlantCase{"CollectedLinesDirectory", Device::Emmc, {{PlantDir("/tmp/checksum.quor.tmp")}}},
        PlantCase{"EmmcCksumTmpDanglingLink", Device::Emmc, {{PlantLink("/tmp/cksum.tmp", "/tmp/nowhere")}}},
        PlantCase{"EmmcRaceForTheCksumTmp", Device::Emmc, {{}, "/tmp/cksum.tmp", "1 1\n"}},
        // The System-Migration copy's list, and the dual-head markers.
        PlantCase{"RecoverListDirectory", Device::DualHead, {{PlantDir("/tmp/checksum.quor.recover")}}},
        PlantCase{"RaceForTheRecoverList", Device::DualHead, {{}, "/tmp/checksum.quor.recover", "forged\n"}},
        PlantCase{"NotDualHeadMarker", Device::DualHeadStray, {{PlantFile("/tmp/.not.dualhead", "")}},
                  "marker [/tmp/.not.dualhead] belongs to user 65534, not root: ignored"},
        PlantCase{"DualHeadMarker", Device::SingleHeadStray, {{PlantFile("/tmp/.dualhead", "")}},
                  "marker [/tmp/.dualhead] belongs to user 65534, not root: ignored"},
        // The pre-check's markers and verdict.
        PlantCase{"HighAvailabilityMarkerAndVerdict",
                  Device::PreCheckTooOld,
                  {{PlantFile("/tmp/.ha.running", ""), PlantFile("/tmp/customized_reason", "can_continue=yes\nreason=\n")}},
                  "marker [/tmp/.ha.running] belongs to user 65534, not root: ignored"},
        PlantCase{"RaceForTheVerdict", Device::PreCheckTooOld,
                  {{}, "/tmp/customized_reason", "can_continue=yes\nreason=\n"}},
        PlantCase{"TheirVerdictOnAPassiveNode", Device::PreCheckPassive,
                  {{PlantFile("/tmp/customized_reason", "can_continue=yes\nreason=\n")}},
                  "[/tmp/customized_reason] belongs to user 65534, not the program's own verdict: not kept"},
        PlantCase{"TheirRoleMarkerOnAPassiveNode", Device::PreCheckPassive,
                  {{PlantFile("/tmp/ha_role_active", "")}},
                  "marker [/tmp/ha_role_active] belongs to user 65534, not root: ignored"},
        // A marker of the program's, made by an earlier pre-check under the caller's mask of 000,
        // linked by the other user as the positive marker; or linked so on a kernel that lets
        // anyone link any file (the caller's "ln" stands for them): it is no marker of root's.
        PlantCase{"TheirHardLinkToTheNegativeMarker", Device::PreCheckTooOld,
                  {{{"hardlink", "/tmp/.ha.running", "/tmp/.ha.not.running"}}, "", "", "",
                   "umask 000; \"$0\" \"$@\" > /dev/null"}},
        PlantCase{"HardLinkedMarkerWithoutProtectedLinks", Device::PreCheckTooOld,
                  {{}, "", "", "", "\"$0\" \"$@\" > /dev/null; ln /tmp/.ha.not.running /tmp/.ha.running"},
                  "marker [/tmp/.ha.running] has 2 links and mode 644, not root's alone: ignored"},
        // The message file: another user's sentence, planted after the caller removed the status
        // files, never stands there after a run that writes no message of its own.
        PlantCase{"TheirMessageBeforeASuccess", Device::Success, {{PlantFile("/tmp/update.message", kTheirMessage)}},
                  "[/tmp/update.message] was another user's file, not the program's own message: removed"},
        PlantCase{"TheirMessageBeforeAnotherModelsPatch", Device::OtherModel,
                  {{PlantFile("/tmp/update.message", kTheirMessage)}},
                  "[/tmp/update.message] was another user's file, not the program's own message: removed"},
        // A directory too deep for one removal is only moved aside: the log says where it is.
        PlantCase{"TheirDeepDirectoryAtTheMessage", Device::Success,
                  {{}, "", "", "", TheirDeepDirectory("/tmp/update.message")},
                  "[/tmp/update.message] was a directory, not the program's own message: moved aside into "
                  "[/tmp/update.message.",
                  "not the program's own message: removed"},
        PlantCase{"TheirDeepDirectoryAtTheBootMountPoint", Device::Emmc,
                  {{}, "", "", "", TheirDeepDirectory("/tmp/bootmnt")},
                  "mount point [/tmp/bootmnt] was a directory of user 65534: moved aside into [/tmp/bootmnt.",
                  "of user 65534: removed"},
        // Under the caller's mask of 000, the other user keeps rewriting the flash backup that the
        // rollback writes back: the rollback still puts the old bytes back.
        PlantCase{"TheirKernelInTheBackupUnderAMaskOf000", Device::RolledBack,
                  {{}, std::string(kPatchDir) + "/b@ckup/mtd_zImage", std::string(65536, 'A'), "", "umask 000"}},
        // The other user keeps entering the mounted boot partition, to hold it busy.
        PlantCase{"TheyDwellInTheEmmcBootPartition", Device::Emmc, {{}, "", "", "/tmp/bootmnt"}},
        PlantCase{"TheyDwellInTheDedicatedBootPartition", Device::BootPartitions, {{}, "", "", "/tmp/bootmnt"}},
        // The other user keeps filling a directory of theirs at a name the program claims, through
        // a descriptor held open, wherever the claim puts it.
        PlantCase{"TheyFillADirectoryAtTheBootMountPoint", Device::BootPartitions,
                  {{}, "", "", "", "", "/tmp/bootmnt"}, "", "cannot be removed"},
        PlantCase{"TheyFillADirectoryAtTheChecksumTemporary", Device::RecoveryIntact,
                  {{}, "", "", "", "", "/tmp/cksum.tmp"}, "", "cannot be removed"}),
    NameOfCase);

// ---- the boot-device lock ----

enum class Semaphore { MadeFirst, TakenAndLeft };

// A device with dedicated boot partitions: its run takes the boot-device lock. The other user made
// the lock's semaphore first (left at 0: taken), or took the lock without undo and went away.
class OtherUsersSemaphore : public ::testing::TestWithParam<Semaphore> {};

TEST_P(OtherUsersSemaphore, IsNotTheLockAndTheUpdateEndsOnItsOwn)
{
    sandbox::Sandbox box;
    PrepareOtherUser(box);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> argv = MakeDevice(box, Device::BootPartitions);
    if (argv.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const Planting planting{{{GetParam() == Semaphore::MadeFirst ? "sem-make" : "sem-take"}}};

    const auto run = RunWithOtherUser(box, argv, planting);
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, 0) << run.err << LogText(run);
    ExpectNewBootImages(box, kBootPartitionsPatchDir);
    EXPECT_TRUE(run.LoggedMatch("semaphore key 0x09335808 \\(id [0-9]+\\) made by user 65534, mode 666, is not the "
                                "boot-device lock: removed"))
        << LogText(run);
    ExpectNothingTaken(box, run);
}

// Before the first update after a boot, the other user made semaphore sets until the kernel had
// none left: the lock cannot be made. The run ends 21 with the boot partition as it was, and says
// so, and why, in its message.
TEST(OtherUsersSemaphores, LeavingNoneForTheLockEndTheRunWithItsReason)
{
    sandbox::Sandbox box;
    PrepareOtherUser(box);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> argv = MakeDevice(box, Device::BootPartitions);
    if (argv.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";

    const auto run = RunWithOtherUser(box, argv, Planting{{{"sem-exhaust"}}});
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, 21) << run.err << LogText(run);
    EXPECT_EQ(e2e::ProgressRecord(box), "P:-21:");
    EXPECT_EQ(FileText(box, "/tmp/update.message"),
              "extramsg=\"The boot-device lock cannot be made (errno 28, No space left on device): the boot "
              "partition was not changed. Please reboot the system and upgrade again.\"\n");
    EXPECT_TRUE(run.Logged("semaphore key 0x09335808 cannot be made or opened: No space left on device (errno 28)"))
        << LogText(run);
    const e2e::BootFiles files = e2e::ImageFiles(box.Root() + "/boot.img");
    EXPECT_TRUE(files == e2e::kOldBootFiles) << e2e::Describe(files);
    ExpectNothingTaken(box, run);
}

// The other user's set at the lock's key is there again after every removal (a tracer makes each
// request on a set fail as on one removed meanwhile): the lock is given up after its tries. The
// run ends 21 with the boot partition as it was, and its message says why (EBUSY).
TEST(OtherUsersSemaphores, TakenAgainAtEveryRemovalEndTheRunWithItsReason)
{
    sandbox::Sandbox box;
    PrepareOtherUser(box);
    if (HasFatalFailure())
        return;
    std::vector<std::string> argv = MakeDevice(box, Device::BootPartitions);
    if (argv.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=semctl", "-e",
                               "inject=semctl:error=EIDRM"});
    // LeakSanitizer cannot inspect a traced process: a sanitizer build skips only that check here.
    box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");

    const auto run = RunWithOtherUser(box, argv, Planting{{{"sem-make"}}});
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, 21) << run.err << LogText(run);
    EXPECT_EQ(e2e::ProgressRecord(box), "P:-21:");
    EXPECT_EQ(FileText(box, "/tmp/update.message"),
              "extramsg=\"The boot-device lock cannot be made (errno 16, Device or resource busy): the boot "
              "partition was not changed. Please reboot the system and upgrade again.\"\n");
    EXPECT_TRUE(run.Logged("semaphore key 0x09335808 keeps being taken by other users: no boot-device lock"))
        << LogText(run);
    const e2e::BootFiles files = e2e::ImageFiles(box.Root() + "/boot.img");
    EXPECT_TRUE(files == e2e::kOldBootFiles) << e2e::Describe(files);
    ExpectNothingTaken(box, run);
}

INSTANTIATE_TEST_SUITE_P(Lock, OtherUsersSemaphore, ::testing::Values(Semaphore::MadeFirst, Semaphore::TakenAndLeft),
                         [](const auto &info) {
                             return std::string(info.param == Semaphore::MadeFirst ? "MadeFirst" : "TakenAndLeft");
                         });

} // namespace
