// Files that others can plant where the run looks, made inside the sandbox before the run: the
// status files in "/tmp", the boot partition's mount point and the patch's own members. Each run
// ends on its own with the code it has without the plant (or, for a member, the code of an image
// that cannot be read), the status files hold only what the program wrote, nothing outside them
// changes, nothing stays mounted, and the flash is unchanged where the run refuses before it.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/version_files.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"
#include "common/case_name.h"

namespace {

using e2e::ChipChanges;
using e2e::FileText;
using e2e::kPatchDir;
using e2e::MountsLeft;
using e2e::ProgressRecord;

// Generous: a run that waits on a FIFO never ends, one that does not takes seconds.
constexpr int kTimeoutSeconds = 90;
constexpr const char *kMessagePath = "/tmp/update.message";
constexpr const char *kProgressPath = "/tmp/update.progress";

std::string LogText(const sandbox::RunResult &run) { return ::testing::PrintToString(run.syslog); }

// A file as a test compares it before and after a run: its kind, mode and content.
std::string Snapshot(const sandbox::Sandbox &box, const std::string &path)
{
    struct stat st;
    if (lstat(box.Host(path).c_str(), &st) != 0)
        return "absent";
    return std::to_string(st.st_mode) + " " + FileText(box, path);
}

// The name holds a regular file of the program's own, with no other link, that no one else may
// write.
void ExpectOwnFile(const sandbox::Sandbox &box, const std::string &path)
{
    struct stat st;
    ASSERT_EQ(lstat(box.Host(path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    EXPECT_EQ(st.st_mode & 022, 0u) << path;
}

// ---- the status files ----

// How a run ends without anything planted.
enum class Ending { NoSpace, TooOld, ReleaseRefused, Success };

struct EndingFacts {
    std::vector<std::string> generatorOptions;
    int status;
    std::string record;  // the last progress record
    std::string message; // the message file the run leaves, "" when it writes none
    bool flashUnchanged; // the run ends before the flash step
};

EndingFacts Facts(Ending ending)
{
    switch (ending) {
    case Ending::NoSpace: // a patch that does not fit the system partition
        return {{"--sizes", "99999999,0,0,0"},
                16,
                "A:-16:",
                "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and "
                "restore to factory default.\"\n",
                true};
    case Ending::TooOld:
        return {{}, 20, "A:-20:", "extramsg=\"Please upgrade to KRO 2.1 first.\"\n", true};
    case Ending::ReleaseRefused: // after the flash was written
        return {{}, 23, "R:-23:", "extramsg=\"Please reboot the system and upgrade immediately.\"\n", false};
    case Ending::Success:
        return {{}, 0, "R:0:", "", false};
    }
    return {};
}

void PrepareEnding(sandbox::Sandbox &box, Ending ending)
{
    if (ending == Ending::TooOld)
        box.WriteFile("/etc.defaults/VERSION", versionfiles::SystemVersionText(versionfiles::With([](auto &k) {
                          k.major = "2";
                          k.minor = "0";
                          k.build = "5000";
                      })));
    if (ending == Ending::ReleaseRefused)
        box.WriteFile("/sim/faults", "SYSCALL405 0 1 EBUSY\n");
}

// Plants something at a status file's name; returns the paths whose files it leads to or shares,
// which the run must leave as they are.
using Plant = std::vector<std::string> (*)(sandbox::Sandbox &box);

std::vector<std::string> FifoAtMessage(sandbox::Sandbox &box)
{
    EXPECT_EQ(mkfifo(box.Host(kMessagePath).c_str(), 0666), 0);
    return {};
}

// A file inside a directory only its owner may enter, with a mode of its own.
std::vector<std::string> LinkAtMessageToAPrivateFile(sandbox::Sandbox &box)
{
    box.WriteFile("/tmp/private/notes", "secret=hunter2\nextramsg=\"not from the program\"\n", 0604);
    EXPECT_EQ(chmod(box.Host("/tmp/private").c_str(), 0700), 0);
    EXPECT_EQ(symlink("/tmp/private/notes", box.Host(kMessagePath).c_str()), 0);
    return {"/tmp/private/notes"};
}

std::vector<std::string> HardLinkAtProgress(sandbox::Sandbox &box)
{
    box.WriteFile("/tmp/other/victim", "a file the progress file must not reach into\n");
    EXPECT_EQ(link(box.Host("/tmp/other/victim").c_str(), box.Host(kProgressPath).c_str()), 0);
    return {"/tmp/other/victim"};
}

std::vector<std::string> LinkAtProgress(sandbox::Sandbox &box)
{
    box.WriteFile("/tmp/other/victim", "a file the progress file must not reach into\n");
    EXPECT_EQ(symlink("/tmp/other/victim", box.Host(kProgressPath).c_str()), 0);
    return {"/tmp/other/victim"};
}

// Root's own progress file as an earlier build left it, writable by everyone.
std::vector<std::string> WritableProgress(sandbox::Sandbox &box)
{
    box.WriteFile(kProgressPath, "P:100:    ");
    EXPECT_EQ(chmod(box.Host(kProgressPath).c_str(), 0666), 0);
    return {};
}

// Root's own message file as an earlier build left it, writable by everyone: anyone may have
// written its sentence.
std::vector<std::string> WritableMessage(sandbox::Sandbox &box)
{
    box.WriteFile(kMessagePath, "extramsg=\"a forged sentence\"\n");
    EXPECT_EQ(chmod(box.Host(kMessagePath).c_str(), 0666), 0);
    return {};
}

// Root's message file with a second link, kept by whoever made it.
std::vector<std::string> HardLinkAtMessage(sandbox::Sandbox &box)
{
    box.WriteFile("/tmp/other/forged", "extramsg=\"a forged sentence\"\n");
    EXPECT_EQ(link(box.Host("/tmp/other/forged").c_str(), box.Host(kMessagePath).c_str()), 0);
    return {"/tmp/other/forged"};
}

struct StatusCase {
    const char *name;
    Plant plant;
    Ending ending;
    // What the run logs of the planted name: the message file's is taken away as the run starts,
    // the progress file's replaced when the first record is written.
    const char *logged;
};

constexpr const char *kFifoMessageRemoved = "[/tmp/update.message] was a FIFO, not the program's own message: removed";

class PlantedStatusFile : public ::testing::TestWithParam<StatusCase> {};

TEST_P(PlantedStatusFile, TheRunEndsWithItsOwnCodeAndWritesOnlyItsOwnFiles)
{
    const StatusCase &c = GetParam();
    const EndingFacts facts = Facts(c.ending);
    sandbox::Sandbox box;
    e2e::MakeDevice(box, facts.generatorOptions);
    PrepareEnding(box, c.ending);
    const std::vector<std::string> victims = c.plant(box);
    std::vector<std::string> before;
    for (const std::string &victim : victims)
        before.push_back(Snapshot(box, victim));

    const auto run = e2e::RunPatchSeeingMounts(box, {}, kTimeoutSeconds);
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, facts.status) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), facts.record);
    ExpectOwnFile(box, kProgressPath);
    // The message is the program's own file, empty after a run that writes no message: no
    // sentence but the program's stands there.
    EXPECT_EQ(FileText(box, kMessagePath), facts.message);
    ExpectOwnFile(box, kMessagePath);
    if (!facts.message.empty()) {
        struct stat st;
        ASSERT_EQ(lstat(box.Host(kMessagePath).c_str(), &st), 0);
        EXPECT_NE(st.st_mode & 07777, 0604u) << "the mode of what the link led to";
    }
    EXPECT_TRUE(run.Logged(c.logged)) << LogText(run);
    for (size_t i = 0; i < victims.size(); ++i)
        EXPECT_EQ(Snapshot(box, victims[i]), before[i]) << victims[i];
    EXPECT_EQ(MountsLeft(run), std::vector<std::string>{});
    if (facts.flashUnchanged) {
        EXPECT_EQ(ChipChanges(box), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedStatusFile,
    ::testing::Values(StatusCase{"FifoAtMessageNoSpace", FifoAtMessage, Ending::NoSpace, kFifoMessageRemoved},
                      StatusCase{"FifoAtMessageTooOld", FifoAtMessage, Ending::TooOld, kFifoMessageRemoved},
                      StatusCase{"FifoAtMessageReleaseRefused", FifoAtMessage, Ending::ReleaseRefused,
                                 kFifoMessageRemoved},
                      StatusCase{"LinkAtMessageToAPrivateFile", LinkAtMessageToAPrivateFile, Ending::TooOld,
                                 "[/tmp/update.message] was a symbolic link, not the program's own message: removed"},
                      StatusCase{"HardLinkAtProgress", HardLinkAtProgress, Ending::Success,
                                 "[/tmp/update.progress] was a file with another link, not the program's own file: "
                                 "replaced"},
                      StatusCase{"WritableProgress", WritableProgress, Ending::Success,
                                 "[/tmp/update.progress] was a file others may write, not the program's own file: "
                                 "replaced"},
                      StatusCase{"WritableMessageBeforeASuccess", WritableMessage, Ending::Success,
                                 "[/tmp/update.message] was a file others may write, not the program's own message: "
                                 "removed"},
                      StatusCase{"HardLinkAtMessageBeforeASuccess", HardLinkAtMessage, Ending::Success,
                                 "[/tmp/update.message] was a file with another link, not the program's own message: "
                                 "removed"},
                      StatusCase{"LinkAtProgress", LinkAtProgress, Ending::TooOld,
                                 "[/tmp/update.progress] was a symbolic link, not the program's own file: replaced"}),
    NameOfCase);

// ---- the boot partition's mount point ----

// A link at "/tmp/bootmnt" to another directory: the run replaces it by a directory of its own,
// installs the images on the boot partition as it would without the link, and leaves nothing
// mounted, neither there nor where the link led.
TEST(PlantedMountPoint, ALinkAtTheBootMountPointIsReplacedNotMountedThrough)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
    const std::string image = e2e::AttachBootImage(box, "/dev/sda4", e2e::kOldBootFiles, "2M");
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.WriteFile("/tmp/elsewhere/kept", "a directory the partition must not cover\n");
    ASSERT_EQ(symlink("/tmp/elsewhere", box.Host("/tmp/bootmnt").c_str()), 0);

    const auto run = e2e::RunPatchSeeingMounts(box, {}, kTimeoutSeconds);
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, 0) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), "R:0:");
    EXPECT_TRUE(run.Logged("mount point [/tmp/bootmnt] was a symbolic link: removed")) << LogText(run);
    const e2e::BootFiles expected = e2e::InstalledBootFiles(box, kPatchDir, false);
    const e2e::BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << e2e::Describe(files) << "instead of " << e2e::Describe(expected);
    EXPECT_EQ(testutil::Names(box.Host("/tmp/elsewhere")), std::vector<std::string>{"kept"});
    struct stat st;
    ASSERT_EQ(lstat(box.Host("/tmp/bootmnt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(MountsLeft(run), std::vector<std::string>{});
}

// ---- the patch's members ----

struct MemberCase {
    const char *name;
    const char *member; // in the patch directory
    const char *linkTo; // a symbolic link to this, or null for a FIFO
    int status;
    std::string record;
    std::string logged;
};

class PlantedMember : public ::testing::TestWithParam<MemberCase> {};

// A member that is no regular file of the patch is refused as an image that cannot be read,
// before the first change of the flash, with the code of the step that would have read it.
// Nothing is read from it without end.
TEST_P(PlantedMember, IsRefusedLikeAnUnreadableOneAndTheFlashStaysAsItWas)
{
    const MemberCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box);
    const std::string member = box.Host(std::string(kPatchDir) + "/" + c.member);
    std::filesystem::remove(member);
    if (c.linkTo != nullptr)
        ASSERT_EQ(symlink(c.linkTo, member.c_str()), 0);
    else
        ASSERT_EQ(mkfifo(member.c_str(), 0644), 0);

    const auto run = e2e::RunPatchSeeingMounts(box, {}, kTimeoutSeconds);
    ASSERT_FALSE(run.timedOut) << LogText(run);
    EXPECT_EQ(run.exitStatus, c.status) << LogText(run);
    EXPECT_EQ(ProgressRecord(box), c.record);
    EXPECT_TRUE(run.Logged(c.logged)) << LogText(run);
    EXPECT_EQ(ChipChanges(box), "");
    std::string journal;
    box.ReadFile("/sim/journal", journal);
    EXPECT_EQ(e2e::FlashChangeRequests(journal), std::vector<std::string>{});
    EXPECT_FALSE(box.Exists("/tmp/imgbuff.tmp"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar"));
    EXPECT_FALSE(box.Exists("/volume1/QuorUpgrade.tar.gz"));
    EXPECT_EQ(MountsLeft(run), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Members, PlantedMember,
    ::testing::Values(
        MemberCase{"BootloaderFifo", "RedBoot.msys", nullptr, 20, "P:-20:",
                   "image [/volume1/upd@te/RedBoot.msys] of [RedBoot] cannot be read, or is no regular file"},
        MemberCase{"BootloaderLinkToAnEndlessDevice", "RedBoot.msys", "/dev/zero", 20, "P:-20:",
                   "image [/volume1/upd@te/RedBoot.msys] of [RedBoot] cannot be read, or is no regular file"},
        MemberCase{"KernelFifo", "zImage", nullptr, 20, "P:-20:",
                   "image [/volume1/upd@te/zImage] of [zImage] cannot be read, or is no regular file"},
        MemberCase{"SystemArchiveFifo", "hda1.tgz", nullptr, 26, "A:-26:",
                   "/volume1/upd@te/hda1.tgz cannot be read, or is no regular file of the patch"},
        MemberCase{"SystemArchiveLinkToAnEndlessDevice", "hda1.tgz", "/dev/zero", 26, "A:-26:",
                   "/volume1/upd@te/hda1.tgz cannot be read, or is no regular file of the patch"}),
    NameOfCase);

} // namespace
