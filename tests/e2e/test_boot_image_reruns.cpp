// Boot images across runs that follow each other, on both kinds of device (the eMMC boot
// partition "/dev/sda4", dedicated boot partitions "/dev/quorboot2"): a small update, or a run
// killed once the images were installed, then a run that fails or is stopped, as the device
// sees them. The partition ends with the images it had before the failed run, the backup folder
// still holds them, and a clean run after that installs the patch's images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
using e2e::kPatchDir;

constexpr const char *kBackupDir = "/volume1/quorb@ckup";
const std::string kListPath = std::string(kPatchDir) + "/checksum.quor";
constexpr const char *kKeptLine =
    "the run record names the backup [/volume1/quorb@ckup] of an interrupted change of the boot images: it is kept";

using Kind = e2e::BootKind;

// Sends signal ("KILL" for a power cut) to the run right after its next copy into the root
// partition: the System-Migration copy that starts the post-action, once the boot images are
// installed. An empty signal sets no trap.
void SignalAtTheNextSystemCopy(sandbox::Sandbox &box, const std::string &signal)
{
    std::string count = "0";
    box.ReadFile("/harness/cp.count", count);
    box.SetCopyTrap(signal.empty() ? 0 : std::stoi(count) + 1, true, signal.empty() ? "TERM" : signal, "/tmpRoot/");
}

// The hand-over's decompressor (a run with -x): killed, so that the post-action fails with 26,
// or the real one.
void SetDecompressorKilled(sandbox::Sandbox &box, bool killed)
{
    box.WriteFile("/harness/xz", killed ? "#!/bin/sh\nkill -9 $$\n" : "#!/bin/sh\nexec /harness/xz.real \"$@\"\n",
                  0755);
}

void ReplaceDecompressor(sandbox::Sandbox &box)
{
    box.Bind("/usr/bin/xz", "/harness/xz.real");
    SetDecompressorKilled(box, false);
    box.Bind(box.Host("/harness/xz"), "/usr/bin/xz");
}

// The patch's boot images.
BootFiles PatchImages(const sandbox::Sandbox &box)
{
    BootFiles images;
    for (const char *szImage : {"zImage", "rd.bin", "vendor"})
        images[szImage] = FileText(box, std::string(kPatchDir) + "/" + szImage);
    return images;
}

void WritePatchImages(const sandbox::Sandbox &box, const BootFiles &images)
{
    for (const auto &[name, content] : images)
        box.WriteFile(std::string(kPatchDir) + "/" + name, content);
}

// The partition holds expected, and so does the backup folder, owner-only.
void ExpectPartitionAndBackup(const sandbox::Sandbox &box, const std::string &image, const BootFiles &expected)
{
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    for (const auto &[name, text] : expected) {
        const std::string backup = std::string(kBackupDir) + "/" + name;
        EXPECT_EQ(FileText(box, backup), text) << name;
        struct stat st;
        ASSERT_EQ(stat(box.Host(backup).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

// Rewrites the run record of the boot images, wherever the run keeps it, to text.
void RewriteBootRecord(const sandbox::Sandbox &box, const std::string &text)
{
    namespace fs = std::filesystem;
    const std::string recorded = std::string("boot ") + kBackupDir + "\n";
    int rewritten = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(box.Root(), fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error) && it->file_size(error) == recorded.size() &&
            testutil::ReadFile(it->path()) == recorded) {
            testutil::WriteFile(it->path(), text);
            ++rewritten;
        }
    }
    ASSERT_EQ(rewritten, 1) << "no run record of the boot images";
}

// A clean run after the failed one installs the patch's images over those it put back.
void ExpectCleanRerunInstalls(sandbox::Sandbox &box, const std::string &image, const BootFiles &before)
{
    SignalAtTheNextSystemCopy(box, "");
    const auto run = e2e::RunPatch(box, {"-x"});
    EXPECT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    const BootFiles expected = e2e::InstalledBootFiles(box, kPatchDir, false, before);
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
}

struct KindCase {
    std::string name;
    Kind kind;
};

class SmallUpdateThenFailedRun : public ::testing::TestWithParam<KindCase> {};

// A small update installs patch A's images and keeps the partition's old list, which no longer
// describes them. The full run of patch B after it fails in its post-action: what it puts back
// are patch A's images, the device's own before it, not those from before the small update.
TEST_P(SmallUpdateThenFailedRun, PutsBackTheImagesTheSmallUpdateInstalled)
{
    sandbox::Sandbox box;
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string image = e2e::MakeBootDevice(box, GetParam().kind, old);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    ReplaceDecompressor(box);
    const BootFiles patchB = PatchImages(box);
    const std::string listB = FileText(box, kListPath);
    WritePatchImages(box, {{"zImage", "kernel A"}, {"rd.bin", "ramdisk A"}, {"vendor", "vendor A"}});
    // Patch A's list does not name its images: they are written unchecked, as a small update
    // collects no lines.
    for (const char *szImage : {"zImage", "rd.bin", "vendor"})
        e2e::EditListLine(box, szImage, [](std::vector<std::string> &fields) { fields.clear(); });
    const auto small = e2e::RunPatch(box, {"-r", "/volume1"});
    ASSERT_EQ(small.exitStatus, 0) << ::testing::PrintToString(small.syslog);
    const BootFiles afterA = e2e::InstalledBootFiles(box, kPatchDir, true, old);
    ASSERT_TRUE(e2e::ImageFiles(image) == afterA) << Describe(e2e::ImageFiles(image));

    WritePatchImages(box, patchB);
    box.WriteFile(kListPath, listB);
    SetDecompressorKilled(box, true);
    const auto failed = e2e::RunPatch(box, {"-x"});
    const std::string log = ::testing::PrintToString(failed.syslog);
    EXPECT_EQ(failed.exitStatus, 26) << log;
    EXPECT_TRUE(failed.Logged("backing up the boot partition into [/volume1/quorb@ckup]")) << log;
    EXPECT_TRUE(failed.Logged("restoring the boot images from the backup [/volume1/quorb@ckup]")) << log;
    ExpectPartitionAndBackup(box, image, afterA);

    SetDecompressorKilled(box, false);
    ExpectCleanRerunInstalls(box, image, afterA);
}

INSTANTIATE_TEST_SUITE_P(Devices, SmallUpdateThenFailedRun,
                         ::testing::Values(KindCase{"Emmc", Kind::Emmc},
                                           KindCase{"BootPartitions", Kind::BootPartitions}),
                         NameOfCase);

struct KillCase {
    std::string name;
    Kind kind;
    std::string cut;  // "/sim/faults" that cuts the power; "" for a SIGKILL in the post-action
    bool reboot;      // the device restarts before the next run
};

class KilledThenStoppedRun : public ::testing::TestWithParam<KillCase> {};

// A run killed after it installed the boot images leaves them new and its backup of the old ones.
// The run after it keeps that backup, never replacing it by the new images it finds, and a
// signal in that run puts the old images back.
TEST_P(KilledThenStoppedRun, PutsBackTheImagesFromBeforeTheKilledRun)
{
    const KillCase &c = GetParam();
    sandbox::Sandbox box;
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string image = e2e::MakeBootDevice(box, c.kind, old);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    ReplaceDecompressor(box);
    if (c.cut.empty())
        SignalAtTheNextSystemCopy(box, "KILL");
    else
        box.WriteFile("/sim/faults", c.cut + "\n");
    const auto killed = e2e::RunPatch(box, {"-x"});
    ASSERT_EQ(killed.exitStatus, 137) << ::testing::PrintToString(killed.syslog);
    const BootFiles installed = e2e::InstalledBootFiles(box, kPatchDir, false, old);
    ASSERT_TRUE(e2e::ImageFiles(image) == installed) << Describe(e2e::ImageFiles(image));
    if (c.reboot)
        box.RebootDevice();
    box.WriteFile("/sim/faults", "");

    SignalAtTheNextSystemCopy(box, "TERM");
    const auto stopped = e2e::RunPatch(box, {"-x"});
    const std::string log = ::testing::PrintToString(stopped.syslog);
    EXPECT_EQ(stopped.exitStatus, 23) << log;
    EXPECT_TRUE(stopped.Logged(kKeptLine)) << log;
    EXPECT_TRUE(stopped.Logged("ended by signal 15")) << log;
    ExpectPartitionAndBackup(box, image, old);

    ExpectCleanRerunInstalls(box, image, old);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledThenStoppedRun,
    ::testing::Values(KillCase{"EmmcPowerCutDuringTheFlashWrite", Kind::Emmc, "WRITE /dev/mtd1 1 CUT", true},
                      KillCase{"EmmcKilledInThePostAction", Kind::Emmc, "", false},
                      KillCase{"BootPartitionsKilledInThePostAction", Kind::BootPartitions, "", false}),
    NameOfCase);

// What else than the program's own the recorded folder is made: another user's folder (whatever
// it holds), or one whose "zImage" is another user's file or has a second name elsewhere on the
// volume, for anyone who can write there to change.
enum class Taken { None, Folder, File, LinkedFile };

struct RecordCase {
    std::string name;
    Kind kind;
    std::string named;   // what the record is made to name; "" leaves it
    std::string lost;    // a file taken out of the backup folder; "" for none
    bool stopped = false; // SIGTERM in the post-action, rather than a failing decompressor
    Taken taken = Taken::None;
};

constexpr uid_t kOtherUser = 65534;

void Take(const sandbox::Sandbox &box, Taken taken)
{
    const std::string folder = box.Host(kBackupDir);
    const std::string zImage = folder + "/zImage";
    switch (taken) {
    case Taken::None:
        break;
    case Taken::Folder:
        ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        break;
    case Taken::File:
        ASSERT_EQ(chown(zImage.c_str(), kOtherUser, kOtherUser), 0);
        break;
    case Taken::LinkedFile:
        ASSERT_EQ(link(zImage.c_str(), box.Host("/volume1/elsewhere").c_str()), 0);
        break;
    }
}

class BootRecordNotBelieved : public ::testing::TestWithParam<RecordCase> {};

// The record of the boot images is believed only when it names the volume's "quorb@ckup" holding a
// whole copy of the program's own. A run killed once it installed the images leaves a record; it
// is then made to name "/etc" or the patch directory, or its folder loses a file or is taken as
// Taken says. A failing or stopped run after it never restores from what the record names: it
// backs the partition up as it finds it, puts that back and says what to do; a clean run after it
// installs the patch's images.
TEST_P(BootRecordNotBelieved, PutsBackThePartitionAsTheRunFoundIt)
{
    const RecordCase &c = GetParam();
    sandbox::Sandbox box;
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string image = e2e::MakeBootDevice(box, c.kind, old);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    ReplaceDecompressor(box);
    SignalAtTheNextSystemCopy(box, "KILL");
    ASSERT_EQ(e2e::RunPatch(box, {"-x"}).exitStatus, 137);
    const BootFiles found = e2e::ImageFiles(image);
    if (!c.named.empty())
        RewriteBootRecord(box, "boot " + c.named + "\n");
    if (!c.lost.empty())
        std::filesystem::remove(box.Host(std::string(kBackupDir) + "/" + c.lost));
    Take(box, c.taken);

    SignalAtTheNextSystemCopy(box, c.stopped ? "TERM" : "");
    SetDecompressorKilled(box, !c.stopped);
    const auto failed = e2e::RunPatch(box, {"-x"});
    const std::string log = ::testing::PrintToString(failed.syslog);
    EXPECT_EQ(failed.exitStatus, c.stopped ? 23 : 26) << log;
    // The folder the record names is there, but not as a whole backup of the program's own: never
    // said to be gone.
    EXPECT_TRUE(failed.Logged("that the run record names is not the program's own whole backup [")) << log;
    EXPECT_FALSE(failed.Logged("that the run record names is gone")) << log;
    EXPECT_FALSE(failed.Logged(kKeptLine)) << log;
    ExpectPartitionAndBackup(box, image, found);
    // Never the advice to reboot over images an interrupted change may have torn.
    const std::string message = FileText(box, "/tmp/update.message");
    EXPECT_NE(message.find(e2e::kRunAgainAdvice),
              std::string::npos)
        << message;

    SetDecompressorKilled(box, false);
    ExpectCleanRerunInstalls(box, image, found);
}

INSTANTIATE_TEST_SUITE_P(
    Records, BootRecordNotBelieved,
    ::testing::Values(RecordCase{"EmmcEtc", Kind::Emmc, "/etc", ""},
                      RecordCase{"EmmcPatchDirectory", Kind::Emmc, kPatchDir, ""},
                      RecordCase{"EmmcBackupThatLostAFile", Kind::Emmc, "", "rd.gz"},
                      RecordCase{"BootPartitionsEtc", Kind::BootPartitions, "/etc", ""},
                      RecordCase{"BootPartitionsPatchDirectory", Kind::BootPartitions, kPatchDir, ""},
                      RecordCase{"BootPartitionsBackupThatLostAFile", Kind::BootPartitions, "", "rd.gz"},
                      RecordCase{"EmmcEtcStopped", Kind::Emmc, "/etc", "", true},
                      RecordCase{"BootPartitionsBackupThatLostAFileStopped", Kind::BootPartitions, "", "rd.gz", true},
                      RecordCase{"EmmcFolderOfAnotherUser", Kind::Emmc, "", "", false, Taken::Folder},
                      RecordCase{"EmmcImageOfAnotherUser", Kind::Emmc, "", "", false, Taken::File},
                      RecordCase{"BootPartitionsImageOfAnotherUser", Kind::BootPartitions, "", "", false, Taken::File},
                      RecordCase{"EmmcImageWithASecondName", Kind::Emmc, "", "", false, Taken::LinkedFile},
                      RecordCase{"BootPartitionsImageWithASecondNameStopped", Kind::BootPartitions, "", "", true,
                                 Taken::LinkedFile}),
    NameOfCase);

} // namespace
