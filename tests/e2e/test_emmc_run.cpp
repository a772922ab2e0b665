// Update runs on a device that boots from its eMMC: the boot images on "/dev/sda4" (an ext2
// image behind a loop device) backed up, installed with their checksum lines, verified and
// restored, as the caller and the device see them: exit status, progress, log lines, the
// partition's files, the backup folder and the flash requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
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
    std::string bootSize = "2M"; // of the boot partition
    std::vector<std::string> launcher = {}; // starts the program (a tracer with its options)
};

class EmmcRun : public ::testing::TestWithParam<EmmcCase> {};

TEST_P(EmmcRun, BootImagesAreReplacedOrLeftAsTheyWere)
{
    const EmmcCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes", "--chip"});
    const std::string image = e2e::AttachBootImage(box, kEmmcDevice, kOldBootFiles, c.bootSize);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    if (c.fault != nullptr)
        c.fault(box);
    box.SetCksumLie("/tmp/bootmnt/zImage", c.lies);
    // LeakSanitizer cannot inspect a traced process: a sanitizer build skips only that check here.
    if (!c.launcher.empty())
        box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
    const auto run = e2e::RunPatch(box, c.args, kPatchDir, c.launcher);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, c.status) << log << run.err;
    const std::string record = e2e::ProgressRecord(box);
    EXPECT_EQ(record, c.status == 0 ? "R:0:" : "P:-" + std::to_string(c.status) + ":") << log;
    const BootFiles expected = c.partition == Partition::Old ? kOldBootFiles
                                                             : e2e::InstalledBootFiles(box, kPatchDir, c.partition == Partition::NewOldList);
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    // An image put back is readable by all, as the installation leaves it, not owner-only as its
    // backup is.
    for (const auto &[name, mode] : e2e::ImageFileModes(image)) {
        if (run.Logged("Copying file [" + std::string(kBackupDir) + "/" + name + "] as [/tmp/bootmnt/" + name + "]")) {
            EXPECT_EQ(mode, "100644") << name;
        }
    }
    // The MTD flash is read and checked before the eMMC pass, and changed only after it finished.
    EXPECT_EQ(e2e::AnyFlashChange(box), c.status == 0) << FileText(box, "/sim/journal");
    for (const std::string &line : c.logged)
        EXPECT_TRUE(run.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(run.Logged(line)) << line << " in " << log;
}

void RemoveRamdisk(sandbox::Sandbox &box) { std::filesystem::remove(box.Host(std::string(kPatchDir) + "/rd.bin")); }
// A vendor image that fits its flash partition but not the room the kernel and the ramdisk leave
// on a boot partition of 800 KiB. The patch's list does not name it, so it is not refused
// before the boot partition is reached.
void HugeVendor(sandbox::Sandbox &box)
{
    box.WriteFile(std::string(kPatchDir) + "/vendor", std::string(127 * 1024, 'v'));
    e2e::EditListLine(box, "vendor", [](std::vector<std::string> &fields) { fields.clear(); });
}

// The FIS directory cannot be read: refused before the boot images are touched.
void FlashTableFails(sandbox::Sandbox &box) { box.WriteFile("/sim/faults", "MEMGETINFO /dev/mtd5 1 EIO\n"); }

// The backup of the optional vendor image cannot be written: a mount holds its place.
void VendorBackupBlocked(sandbox::Sandbox &box)
{
    box.WriteFile("/harness/vendor.blocked", "");
    box.Bind(box.Host("/harness/vendor.blocked"), std::string(kBackupDir) + "/vendor");
}

// The boot partition will not unmount: a "cp" stand-in that copies onto it leaves a process
// behind whose working directory is the partition, for as long as the program that started the
// copy runs (in the program's own mount namespace, where nothing else can reach the partition).
void PartitionKeptBusy(sandbox::Sandbox &box)
{
    box.WriteFile("/harness/cp-dweller",
                  "#!/bin/bash\n"
                  "for target; do :; done\n"
                  "program=$PPID\n"
                  "case \"$target\" in\n"
                  "/tmp/bootmnt/*)\n"
                  "    (cd /tmp/bootmnt && while kill -0 \"$program\" 2>/dev/null; do sleep 0.2; done) \\\n"
                  "        </dev/null >/dev/null 2>&1 &\n"
                  "    ;;\n"
                  "esac\n"
                  "exec /harness/cp.real \"$@\"\n",
                  0755);
    box.Bind(box.Host("/harness/cp-dweller"), "/usr/bin/cp");
    box.Bind("/usr/bin/cp", "/harness/cp.real");
}

// Every read of path by the program and its children comes back empty, as from a file system
// that lost the bytes: a copy of it is short although every call of the copy succeeded.
std::vector<std::string> ReadsComeBackEmpty(const std::string &path)
{
    return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=pread64",
            "-e", "inject=pread64:retval=0"};
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EmmcRun,
    ::testing::Values(
        EmmcCase{"Success", {}, 0, nullptr, 0, Partition::New, {"The Emmc exist."}, {"failed to verify"}},
        EmmcCase{"VerifyFails", {}, 1, nullptr, 21, Partition::Old, {"failed to verify images", "Restoring [zImage]"}},
        EmmcCase{"InstallFailsAtVendor", {}, 0, HugeVendor, 16, Partition::Old,
                 {"failed to install images", "Restoring [vendor]"}, {}, "800K"},
        EmmcCase{"PatchWithoutRamdisk", {}, 0, RemoveRamdisk, 19, Partition::Old,
                 {"Lake of rd.bin for upgrade"}, {"is being copied"}},
        // The new images are in place and verified, but a partition left mounted could be changed
        // under the device: the old images go back, and the flash is not written.
        EmmcCase{"PartitionWillNotUnmount", {}, 0, PartitionKeptBusy, 16, Partition::Old,
                 {"the boot partition stays mounted on [/tmp/bootmnt]: the images are put back",
                  "Restoring [zImage]"}},
        EmmcCase{"OptionalBackupFails", {}, 0, VendorBackupBlocked, 15, Partition::Old,
                 {"failed to backup images"}, {"is being copied"}},
        // The backup of the kernel is read back: a short copy is no backup, and nothing is
        // installed without one.
        EmmcCase{"BackupCopyComesOutShort", {}, 0, nullptr, 15, Partition::Old,
                 {"fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/quorb@ckup/zImage"}, {"is being copied"},
                 "2M", ReadsComeBackEmpty("/tmp/bootmnt/zImage")},
        EmmcCase{"FlashTableFails", {}, 0, FlashTableFails, 19, Partition::Old, {"refused before any change"},
                 {"is being copied", "Restoring ["}},
        EmmcCase{"GroupUpdateVerifyFails", {"-g"}, 1, nullptr, 21, Partition::New,
                 {"failed to verify images"}, {"Restoring ["}},
        EmmcCase{"SmallUpdateSkipsTheVerification", {"-r", "/volume1"}, 1, nullptr, 0, Partition::NewOldList,
                 {}, {"failed to verify images"}}),
    NameOfCase);

// A partition kept busy for a moment (a child that has not yet let go of it) is unmounted on a
// later try: each unmount is tried three times with a pause between the tries. Read from the
// program's own system calls: its refused unmounts and its sleeps, in order.
TEST(EmmcUnmount, ABusyPartitionIsTriedThreeTimesWithAPause)
{
    sandbox::Sandbox box;
    if (e2e::MakeBootDevice(box, e2e::BootKind::Emmc, kOldBootFiles).empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    PartitionKeptBusy(box);
    box.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
    const auto run = e2e::RunPatch(box, {}, kPatchDir,
                                   {"/usr/bin/strace", "-f", "-qq", "-e", "trace=umount2,nanosleep,clock_nanosleep",
                                    "-o", "/tmp/strace.out"});
    EXPECT_EQ(run.exitStatus, 16) << ::testing::PrintToString(run.syslog);
    const std::string trace = FileText(box, "/tmp/strace.out");
    // The program is the process that unmounts; "U" a refused unmount of it, "S" a pause of it (a
    // sleep of a millisecond or more; a status file's lock is waited for in shorter ones). Under
    // load strace splits a call that another process interrupts into its start and its
    // "resumed" end: an unmount is refused on the line that gives its result.
    const std::regex shortSleep("tv_sec=0, tv_nsec=[0-9]{1,6}\\}");
    std::string program, steps, unmounting;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        const bool started = line.find("umount2(\"/tmp/bootmnt\"") != std::string::npos;
        if (started && line.find("<unfinished") != std::string::npos)
            unmounting = pid;
        const bool ended = started || (pid == unmounting && line.find("<... umount2 resumed>") != std::string::npos);
        if (ended && line.find("EBUSY") != std::string::npos) {
            program = pid;
            steps += "U";
        } else if (pid == program && line.find("sleep(") != std::string::npos && !std::regex_search(line, shortSleep)) {
            steps += "S";
        }
    }
    EXPECT_TRUE(std::regex_match(steps, std::regex("(USUSU)+"))) << steps << "\n" << trace;
}

// A finished run keeps the images it replaced in the volume's backup folder.
TEST(EmmcBackup, TheOldImagesStayInTheBackupFolder)
{
    sandbox::Sandbox box;
    if (e2e::MakeBootDevice(box, e2e::BootKind::Emmc, kOldBootFiles).empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const auto run = e2e::RunPatch(box);
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    for (const auto &[name, text] : kOldBootFiles)
        EXPECT_EQ(FileText(box, std::string(kBackupDir) + "/" + name), text) << name;
    EXPECT_FALSE(box.Exists(std::string(kBackupDir) + "/rd.bin"));
}

// The backup is the owner's alone whatever mask the caller runs with, a folder an earlier run
// left open included.
TEST(EmmcBackup, TheFolderAndItsFilesAreOwnerOnlyUnderAnEmptyMask)
{
    sandbox::Sandbox box;
    if (e2e::MakeBootDevice(box, e2e::BootKind::Emmc, kOldBootFiles).empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.WriteFile(std::string(kBackupDir) + "/zImage", "an earlier backup\n", 0666);
    std::filesystem::permissions(box.Host(kBackupDir), std::filesystem::perms::all);
    const auto run = e2e::RunSeeingMounts(box, {std::string(kPatchDir) + "/updater"}, 120, "umask 000");
    ASSERT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    const auto mode = [&](const std::string &path) {
        struct stat st;
        return stat(box.Host(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(mode(kBackupDir), 0700u);
    for (const auto &[name, text] : kOldBootFiles)
        EXPECT_EQ(mode(std::string(kBackupDir) + "/" + name), 0600u) << name;
}

// ---- a run cut while it copies the images, and the run after the reboot ----

struct CutCase {
    std::string name;
    std::string fault; // "/sim/faults" of the run after the reboot; "" for none
    int status;
    bool newImages; // the partition after that run: the patch's images, else the old ones
};

class EmmcCutDuringImageCopy : public ::testing::TestWithParam<CutCase> {};

// The run after the cut reads in the run record that the change of the boot images was
// interrupted: it keeps the backup the cut run made of the whole partition, and a failure puts
// those images back.
TEST_P(EmmcCutDuringImageCopy, TheBackupKeepsTheImagesTheDeviceHadBefore)
{
    const CutCase &c = GetParam();
    sandbox::Sandbox box;
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string image = e2e::MakeBootDevice(box, e2e::BootKind::Emmc, old);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    // The power goes right after the patch's kernel is on the partition.
    box.SetCopyTrap(1, true, "KILL");
    const auto cut = e2e::RunPatch(box);
    ASSERT_EQ(cut.exitStatus, 137) << ::testing::PrintToString(cut.syslog);
    ASSERT_NE(e2e::ImageFiles(image)["zImage"], old.at("zImage"));
    box.RebootDevice();
    if (!c.fault.empty())
        box.WriteFile("/sim/faults", c.fault + "\n");
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, c.status) << log;
    EXPECT_TRUE(run.Logged("the run record names the backup [/volume1/quorb@ckup] of an interrupted change of the "
                           "boot images: it is kept"))
        << log;
    const BootFiles expected = c.newImages ? e2e::InstalledBootFiles(box, kPatchDir, false, old) : old;
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == expected) << Describe(files) << "instead of " << Describe(expected);
    for (const auto &[name, text] : old)
        EXPECT_EQ(FileText(box, std::string(kBackupDir) + "/" + name), text) << name;
}

INSTANTIATE_TEST_SUITE_P(Reruns, EmmcCutDuringImageCopy,
                         ::testing::Values(CutCase{"FailingAtTheFlash", "WRITE /dev/mtd1 * EIO", 20, false},
                                           CutCase{"Clean", "", 0, true}),
                         NameOfCase);

// ---- a termination signal while the images are copied ----

struct SignalCase {
    std::string name;
    int nth;    // the copy onto the partition at which the signal comes
    bool after; // after that copy, else before it
};

class EmmcSignalDuringImageCopy : public ::testing::TestWithParam<SignalCase> {};

// The pass runs to its end with the signal held, then the run puts the old images back and ends
// as a failed run: its code, its record and log line, nothing left mounted, the flash untouched.
TEST_P(EmmcSignalDuringImageCopy, TheRunEndsWithTheOldImagesAndNothingMounted)
{
    const SignalCase &c = GetParam();
    sandbox::Sandbox box;
    const BootFiles old = e2e::WholeOldBootFiles();
    const std::string image = e2e::MakeBootDevice(box, e2e::BootKind::Emmc, old);
    if (image.empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.SetCopyTrap(c.nth, c.after, "TERM");
    const auto run = e2e::RunPatchSeeingMounts(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 23) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), "P:-23:");
    EXPECT_EQ(e2e::MountsLeft(run), std::vector<std::string>{});
    EXPECT_TRUE(run.Logged("ended by signal 15")) << log;
    const std::string updateLog = FileText(box, "/var/log/quorupdate.log");
    EXPECT_NE(updateLog.rfind("Failed to accomplish the update! (errno = 23)\n"), std::string::npos) << updateLog;
    EXPECT_EQ(updateLog.substr(updateLog.rfind('\t') + 1), "Failed to accomplish the update! (errno = 23)\n");
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == old) << Describe(files) << "instead of " << Describe(old);
    EXPECT_EQ(e2e::ChipChanges(box), "");
}

// Copies onto the partition: the kernel, the ramdisk and the vendor image (the list is written
// by the program itself).
INSTANTIATE_TEST_SUITE_P(Points, EmmcSignalDuringImageCopy,
                         ::testing::Values(SignalCase{"AtTheStart", 1, false}, SignalCase{"InTheMiddle", 1, true},
                                           SignalCase{"AtTheEnd", 3, true}),
                         NameOfCase);

// ---- what others may plant in the backup folder and on the partition ----

// A link at the backup folder or in it is removed, never written through: what it leads to
// stays as it was, and the backup lands in the folder itself.
TEST(EmmcBackup, ALinkAtOrInTheBackupFolderIsRemovedNotWrittenThrough)
{
    for (const std::string &link : {std::string(kBackupDir), std::string(kBackupDir) + "/zImage"}) {
        SCOPED_TRACE(link);
        sandbox::Sandbox box;
        if (e2e::MakeBootDevice(box, e2e::BootKind::Emmc, kOldBootFiles).empty())
            GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
        box.WriteFile("/volume1/elsewhere/zImage", "someone else's file\n");
        std::filesystem::create_directories(box.Host(kBackupDir));
        const std::string target = link == kBackupDir ? "/volume1/elsewhere" : "/volume1/elsewhere/zImage";
        std::filesystem::remove(box.Host(link));
        std::filesystem::create_symlink(target, box.Host(link));
        const auto run = e2e::RunPatch(box);
        EXPECT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
        EXPECT_EQ(FileText(box, "/volume1/elsewhere/zImage"), "someone else's file\n");
        EXPECT_FALSE(box.Exists("/volume1/elsewhere/rd.gz"));
        EXPECT_FALSE(std::filesystem::is_symlink(box.Host(link)));
        for (const auto &[name, text] : kOldBootFiles)
            EXPECT_EQ(FileText(box, std::string(kBackupDir) + "/" + name), text) << name;
    }
}

// Another user's directory at the backup folder's name is not the program's: its owner could
// change the backup under the run. It is replaced, and the backup lands in a folder of the
// program's own.
TEST(EmmcBackup, AnotherUsersDirectoryAtTheBackupFolderIsReplaced)
{
    constexpr unsigned kOtherUid = 65534;
    sandbox::Sandbox box;
    if (e2e::MakeBootDevice(box, e2e::BootKind::Emmc, kOldBootFiles).empty())
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    box.WriteFile(std::string(kBackupDir) + "/zImage", "another user's kernel\n", 0666);
    for (const std::string &path : {std::string(kBackupDir), std::string(kBackupDir) + "/zImage"})
        ASSERT_EQ(chown(box.Host(path).c_str(), kOtherUid, kOtherUid), 0) << path;
    std::filesystem::permissions(box.Host(kBackupDir), std::filesystem::perms::all);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    ASSERT_EQ(run.exitStatus, 0) << log;
    EXPECT_TRUE(run.Logged("[/volume1/quorb@ckup] was another user's directory, not the backup folder: replaced"))
        << log;
    struct stat st;
    ASSERT_EQ(lstat(box.Host(kBackupDir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto &[name, text] : kOldBootFiles)
        EXPECT_EQ(FileText(box, std::string(kBackupDir) + "/" + name), text) << name;
}

// A FIFO in place of the partition's list blocks nothing: the backup refuses it, the run ends
// with the code of a failed backup before any change, and the partition is unmounted.
TEST(EmmcBackup, AFifoOnThePartitionFailsTheBackupWithoutWaiting)
{
    sandbox::Sandbox box;
    e2e::MakeDevice(box, {"--conf", "support_emmc_boot=yes", "--chip"});
    const std::string content = box.Root() + "/boot-content";
    std::filesystem::create_directories(content);
    ASSERT_EQ(mkfifo((content + "/checksum.quor").c_str(), 0644), 0);
    BootFiles images = kOldBootFiles;
    images.erase("checksum.quor");
    const std::string image = box.Root() + "/boot.img";
    ASSERT_EQ(e2e::MakeBootImage(image, content, images, "2M"), 0);
    if (!box.AddBlockDevice(kEmmcDevice, image))
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    const auto run = e2e::RunPatchSeeingMounts(box, {}, 60);
    const std::string log = ::testing::PrintToString(run.syslog);
    ASSERT_FALSE(run.timedOut) << log;
    EXPECT_EQ(run.exitStatus, 15) << log;
    EXPECT_EQ(e2e::ProgressRecord(box), "P:-15:");
    EXPECT_TRUE(run.Logged("fail to backup images. cp -f /tmp/bootmnt/checksum.quor")) << log;
    EXPECT_EQ(e2e::MountsLeft(run), std::vector<std::string>{});
    const BootFiles files = e2e::ImageFiles(image);
    EXPECT_TRUE(files == images) << Describe(files);
    EXPECT_FALSE(e2e::AnyFlashChange(box));
    EXPECT_NE(e2e::ShellOutput("debugfs -R 'stat /checksum.quor' " + image + " 2>/dev/null").find("FIFO"),
              std::string::npos);
}

} // namespace
