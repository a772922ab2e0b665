// The whole update run and its hand-over of the system archive, as the caller and the device
// see them: exit status, progress records, log lines, the flash chip, the volume and the
// System-Migration copy on the root partition.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

using e2e::ChipChanges;
using e2e::FileText;
using e2e::kPatchDir;
using e2e::MakeDevice;
using e2e::ProgressRecord;
using e2e::RunPatch;
using e2e::StageValues;
using e2e::VerifyChecksums;

constexpr const char *kMigrationDir = "/tmpRoot/.quor/patch";
const std::vector<std::string> kImages = {"zImage", "rd.bin", "vendor"};
const std::vector<std::string> kMoved = {"QuorUpgradePackages", "QuorUpgradeIndexdb.txz",
                                         "QuorUpgradeQuorhdpackImg.txz"};

std::string LogText(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

// A text to be found as it is by a pattern search.
std::string RegexEscaped(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The system archive is on the volume, decompressed or as it came.
bool ArchiveHandedOver(const sandbox::Sandbox &box)
{
    return box.Exists("/volume1/QuorUpgrade.tar") || box.Exists("/volume1/QuorUpgrade.tar.gz");
}

// Decompression that pauses after its first 256 KiB, so that the program reports the growing
// archive at least once; the real xz is bound at "/harness/xz.real".
constexpr const char *kSlowXz = "#!/bin/sh\n"
                                "/harness/xz.real \"$@\" | { dd bs=65536 count=4 iflag=fullblock 2>/dev/null;"
                                " sleep 1.5; cat; }\n";

void ReplaceProgram(sandbox::Sandbox &box, const std::string &program, const std::string &script)
{
    const std::string name = "/harness/" + program.substr(program.rfind('/') + 1);
    box.Bind(program, name + ".real");
    box.WriteFile(name, script, 0755);
    box.Bind(box.Host(name), program);
}

// A cksum that ends with the shell command end for the moved archive, which the hand-over names
// from the volume ("QuorUpgrade.tar" or "QuorUpgrade.tar.gz"), and answers as the stand-in does
// for the images checked before the flash is written.
std::string ArchiveCksum(const std::string &end)
{
    return "#!/bin/sh\ncase \"$3\" in QuorUpgrade.tar*) " + end +
           ";; esac\nshift 2\nexec /harness/cksum.real \"$@\"\n";
}

bool SameAsDecompressed(const sandbox::Sandbox &box, const std::string &archive, const std::string &tar)
{
    const std::string command = "xz -dc -- '" + box.Host(archive) + "' | cmp -s - '" + box.Host(tar) + "'";
    int status = -1;
    testutil::RunProgram({"/bin/sh", "-c", command}, &status);
    return status == 0;
}

// A run without a hand-over goes from 'C' 0 straight to 'C' 100: no value between them is seen.
void ExpectNoHandOverProgress(const sandbox::RunResult &run)
{
    for (int value : StageValues(run, 'C'))
        EXPECT_TRUE(value == 0 || value == 100) << ::testing::PrintToString(run.watched);
}

} // namespace

// ---- the whole run ----

struct FinalCase {
    const char *name;
    std::vector<std::string> args;
    std::string finalRecord;
};

class WholeRun : public ::testing::TestWithParam<FinalCase> {};

TEST_P(WholeRun, FlashesHandsOverAndCongratulates)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--archive-kib", "1024"});
    ReplaceProgram(box, "/usr/bin/xz", kSlowXz);
    auto run = RunPatch(box, GetParam().args);
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), GetParam().finalRecord);
    EXPECT_TRUE(run.Logged("Congratulations!! The update has been completed!!"));
    EXPECT_NE(FileText(box, "/var/log/quorupdate.log").find("Congratulations!! The update has been completed!!"),
              std::string::npos);

    // The images are on the flash, and the FIS directory gives their lengths.
    const std::string fis = flashchip::ShowFis(box.Host("/sim/flash"));
    for (const auto &[image, device, part] :
         {std::tuple{"zImage", "/dev/mtd1", "zImage"}, {"rd.bin", "/dev/mtd2", "rd.gz"}, {"vendor", "/dev/mtd3", "vendor"}}) {
        const std::string bytes = FileText(box, std::string(kPatchDir) + "/" + image);
        EXPECT_EQ(FileText(box, std::string("/sim") + device).substr(0, bytes.size()), bytes) << image;
        char szLength[32];
        snprintf(szLength, sizeof(szLength), " 0x%zx\n", bytes.size());
        EXPECT_NE(fis.find(std::string(part) + " "), std::string::npos) << fis;
        EXPECT_NE(fis.find(szLength), std::string::npos) << image << "\n" << fis;
    }

    // The archive decompressed with its one-line list, the other members moved.
    EXPECT_TRUE(SameAsDecompressed(box, std::string(kPatchDir) + "/hda1.tgz", "/volume1/QuorUpgrade.tar"));
    EXPECT_EQ(VerifyChecksums(box, "/volume1"), 0) << FileText(box, "/volume1/checksum.quor");
    for (const auto &name : kMoved)
        EXPECT_TRUE(box.Exists("/volume1/" + name)) << name;
    EXPECT_TRUE(box.Exists("/volume1/QuorUpgradePackages/PhotoStation-2.3.spk"));
    EXPECT_FALSE(box.Exists(std::string(kPatchDir) + "/packages"));
    EXPECT_FALSE(box.Exists(std::string(kPatchDir) + "/b@ckup"));

    // The System-Migration copy verifies as the recovery check will verify it.
    for (const auto &name : {"updater", "VERSION", "zImage", "rd.bin", "vendor"})
        EXPECT_TRUE(box.Exists(std::string(kMigrationDir) + "/" + name)) << name;
    EXPECT_FALSE(box.Exists(std::string(kMigrationDir) + "/hda1.tgz"));
    EXPECT_EQ(VerifyChecksums(box, kMigrationDir), 0) << FileText(box, std::string(kMigrationDir) + "/checksum.quor");

    // Progress of the post-action, as sampled: from 0 through the decompression's values below
    // 70, then 70 and 100 (which follow each other too quickly to be seen every time).
    const auto c = StageValues(run, 'C');
    ASSERT_GE(c.size(), 2u) << ::testing::PrintToString(run.watched);
    EXPECT_EQ(c.front(), 0);
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << ::testing::PrintToString(c);
    EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](int v) { return v > 0 && v < 70; })) << ::testing::PrintToString(c);
    EXPECT_TRUE(std::none_of(c.begin(), c.end(), [](int v) { return v > 70 && v < 100; })) << ::testing::PrintToString(c);
}

INSTANTIATE_TEST_SUITE_P(Finals, WholeRun,
                         ::testing::Values(FinalCase{"Default", {"-x"}, "R:0:"},
                                           FinalCase{"LetterS", {"-x", "-s"}, "S:0:"}),
                         NameOfCase);

// ---- decompress or move ----

struct DecisionCase {
    const char *name;
    std::vector<std::string> options; // generator
    std::vector<std::string> args;    // program
    uint64_t volumeKib;               // 0: the sandbox's plain directory
    bool decompressed;
    std::string logged;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, DecompressesWhenTheVolumeKeepsItsMarginElseMoves)
{
    const DecisionCase &c = GetParam();
    sandbox::Sandbox box;
    if (c.volumeKib != 0)
        box.SetVolumeSize(c.volumeKib * 1024);
    std::vector<std::string> options = {"--patch-dir", "/tmp/p"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    MakeDevice(box, options);
    auto run = RunPatch(box, c.args, "/tmp/p");
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    const std::string archive = c.decompressed ? "QuorUpgrade.tar" : "QuorUpgrade.tar.gz";
    EXPECT_TRUE(box.Exists("/volume1/" + archive));
    EXPECT_FALSE(box.Exists(std::string("/volume1/") + (c.decompressed ? "QuorUpgrade.tar.gz" : "QuorUpgrade.tar")));
    EXPECT_EQ(box.Exists("/tmp/p/hda1.tgz"), c.decompressed);
    EXPECT_NE(FileText(box, "/volume1/checksum.quor").find(" " + archive + " "), std::string::npos);
    EXPECT_EQ(VerifyChecksums(box, "/volume1"), 0) << FileText(box, "/volume1/checksum.quor");
    if (!c.logged.empty()) {
        EXPECT_TRUE(run.Logged(c.logged)) << LogText(run);
    }
    EXPECT_EQ(run.Logged("Require "), !c.decompressed && c.volumeKib != 0) << LogText(run);
}

// need = 300 + 41 + 2 + 1 = 344 KB; with the margin 10584 KB, a whole number of 4 KiB pages. The
// flash's run record takes one more page of the volume while the run changes the flash, and the
// copy of its FIS directory beside it 64 KiB more.
INSTANTIATE_TEST_SUITE_P(
    Volumes, Decision,
    ::testing::Values(
        DecisionCase{"AskedToDecompressOnAShortVolume", {}, {"-x"}, 2048, true, ""},
        DecisionCase{"ShortVolumeMoves", {}, {}, 2048, false, ""},
        DecisionCase{"AllSizesZeroMoves", {"--sizes", "0,0,0,0"}, {}, 0, false, "Bad parameters 0"},
        DecisionCase{"ExactlyNeedAndMarginDecompresses", {"--sizes", "300,41,2,1"}, {}, 10652, true, ""},
        DecisionCase{"OnePageLessMoves", {"--sizes", "300,41,2,1"}, {}, 10648, false,
                     "Require 10584 KB > free space 10580 KB"}),
    NameOfCase);

// ---- a hand-over that fails ----

struct FailureCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> args;
    void (*prepare)(sandbox::Sandbox &box);
    std::optional<int> decompressionRet; // what the failed decompression logs as its ret, if it fails
};

class FailedHandOver : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedHandOver, EndsWith26RollsTheFlashBackAndTakesTheArchiveAway)
{
    const FailureCase &c = GetParam();
    sandbox::Sandbox box;
    MakeDevice(box, c.options);
    if (c.prepare != nullptr)
        c.prepare(box);
    auto run = RunPatch(box, c.args);
    EXPECT_EQ(run.exitStatus, 26) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), "C:-26:");
    EXPECT_TRUE(run.Logged("Fail to move/extract hda1 and packages!!")) << LogText(run);
    const std::string command =
        std::string("/usr/bin/xz -cd ") + kPatchDir + "/hda1.tgz > /volume1/QuorUpgrade.tar";
    if (c.decompressionRet) {
        const std::string failure =
            "failed to execute cmd=[" + command + "], ret = " + std::to_string(*c.decompressionRet);
        EXPECT_TRUE(run.LoggedMatch("updater:[0-9]+ UPDTExecute\\([0-9]+\\): " + RegexEscaped(failure) + "$"))
            << LogText(run);
        EXPECT_TRUE(run.LoggedMatch("updater:[0-9]+ " + RegexEscaped("UPDTExecute(" + command + ") fail.") + "$"))
            << LogText(run);
    } else {
        EXPECT_FALSE(run.Logged("cmd=[/usr/bin/xz")) << LogText(run);
    }
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar.gz"));
    EXPECT_EQ(ChipChanges(box), "");
    EXPECT_FALSE(box.Exists(std::string(kPatchDir) + "/b@ckup"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedHandOver,
    ::testing::Values(
        FailureCase{"DamagedArchive", {"--damaged-archive"}, {"-x"}, nullptr, 1},
        FailureCase{"DecompressorKilled", {}, {"-x"},
                    [](sandbox::Sandbox &box) { ReplaceProgram(box, "/usr/bin/xz", "#!/bin/sh\nkill -9 $$\n"); },
                    -1},
        FailureCase{"CksumFailsAfterTheMove", {}, {},
                    [](sandbox::Sandbox &box) { ReplaceProgram(box, "/usr/bin/cksum", ArchiveCksum("exit 1")); },
                    std::nullopt},
        FailureCase{"CksumPrintsNothing", {}, {"-x"},
                    [](sandbox::Sandbox &box) { ReplaceProgram(box, "/usr/bin/cksum", ArchiveCksum("exit 0")); },
                    std::nullopt}),
    NameOfCase);

// ---- a stopped or failed hand-over gives the patch directory back what it moved ----

// What a directory holds: each entry's path below it, with its bytes ("/" for a folder, "-> TARGET"
// for a link).
using DirectoryContents = std::map<std::string, std::string>;

// What a directory of the sandbox holds.
DirectoryContents Contents(const sandbox::Sandbox &box, const std::string &dir)
{
    namespace fs = std::filesystem;
    DirectoryContents contents;
    const fs::path root = box.Host(dir);
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            contents[name] = "/";
        else if (!sandbox::ReadRegularFile(entry.path().string(), contents[name]))
            contents[name] = "(unreadable)";
    }
    return contents;
}

// How after differs from before, one name a line: "missing", "changed" or "new"; "" when alike.
std::string Differences(const DirectoryContents &before, const DirectoryContents &after)
{
    std::string differences;
    for (const auto &[name, bytes] : before) {
        const auto found = after.find(name);
        if (found == after.end())
            differences += "missing " + name + "\n";
        else if (found->second != bytes)
            differences += "changed " + name + "\n";
    }
    for (const auto &[name, bytes] : after) {
        if (before.count(name) == 0)
            differences += "new " + name + "\n";
    }
    return differences;
}

// An mv that, once, fills the volume to its last byte as soon as it has moved the archive there.
constexpr const char *kFillingMv =
    "#!/bin/sh\n"
    "/harness/mv.real \"$@\" || exit\n"
    "case \"$4\" in /volume1/QuorUpgrade.tar.gz)\n"
    "  [ -e /tmp/volume.filled ] && exit 0\n"
    "  : > /tmp/volume.filled\n"
    "  set -- $(stat -f -c '%a %S' /volume1)\n"
    "  fallocate -l $(($1 * $2)) /volume1/filler ;;\n"
    "esac\n";

constexpr const char *kHandOverRecord = "/volume1/handover.record";
constexpr char kArchiveOnVolume[] = "/volume1/QuorUpgrade.tar.gz";
constexpr char kPackagesOnVolume[] = "/volume1/QuorUpgradePackages";

// What a whole hand-over leaves on the volume: the archive (when it was moved, byte for byte as the
// patch held it) and its checksum line, everything else under its name, and no hand-over record.
void ExpectEverythingHandedOver(const sandbox::Sandbox &box, const DirectoryContents &before)
{
    EXPECT_TRUE(ArchiveHandedOver(box));
    if (box.Exists("/volume1/QuorUpgrade.tar.gz")) {
        EXPECT_EQ(FileText(box, "/volume1/QuorUpgrade.tar.gz"), before.at("hda1.tgz"));
    }
    EXPECT_EQ(VerifyChecksums(box, "/volume1"), 0) << FileText(box, "/volume1/checksum.quor");
    for (const auto &name : kMoved)
        EXPECT_TRUE(box.Exists("/volume1/" + name)) << name;
    EXPECT_EQ(FileText(box, "/volume1/QuorUpgradePackages/PhotoStation-2.3.spk"),
              before.at("packages/PhotoStation-2.3.spk"));
    EXPECT_FALSE(box.Exists(kHandOverRecord));
}

// A SIGTERM to the program as its first move onto target ends.
template <const char *target> void StopAfterTheMoveTo(sandbox::Sandbox &box)
{
    box.SetTrapAfter("mv", 1, "TERM", target);
}

const std::vector<std::string> kAllFour = {"QuorUpgrade.tar.gz hda1.tgz", "QuorUpgradePackages packages",
                                           "QuorUpgradeIndexdb.txz indexdb.txz",
                                           "QuorUpgradeQuorhdpackImg.txz quorhdpack_img.txz"};

struct PutBackCase {
    const char *name;
    std::vector<std::string> options; // generator
    std::vector<std::string> args;    // program
    void (*prepare)(sandbox::Sandbox &box);
    int status;
    std::string logged;               // why the run ended
    std::vector<std::string> putBack; // the names moved out and back, as "VOLUME PATCH"
    std::string patchDir = kPatchDir;
};

class PutBack : public ::testing::TestWithParam<PutBackCase> {};

// The patch directory keeps its only copy of what the hand-over moves out: after the stop or the
// failure it holds what it held before, byte for byte, and a re-run hands everything over.
TEST_P(PutBack, LeavesThePatchDirectoryAsItWasAndTheReRunHandsEverythingOver)
{
    const PutBackCase &c = GetParam();
    sandbox::Sandbox box;
    box.SetVolumeSize(256ull << 20); // room for the patch, whatever build of the program it holds
    std::vector<std::string> options = {"--patch-dir", c.patchDir};
    options.insert(options.end(), c.options.begin(), c.options.end());
    MakeDevice(box, options);
    c.prepare(box);
    const auto before = Contents(box, c.patchDir);
    auto run = RunPatch(box, c.args, c.patchDir);
    EXPECT_EQ(run.exitStatus, c.status) << LogText(run);
    EXPECT_TRUE(run.Logged(c.logged)) << LogText(run);
    EXPECT_FALSE(run.Logged("Congratulations")) << LogText(run);
    EXPECT_EQ(Differences(before, Contents(box, c.patchDir)), "");
    for (const std::string &names : c.putBack) {
        const std::string volume = names.substr(0, names.find(' '));
        const std::string patch = names.substr(names.find(' ') + 1);
        EXPECT_TRUE(run.Logged("Move /volume1/" + volume + " back to " + c.patchDir + "/" + patch)) << LogText(run);
    }
    for (const auto &name : {"QuorUpgrade.tar", "QuorUpgrade.tar.gz", "QuorUpgradePackages", "QuorUpgradeIndexdb.txz",
                             "QuorUpgradeQuorhdpackImg.txz"})
        EXPECT_FALSE(box.Exists(std::string("/volume1/") + name)) << name;
    EXPECT_EQ(ChipChanges(box), "");
    EXPECT_FALSE(box.Exists(kHandOverRecord));

    std::filesystem::remove(box.Host("/volume1/filler"));
    box.ClearTraps();
    auto again = RunPatch(box, c.args, c.patchDir);
    ASSERT_EQ(again.exitStatus, 0) << LogText(again);
    EXPECT_TRUE(again.Logged("Congratulations!! The update has been completed!!"));
    ExpectEverythingHandedOver(box, before);
}

INSTANTIATE_TEST_SUITE_P(
    StopsAndFailures, PutBack,
    ::testing::Values(
        // Sizes of 0 make the archive move rather than decompress.
        PutBackCase{"StopAsTheArchiveMoveEnds",
                    {"--sizes", "0,0,0,0"},
                    {},
                    StopAfterTheMoveTo<kArchiveOnVolume>,
                    23,
                    "ended by signal 15",
                    kAllFour},
        // A patch directory on another file system than the volume: mv copied, and copies back.
        PutBackCase{"StopAsTheArchiveMoveEndsFromAnotherFileSystem",
                    {"--sizes", "0,0,0,0"},
                    {},
                    StopAfterTheMoveTo<kArchiveOnVolume>,
                    23,
                    "ended by signal 15",
                    kAllFour,
                    "/tmp/p"},
        // The flash is left alone: no rollback takes the clean-up along.
        PutBackCase{"StopAsTheArchiveMoveEndsWithoutFlashUpdate",
                    {"--sizes", "0,0,0,0", "--marker", "noflashupdate"},
                    {},
                    StopAfterTheMoveTo<kArchiveOnVolume>,
                    23,
                    "ended by signal 15",
                    kAllFour},
        PutBackCase{"StopAsThePackagesMoveEnds",
                    {},
                    {"-x"},
                    StopAfterTheMoveTo<kPackagesOnVolume>,
                    23,
                    "ended by signal 15",
                    {"QuorUpgradePackages packages", "QuorUpgradeIndexdb.txz indexdb.txz",
                     "QuorUpgradeQuorhdpackImg.txz quorhdpack_img.txz"}},
        PutBackCase{"VolumeFullBeforeTheChecksumLine",
                    {"--sizes", "0,0,0,0"},
                    {},
                    [](sandbox::Sandbox &box) { ReplaceProgram(box, "/usr/bin/mv", kFillingMv); },
                    26,
                    "Failed to write checksum of /volume1/QuorUpgrade.tar.gz under /volume1",
                    {"QuorUpgrade.tar.gz hda1.tgz"}}),
    NameOfCase);

struct KillCase {
    const char *name;
    std::vector<std::string> options; // generator
    std::vector<std::string> args;    // program
    const char *target;               // the move onto it is the last thing the killed run does
    std::vector<std::string> putBack; // the names moved out and back, as "VOLUME PATCH"
};

class KilledHandOver : public ::testing::TestWithParam<KillCase> {};

// A run killed as a move of the hand-over ends has no chance to move anything back: the next run
// from the same patch directory does, as the hand-over's record says, and then hands everything
// over itself.
TEST_P(KilledHandOver, TheNextRunPutsBackWhatTheKilledRunMovedAndHandsItOver)
{
    const KillCase &c = GetParam();
    sandbox::Sandbox box;
    MakeDevice(box, c.options);
    box.SetTrapAfter("mv", 1, "KILL", c.target);
    const auto before = Contents(box, kPatchDir);
    auto killed = RunPatch(box, c.args);
    ASSERT_EQ(killed.exitStatus, 128 + SIGKILL) << LogText(killed);
    ASSERT_TRUE(box.Exists(c.target));

    box.ClearTraps();
    auto again = RunPatch(box, c.args);
    ASSERT_EQ(again.exitStatus, 0) << LogText(again);
    for (const std::string &names : c.putBack) {
        const std::string volume = names.substr(0, names.find(' '));
        const std::string patch = names.substr(names.find(' ') + 1);
        EXPECT_TRUE(again.Logged("Move /volume1/" + volume + " back to " + kPatchDir + "/" + patch)) << LogText(again);
    }
    ExpectEverythingHandedOver(box, before);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledHandOver,
    ::testing::Values(KillCase{"AsTheArchiveMoveEnds", {"--sizes", "0,0,0,0"}, {}, kArchiveOnVolume,
                               {"QuorUpgrade.tar.gz hda1.tgz"}},
                      KillCase{"AsThePackagesMoveEnds", {}, {"-x"}, kPackagesOnVolume,
                               {"QuorUpgradePackages packages"}}),
    NameOfCase);

// Decompression that stops the run (SIGTERM to the program, its parent) and would then go on
// for thirty seconds (a bound far above any wait for the kill) before it leaves "/tmp/xz.finished"
// and writes the archive out.
constexpr const char *kStoppingXz = "#!/bin/sh\n"
                                    "kill -TERM $PPID\n"
                                    "i=0\n"
                                    "while [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                    ": > /tmp/xz.finished\n"
                                    "exec /harness/xz.real \"$@\"\n";

// A stop signal during the decompression ends the decompressor, not only the run after it.
TEST(HandOver, AStopSignalEndsTheDecompressionUnderWay)
{
    sandbox::Sandbox box;
    MakeDevice(box);
    ReplaceProgram(box, "/usr/bin/xz", kStoppingXz);
    auto run = RunPatch(box, {"-x"});
    EXPECT_EQ(run.exitStatus, 23) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), "C:-23:");
    EXPECT_TRUE(run.Logged("ended by signal 15")) << LogText(run);
    const std::string failure = std::string("failed to execute cmd=[/usr/bin/xz -cd ") + kPatchDir +
                                "/hda1.tgz > /volume1/QuorUpgrade.tar], ret = -1";
    EXPECT_TRUE(run.Logged(failure)) << LogText(run);
    EXPECT_FALSE(box.Exists("/tmp/xz.finished"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar"));
    EXPECT_EQ(ChipChanges(box), "");
}

TEST(HandOver, AStalePackageFolderIsReplacedNotNestedInto)
{
    sandbox::Sandbox box;
    MakeDevice(box);
    box.WriteFile("/volume1/QuorUpgradePackages/Old-0.9.spk", "old");
    auto run = RunPatch(box);
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_TRUE(box.Exists("/volume1/QuorUpgradePackages/MediaServer-1.4.spk"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgradePackages/Old-0.9.spk"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgradePackages/packages"));
}

struct ExtractSizeCase {
    const char *name;
    const char *sizes;
    bool clamped; // the archive outgrows its expected size: 100 is reported while it grows
};

class DecompressionProgress : public ::testing::TestWithParam<ExtractSizeCase> {};

// An expected size of 0 gives no value to report; one far below the archive's would give values
// far above 70: every record stays within 0..100.
TEST_P(DecompressionProgress, StaysWithinZeroAndHundred)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--archive-kib", "1024", "--sizes", GetParam().sizes});
    ReplaceProgram(box, "/usr/bin/xz", kSlowXz);
    auto run = RunPatch(box, {"-x"});
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_TRUE(box.Exists("/volume1/QuorUpgrade.tar"));
    const auto c = StageValues(run, 'C');
    for (int value : c)
        EXPECT_TRUE(value >= 0 && value <= 100) << ::testing::PrintToString(c);
    // The value held while the archive grows, seen during the decompressor's pause: 100 when
    // clamped; without an expected size there is none, only the post-action's own 0, 70, 100,
    // of which the watcher is sure to see only the 0 held during the pause (the others follow
    // each other within its sampling interval).
    if (GetParam().clamped) {
        ASSERT_GE(c.size(), 2u) << ::testing::PrintToString(run.watched);
        EXPECT_EQ(c[1], 100) << ::testing::PrintToString(c);
    } else {
        ASSERT_FALSE(c.empty()) << ::testing::PrintToString(run.watched);
        for (int value : c)
            EXPECT_TRUE(value == 0 || value == 70 || value == 100) << ::testing::PrintToString(c);
    }
}

INSTANTIATE_TEST_SUITE_P(ExpectedSizes, DecompressionProgress,
                         ::testing::Values(ExtractSizeCase{"Zero", "0,48,2,1", false},
                                           ExtractSizeCase{"OneKb", "1,48,2,1", true}),
                         NameOfCase);

// ---- the System-Migration copy ----

TEST(Migration, NoCopyAndNoMountOnAPortbox)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--conf", "portbox=yes"});
    auto run = RunPatch(box);
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_FALSE(box.Exists("/tmpRoot/.quor"));
    EXPECT_FALSE(run.Logged("already mounted. dev=")) << LogText(run);
    EXPECT_TRUE(ArchiveHandedOver(box));
}

struct SmallUpdateCase {
    const char *name;
    std::vector<std::string> args;
    bool copied;
};

class SmallUpdate : public ::testing::TestWithParam<SmallUpdateCase> {};

TEST_P(SmallUpdate, HandsNothingOverAndCopiesOnlyWhenAsked)
{
    sandbox::Sandbox box;
    MakeDevice(box);
    // What an earlier copy left goes before the new one is made.
    const std::string stale = std::string(kMigrationDir) + "/stale";
    if (GetParam().copied)
        box.WriteFile(stale, "an earlier patch's file");
    auto run = RunPatch(box, GetParam().args);
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_EQ(box.Exists(kMigrationDir), GetParam().copied);
    if (GetParam().copied) {
        EXPECT_EQ(VerifyChecksums(box, kMigrationDir), 0);
        EXPECT_FALSE(box.Exists(stale));
    }
    for (const auto &name : {"QuorUpgrade.tar", "QuorUpgrade.tar.gz", "checksum.quor", "QuorUpgradePackages"})
        EXPECT_FALSE(box.Exists(std::string("/volume1/") + name)) << name;
    ExpectNoHandOverProgress(run);
}

INSTANTIATE_TEST_SUITE_P(Options, SmallUpdate,
                         ::testing::Values(SmallUpdateCase{"WithoutMigration", {"-r", "/volume1"}, false},
                                           SmallUpdateCase{"WithMigration", {"-r", "/volume1", "-i"}, true}),
                         NameOfCase);

TEST(Migration, AFileWithoutALineFailsTheCopyButNotASingleHeadRun)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--unlisted", "stray=no line for me"});
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_TRUE(run.Logged("failed to get checksum, file(stray), Error[1]")) << LogText(run);
    EXPECT_TRUE(run.Logged("fail to back up image to /tmpRoot/.quor/patch")) << LogText(run);
    EXPECT_FALSE(run.Logged("Failed to backup image")) << LogText(run);
    EXPECT_TRUE(ArchiveHandedOver(box));
}

TEST(Migration, AFileWithoutALineFailsADualHeadRunWith61AndRollsBack)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--unlisted", "stray=no line for me", "--conf", "support_dual_head=yes"});
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, 61) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), "C:-61:");
    EXPECT_TRUE(run.Logged("Failed to backup image")) << LogText(run);
    EXPECT_EQ(ChipChanges(box), "");
    EXPECT_FALSE(ArchiveHandedOver(box));
    EXPECT_TRUE(box.Exists(std::string(kPatchDir) + "/hda1.tgz"));
}

TEST(Migration, ThirtyThreeOwnFilesFailTheListingOnly)
{
    sandbox::Sandbox box;
    // The patch has five own files (the program, VERSION and three images): 28 more make 33.
    std::vector<std::string> options;
    for (int i = 0; i < 28; ++i)
        options.insert(options.end(), {"--extra", "extra" + std::to_string(i) + "=x"});
    MakeDevice(box, options);
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_TRUE(run.Logged("fail to get system patch file names")) << LogText(run);
    EXPECT_FALSE(box.Exists(kMigrationDir));
    EXPECT_TRUE(ArchiveHandedOver(box));
}

// ---- names that a shell would read as commands or options ----

TEST(HandOver, HostileNamesAreHandedOverAndNothingRuns)
{
    sandbox::Sandbox box;
    const std::string patchDir = "/tmp/p $q";
    MakeDevice(box, {"--patch-dir", patchDir, "--extra=x;touch${IFS}pwned=a", "--extra=-n=b"});
    auto run = RunPatch(box, {}, patchDir);
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_EQ(FileText(box, std::string(kMigrationDir) + "/x;touch${IFS}pwned"), "a");
    EXPECT_EQ(FileText(box, std::string(kMigrationDir) + "/-n"), "b");
    EXPECT_EQ(VerifyChecksums(box, kMigrationDir), 0);
    EXPECT_TRUE(ArchiveHandedOver(box));
    EXPECT_TRUE(box.Exists("/volume1/QuorUpgradePackages/Antivirus-1.0.spk"));
    for (const auto &dir : {"/tmp", "/tmp/p $q", "/volume1", "/tmpRoot/.quor/patch"})
        EXPECT_FALSE(box.Exists(std::string(dir) + "/pwned")) << dir;
}

// ---- modes ----

TEST(Modes, AGroupUpdateHasNoPostActionAndNoBackup)
{
    sandbox::Sandbox box;
    MakeDevice(box);
    auto run = RunPatch(box, {"-g"});
    ASSERT_EQ(run.exitStatus, 0) << LogText(run);
    ExpectNoHandOverProgress(run);
    EXPECT_FALSE(box.Exists("/tmpRoot/.quor"));
    EXPECT_FALSE(ArchiveHandedOver(box));
    EXPECT_FALSE(run.Logged("UPDTBackupOldPartition")) << LogText(run);
    EXPECT_FALSE(run.Logged("UPDTRollBack")) << LogText(run);
}

TEST(Modes, NoFlashUpdateWithAFailingPostActionTouchesNoFlash)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--marker", "noflashupdate", "--damaged-archive"});
    auto run = RunPatch(box, {"-x"});
    EXPECT_EQ(run.exitStatus, 26) << LogText(run);
    EXPECT_FALSE(e2e::AnyFlashRequest(box)) << FileText(box, "/sim/journal");
    EXPECT_TRUE(StageValues(run, 'A').empty());
    EXPECT_TRUE(StageValues(run, 'P').empty());
    EXPECT_EQ(ChipChanges(box), "");
}

// ---- the eMMC pass ----

TEST(Emmc, NoBootPartitionEndsWith21BeforeTheFlash)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, 21) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), "P:-21:");
    EXPECT_TRUE(run.Logged("Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]")) << LogText(run);
    EXPECT_FALSE(e2e::AnyFlashChange(box)) << FileText(box, "/sim/journal");
    EXPECT_FALSE(box.Exists("/tmp/bootmnt/zImage"));
}

// The boot partition already mounted where the pass wants it: nothing is mounted again, the
// images go onto it with their lines, and the MTD flash follows.
TEST(Emmc, AnAlreadyMountedBootPartitionTakesTheImages)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
    box.MountTmpfs("/tmp/bootmnt", "/dev/sda4");
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_TRUE(run.Logged("root [/dev/sda4] is already mounted on [/tmp/bootmnt]")) << LogText(run);
    for (const auto &image : kImages)
        EXPECT_EQ(FileText(box, "/tmp/bootmnt/" + image), FileText(box, std::string(kPatchDir) + "/" + image)) << image;
    EXPECT_EQ(VerifyChecksums(box, "/tmp/bootmnt"), 0) << FileText(box, "/tmp/bootmnt/checksum.quor");
    EXPECT_TRUE(e2e::AnyFlashRequest(box));
}

struct EmmcRestoreCase {
    const char *name;
    const char *fault; // a line of "/sim/faults"
    int status;
};

class EmmcRestore : public ::testing::TestWithParam<EmmcRestoreCase> {};

// After a finished eMMC pass the boot partition is unmounted: a later failure of the flash,
// with or without the flash's rollback, mounts it again and puts the old images back.
TEST_P(EmmcRestore, ALaterFlashFailurePutsTheOldBootImagesBack)
{
    sandbox::Sandbox box;
    MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
    const std::string image = box.Root() + "/boot.img";
    const std::vector<std::pair<std::string, std::string>> old = {
        {"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"vendor", "old vendor"}, {"checksum.quor", "old list\n"}};
    ASSERT_EQ(e2e::MakeBootImage(image, box.Root() + "/boot", e2e::BootFiles(old.begin(), old.end()), "4M"), 0);
    if (!box.AddBlockDevice("/dev/sda4", image))
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.WriteFile("/sim/faults", std::string(GetParam().fault) + "\n");
    auto run = RunPatch(box);
    EXPECT_EQ(run.exitStatus, GetParam().status) << LogText(run);
    EXPECT_TRUE(run.Logged("Restoring [zImage]")) << LogText(run);
    for (const auto &[name, text] : old)
        EXPECT_EQ(testutil::RunProgram({"/usr/sbin/debugfs", "-R", "cat /" + name, image}), text) << name;
    EXPECT_EQ(ChipChanges(box), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, EmmcRestore,
                         ::testing::Values(EmmcRestoreCase{"FlashUnlockFails", "MEMUNLOCK /dev/mtd1 * EIO", 20},
                                           EmmcRestoreCase{"FlashWriteFails", "WRITE /dev/mtd2 * EIO", 20}),
                         NameOfCase);
