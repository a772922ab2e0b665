// Update runs that write the simulated flash: the flash step with its backup, writing and
// rollback, as the caller and the device see them (exit status, progress, log, the chip).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "common/version_files.h"
#include "e2e/e2e.h"
#include "e2e/update_device.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

constexpr uint32_t kBlock = 0x10000;
// The generated chip's windows in flash order, from 0x40000000: RedBoot, zImage, rd.gz, vendor,
// "RedBoot Config", "FIS Directory".
constexpr std::array<uint32_t, 6> kWindowSizes = {0x40000, 0xE0000, 0xC0000, 0x20000, 0x10000, 0x10000};
constexpr const char *kPatchDir = "/tmp/patch";
// A post-action that fails on a dual-head device: 61, and a rollback.
constexpr int kPostActionFailed = 61;

// Bytes of an image: a pattern unlike the chip's.
std::string Image(size_t size, int seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 13 + i / 509 + 5 + seed) % 251);
    return data;
}

size_t WindowOffset(size_t index)
{
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i)
        offset += kWindowSizes[i];
    return offset;
}

// The images of a patch.
struct Patch {
    size_t cbZImage;
    size_t cbRd;
};
// Both fit their partitions.
constexpr Patch kFitting = {0x30123, 0x20000};
// zImage needs two blocks more than its partition has; rd.gz gives them and moves up.
constexpr Patch kMoving = {0xE0000 + kBlock + 1, 0x20000};

// A sandbox with the generated chip, an installed system and a patch directory from which the
// program is started, as the device's caller starts it.
class FlashRun {
public:
    explicit FlashRun(const Patch &patch, const std::string &patchDir = kPatchDir)
        : patchDir_(patchDir), zImage_(Image(patch.cbZImage, 1)), rd_(Image(patch.cbRd, 2))
    {
        flashchip::Make(before_.path);
        flashchip::Make(box_.Host("/sim/flash"));
        const versionfiles::Keys keys;
        e2e::InstallSystem(box_, keys);
        box_.WriteFile(patchDir_ + "/VERSION", versionfiles::PatchVersionText(keys));
        box_.WriteFile(patchDir_ + "/zImage", zImage_);
        box_.WriteFile(patchDir_ + "/rd.bin", rd_);
        program_ = e2e::InstallUpdater(box_, patchDir_);
    }

    sandbox::Sandbox &Box() { return box_; }

    // A patch that brings no flash image.
    void RemoveImages()
    {
        for (const char *szImage : {"zImage", "rd.bin"})
            std::filesystem::remove(box_.Host(patchDir_ + "/" + szImage));
    }

    // Makes the post-action fail (61): a dual-head device whose System-Migration copy, asked for
    // with -i, finds no root partition to mount.
    void FailPostAction()
    {
        box_.WriteFile("/etc.defaults/rudorezi.conf",
                       versionfiles::CapabilityText(versionfiles::Keys{}) + "support_dual_head=\"yes\"\n");
        failPostAction_ = true;
    }

    // A small update ("-r"), which backs the flash up and rolls it back; or a group update
    // ("-g"), which does neither and hands nothing over. The program is started by launcher,
    // when one is given (a tracer with its options).
    sandbox::RunResult Run(bool group, const std::vector<std::string> &launcher = {}) const
    {
        std::vector<std::string> argv = launcher;
        argv.push_back(program_);
        if (group)
            argv.push_back("-g");
        else
            argv.insert(argv.end(), {"-r", "/volume1"});
        if (!group && failPostAction_)
            argv.push_back("-i");
        return box_.Run(argv);
    }

    std::string File(const std::string &sandboxPath) const { return e2e::FileText(box_, sandboxPath); }
    // The last progress record, without the blanks that cover a longer earlier one.
    std::string Progress() const { return e2e::ProgressRecord(box_); }
    std::string Window(size_t index) const
    {
        return File("/sim/flash/chip").substr(WindowOffset(index), kWindowSizes[index]);
    }
    std::string WindowBefore(size_t index) const
    {
        return testutil::ReadFile(before_.path + "/chip").substr(WindowOffset(index), kWindowSizes[index]);
    }

    // The differences from the chip before the run, one line each; "" when byte-identical
    // with the same windows.
    std::string Changes() const { return flashchip::Compare(before_.path, box_.Host("/sim/flash")); }
    std::string FisBefore() const { return flashchip::ShowFis(before_.path); }
    std::string Fis() const { return flashchip::ShowFis(box_.Host("/sim/flash")); }
    bool BackupLeft() const { return box_.Exists(patchDir_ + "/b@ckup"); }
    bool RecordLeft() const { return box_.Exists("/volume1/update.record"); }
    const std::string &ZImage() const { return zImage_; }
    const std::string &Rd() const { return rd_; }

private:
    testutil::TempDir before_;
    sandbox::Sandbox box_;
    std::string patchDir_;
    std::string program_;
    bool failPostAction_ = false;
    std::string zImage_;
    std::string rd_;
};

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

// The FIS line of a partition: "NAME 0xBASE 0xSIZE 0xDATALEN".
std::string FisLine(const std::string &name, uint32_t base, uint32_t size, uint32_t datalen)
{
    return name + " " + Hex(base) + " " + Hex(size) + " " + Hex(datalen);
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

bool HasLine(const std::string &text, const std::string &line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The line of a FIS listing that describes the partition name.
std::string FisLineOf(const std::string &fis, const std::string &name)
{
    for (const std::string &line : Lines(fis)) {
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            return line;
    }
    return "";
}

// After a run that wrote both images: each window begins with its image and the FIS directory
// describes them.
void ExpectPatched(const FlashRun &run, const Patch &patch)
{
    const uint32_t zImageSize = patch.cbZImage > kWindowSizes[1] ? 0x100000 : kWindowSizes[1];
    const uint32_t rdBase = 0x40040000 + zImageSize;
    const uint32_t rdSize = kWindowSizes[1] + kWindowSizes[2] - zImageSize;
    const std::string chip = run.File("/sim/flash/chip");
    EXPECT_TRUE(chip.substr(WindowOffset(1), run.ZImage().size()) == run.ZImage());
    EXPECT_TRUE(chip.substr(rdBase - 0x40000000, run.Rd().size()) == run.Rd());
    const std::string fis = run.Fis();
    EXPECT_TRUE(HasLine(fis, FisLine("zImage", 0x40040000, zImageSize, static_cast<uint32_t>(patch.cbZImage)))) << fis;
    EXPECT_TRUE(HasLine(fis, FisLine("rd.gz", rdBase, rdSize, static_cast<uint32_t>(patch.cbRd)))) << fis;
    for (size_t index : {0, 3, 4})
        EXPECT_TRUE(run.Window(index) == run.WindowBefore(index)) << "window " << index;
}

// After a failed run: the flash as it was, and no backup left behind.
void ExpectRolledBack(const FlashRun &run, const sandbox::RunResult &result)
{
    EXPECT_EQ(run.Changes(), "");
    EXPECT_FALSE(run.BackupLeft());
    EXPECT_FALSE(result.Logged("UPDTRollBack() fail")) << ::testing::PrintToString(result.syslog);
}

// -------- faults --------

struct FaultCase {
    std::string name;
    Patch patch;
    std::string faults; // "/sim/faults"
    int code;           // 0: the writing retried and finished; 20: it failed
    std::string shown;  // what the fault made the program log, when anything
    bool refused = false; // 20 before any request changed the flash: no rollback
};

// The journal's requests that erase, write or rewrite a FIS entry.
std::vector<std::string> EraseWriteOrRecord(const std::string &journal)
{
    std::vector<std::string> found;
    for (const std::string &line : e2e::FlashChangeRequests(journal)) {
        if (line.rfind("MEMERASE ", 0) == 0 || line.rfind("WRITE ", 0) == 0 || line.rfind("MODIFY_FIS ", 0) == 0)
            found.push_back(line);
    }
    return found;
}

// The FIS directory changes only by an entry rewrite: a put-back after a failure before any
// rewrite went through finds it as it was, and neither erases nor writes its block, each a moment
// with no directory.
void ExpectDirectoryErasedOnlyWhenChanged(const std::string &journal)
{
    bool rewritten = false;
    for (const std::string &line : Lines(journal))
        rewritten = rewritten || (line.rfind("MODIFY_FIS ", 0) == 0 && line.size() > 5 &&
                                  line.substr(line.size() - 5) == " -> 0");
    if (rewritten)
        return;
    for (const std::string &line : Lines(journal))
        EXPECT_TRUE(line.rfind("MEMERASE /dev/mtd5 ", 0) != 0 && line.rfind("WRITE /dev/mtd5 ", 0) != 0) << line;
}

class FlashFault : public ::testing::TestWithParam<FaultCase> {};

// A fault the writing retries ends in a written flash; any other ends the run with 20 and the
// flash as it was. The first kind runs as a group update, which keeps no backup, so that its
// result is the writing's own; the second as a small update, which rolls back.
TEST_P(FlashFault, IsRetriedOrRolledBack)
{
    const FaultCase &c = GetParam();
    FlashRun run(c.patch);
    run.Box().WriteFile("/sim/faults", c.faults);
    const sandbox::RunResult result = run.Run(c.code == 0);
    EXPECT_EQ(result.exitStatus, c.code) << ::testing::PrintToString(result.syslog);
    EXPECT_TRUE(c.shown.empty() || result.Logged(c.shown)) << c.shown;
    if (c.code == 0) {
        ExpectPatched(run, c.patch);
        EXPECT_EQ(run.Progress(), "R:0:");
    } else if (c.refused) {
        // Nothing was erased, written or recorded, and nothing is rolled back: the backup stays.
        EXPECT_TRUE(result.Logged("refused before any change: the flash is left as it is"))
            << ::testing::PrintToString(result.syslog);
        EXPECT_EQ(EraseWriteOrRecord(run.File("/sim/journal")), std::vector<std::string>{});
        EXPECT_EQ(run.Changes(), "");
        EXPECT_TRUE(run.BackupLeft());
        // The run recorded a change it then did not make: a later run finds none.
        EXPECT_FALSE(run.RecordLeft());
        EXPECT_EQ(run.Progress(), "P:-20:");
    } else {
        ExpectRolledBack(run, result);
        EXPECT_EQ(run.Progress(), "P:-20:");
        ExpectDirectoryErasedOnlyWhenChanged(run.File("/sim/journal"));
    }
}

// Calls of the writing of zImage (/dev/mtd1, 14 blocks) with the fitting patch, per attempt:
// 1 unlock (MEMGETINFO, MEMUNLOCK), 1 MEMGETINFO, 7 erase steps (MEMGETINFO, MEMERASE each),
// 13 writes. A range covers every call of the three attempts and ends before the rollback's.
const FaultCase kFaultCases[] = {
    // The first call for zImage.
    {"InfoErrnoFirst", kFitting, "MEMGETINFO /dev/mtd1 1 EIO", 0, "unlock [/dev/mtd1] fail"},
    {"InfoStaleFirst", kFitting, "MEMGETINFO /dev/mtd1 1 STALE", 0,
     "Could not erase MTD device: /dev/mtd1, errno = 30"},
    {"UnlockErrnoFirst", kFitting, "MEMUNLOCK /dev/mtd1 1 EIO", 0, "unlock [/dev/mtd1] fail"},
    {"UnlockStaleFirst", kFitting, "MEMUNLOCK /dev/mtd1 1 STALE", 0,
     "Could not erase MTD device: /dev/mtd1, errno = 30"},
    {"EraseErrnoFirst", kFitting, "MEMERASE /dev/mtd1 1 EIO", 0, "QUORMTDErasePartitionRange() 0 - 524288 fail"},
    {"EraseStaleFirst", kFitting, "MEMERASE /dev/mtd1 1 STALE", 0, "compare file [/tmp/patch/zImage] vs [/dev/mtd1]"},
    {"EraseFlipFirst", kFitting, "MEMERASE /dev/mtd1 1 FLIP", 0, ""},
    {"ModifyPartitionErrnoFirst", kFitting, "MODIFY_PARTITION /dev/mtd1 1 EIO", 20,
     "QUORMTDModifyPartitionSize() fail", true},
    // The partition keeps its place: nothing was to change.
    {"ModifyPartitionStaleFirst", kFitting, "MODIFY_PARTITION /dev/mtd1 1 STALE", 0, ""},
    {"ModifyFisErrnoFirst", kFitting, "MODIFY_FIS /dev/mtd5 1 EIO", 20, "QUORMTDModifyFISEntry() fail"},
    {"WriteErrnoFirst", kFitting, "WRITE /dev/mtd1 1 ENOSPC", 0, "write file [/dev/mtd1] error: (28)"},
    {"WriteStaleFirst", kFitting, "WRITE /dev/mtd1 1 STALE", 0, "compare file [/tmp/patch/zImage] vs [/dev/mtd1]"},
    {"WriteShortFirst", kFitting, "WRITE /dev/mtd1 1 SHORT", 0, "write file [/dev/mtd1] error"},
    {"WriteFlipFirst", kFitting, "WRITE /dev/mtd1 1 FLIP", 0, "error at offset 0x8192"},
    // Every call of the writing for zImage.
    {"InfoErrnoEvery", kFitting, "MEMGETINFO /dev/mtd1 1-3 EIO", 20, "Try to Update [/dev/mtd1] 3 counts failed", true},
    // The unlock's record is left empty; the next one, empty too, shows no erase block.
    {"InfoStaleEvery", kFitting, "MEMGETINFO /dev/mtd1 1-2 STALE", 20, "ERROR!! Erase Size Per Cycle", true},
    {"UnlockErrnoEvery", kFitting, "MEMUNLOCK /dev/mtd1 1-3 EIO", 20, "Try to Update [/dev/mtd1] 3 counts failed", true},
    // The device says the blocks are unlocked: the writes are made, and may have stored bytes.
    {"UnlockStaleEvery", kFitting, "MEMUNLOCK /dev/mtd1 1-3 STALE", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    {"EraseErrnoEvery", kFitting, "MEMERASE /dev/mtd1 1-21 EIO", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    {"EraseStaleEvery", kFitting, "MEMERASE /dev/mtd1 1-21 STALE", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    // Each step flips a bit past the image: the image itself verifies.
    {"EraseFlipEvery", kFitting, "MEMERASE /dev/mtd1 1-21 FLIP", 0, ""},
    {"WriteErrnoEvery", kFitting, "WRITE /dev/mtd1 1-3 EIO", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    {"WriteStaleEvery", kFitting, "WRITE /dev/mtd1 1-39 STALE", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    {"WriteShortEvery", kFitting, "WRITE /dev/mtd1 1-3 SHORT", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    {"WriteFlipEvery", kFitting, "WRITE /dev/mtd1 1-39 FLIP", 20, "Try to Update [/dev/mtd1] 3 counts failed"},
    // rd.gz, moved by the rebalancing: its first call.
    {"MovedInfoErrno", kMoving, "MEMGETINFO /dev/mtd2 1 EIO", 0, "unlock [/dev/mtd2] fail"},
    {"MovedUnlockErrno", kMoving, "MEMUNLOCK /dev/mtd2 1 EIO", 0, "unlock [/dev/mtd2] fail"},
    {"MovedEraseErrno", kMoving, "MEMERASE /dev/mtd2 1 EIO", 0, "QUORMTDErasePartitionRange() 0 - 524288 fail"},
    // zImage, given its new place, cannot be unlocked: it goes back to its old place.
    {"MovedUnlockErrnoEvery", kMoving, "MEMUNLOCK /dev/mtd1 1-3 EIO", 20, "Try to Update [/dev/mtd1] 3 counts failed",
     true},
    {"MovedModifyPartitionErrno", kMoving, "MODIFY_PARTITION /dev/mtd2 1 EIO", 20, "QUORMTDModifyPartitionSize() fail"},
    // The device did not move the partition: it does not cover what the table says.
    {"MovedModifyPartitionStale", kMoving, "MODIFY_PARTITION /dev/mtd2 1 STALE", 20,
     "[/dev/mtd2] holds 0x000C0000 bytes, 0x000A0000 expected"},
    {"MovedModifyFisErrno", kMoving, "MODIFY_FIS /dev/mtd5 2 EIO", 20, "QUORMTDModifyFISEntry() fail"},
    {"MovedWriteErrno", kMoving, "WRITE /dev/mtd2 1 EIO", 0, "write file [/dev/mtd2] error"},
    // rd.gz, the last one written: its first call.
    {"LastInfoErrno", kFitting, "MEMGETINFO /dev/mtd2 1 EIO", 0, "unlock [/dev/mtd2] fail"},
    {"LastUnlockErrno", kFitting, "MEMUNLOCK /dev/mtd2 1 EIO", 0, "unlock [/dev/mtd2] fail"},
    {"LastEraseErrno", kFitting, "MEMERASE /dev/mtd2 1 EIO", 0, "QUORMTDErasePartitionRange() 0 - 524288 fail"},
    {"LastModifyPartitionErrno", kFitting, "MODIFY_PARTITION /dev/mtd2 1 EIO", 20, "QUORMTDModifyPartitionSize() fail"},
    {"LastModifyFisErrno", kFitting, "MODIFY_FIS /dev/mtd5 2 EIO", 20, "QUORMTDModifyFISEntry() fail"},
    {"LastWriteErrno", kFitting, "WRITE /dev/mtd2 1 EIO", 0, "write file [/dev/mtd2] error"},
};

INSTANTIATE_TEST_SUITE_P(Table, FlashFault, ::testing::ValuesIn(kFaultCases),
                         NameOfCase);

// Faults inside the rollback, after the writing failed at rd.gz's FIS entry: the partition
// that cannot be restored is reported, every other one is restored. A fault that one more
// attempt gets past leaves the whole flash restored.
struct RollbackFaultCase {
    std::string name;
    Patch patch;
    std::string faults;
    std::string unrestored; // the device whose window still differs; empty: none
};

class FlashRollbackFault : public ::testing::TestWithParam<RollbackFaultCase> {};

TEST_P(FlashRollbackFault, RestoresTheOthers)
{
    const RollbackFaultCase &c = GetParam();
    FlashRun run(c.patch);
    run.Box().WriteFile("/sim/faults", "MODIFY_FIS /dev/mtd5 2 EIO\n" + c.faults + "\n");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, 20);
    if (c.unrestored.empty()) {
        ExpectRolledBack(run, result);
        return;
    }
    EXPECT_TRUE(result.Logged("UPDTRollBack() fail"));
    EXPECT_TRUE(result.Logged("Try to Recover [" + c.unrestored + "] 3 counts failed ..."));
    const std::vector<std::string> changes = Lines(run.Changes());
    EXPECT_FALSE(changes.empty());
    for (const std::string &line : changes)
        EXPECT_NE(line.find(c.unrestored + " "), std::string::npos) << line;
    // The partition not restored has its copy still in the backup folder.
    EXPECT_TRUE(run.BackupLeft());
    EXPECT_TRUE(result.Logged("the backup folder [/tmp/patch/b@ckup] is kept"));

    // The change stays recorded until the flash is whole: a re-run of a patch without images
    // never reports success over the flash the failed put-back left.
    run.RemoveImages();
    run.Box().WriteFile("/sim/faults", "");
    const sandbox::RunResult again = run.Run(false);
    const std::string left = run.Changes();
    EXPECT_TRUE((again.exitStatus != 0 && !again.Logged("Congratulations")) || left.empty())
        << again.exitStatus << "\n" << left << ::testing::PrintToString(again.syslog);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashRollbackFault,
    ::testing::Values(RollbackFaultCase{"UnlockOfZImage", kFitting, "MEMUNLOCK /dev/mtd1 2-9 EIO", "/dev/mtd1"},
                      RollbackFaultCase{"EraseOfMovedRd", kMoving, "MEMERASE /dev/mtd2 4-99 EIO", "/dev/mtd2"},
                      // The first restore of zImage fails; the second puts it back.
                      RollbackFaultCase{"OneUnlockOfZImage", kFitting, "MEMUNLOCK /dev/mtd1 2 EIO", ""},
                      // The rollback's erase of the FIS directory's block leaves bit 0 of its
                      // middle byte, an erased 0xFF, cleared: written back over it, the old byte
                      // keeps the wrong bit, which only reading the partition back shows.
                      RollbackFaultCase{"OneFlippedEraseOfTheFisDirectory", kFitting, "MEMERASE /dev/mtd5 1 FLIP",
                                        ""},
                      // zImage's put-back, after the seven erase steps of its writing: the device
                      // says it erased the partition but did not, and "dd" writes the backup over
                      // the new image, which only reading the partition back shows.
                      RollbackFaultCase{"OneStaleEraseOfZImage", kFitting, "MEMERASE /dev/mtd1 8 STALE", ""}),
    NameOfCase);

// -------- a layout with "RedBoot Config" after the directory --------

// Swaps the last two windows: the FIS directory at 0x40200000, "RedBoot Config" after it at the
// chip's end, and their entries saying so.
void PutConfigAfterTheDirectory(sandbox::Sandbox &box)
{
    std::string chip = testutil::ReadFile(box.Host("/sim/flash/chip"));
    const std::string config = chip.substr(0x200000, kBlock);
    std::string fis = chip.substr(0x210000, kBlock);
    const uint32_t configBase = 0x40210000;
    const uint32_t fisBase = 0x40200000;
    memcpy(&fis[4 * 256 + 16], &configBase, 4);
    memcpy(&fis[5 * 256 + 16], &fisBase, 4);
    chip.replace(0x200000, kBlock, fis);
    chip.replace(0x210000, kBlock, config);
    box.WriteFile("/sim/flash/chip", chip);
    std::string geometry = testutil::ReadFile(box.Host("/sim/flash/geometry"));
    const std::string configLine = "part /dev/mtd4 0x40200000 0x10000";
    const std::string fisLine = "part /dev/mtd5 0x40210000 0x10000";
    geometry.replace(geometry.find(configLine), configLine.size(), "part /dev/mtd4 0x40210000 0x10000");
    geometry.replace(geometry.find(fisLine), fisLine.size(), "part /dev/mtd5 0x40200000 0x10000");
    box.WriteFile("/sim/flash/geometry", geometry);
}

// The directory need not be the last partition: the layout lies inside the chip, nothing
// overlaps, and the run writes every image into it.
TEST(FlashRunModes, ConfigAfterTheDirectoryIsUpdated)
{
    FlashRun run(kFitting);
    PutConfigAfterTheDirectory(run.Box());
    const std::string config = run.File("/sim/flash/chip").substr(0x210000, kBlock);
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(result.syslog);
    const std::string chip = run.File("/sim/flash/chip");
    EXPECT_TRUE(chip.substr(WindowOffset(1), run.ZImage().size()) == run.ZImage());
    EXPECT_TRUE(chip.substr(WindowOffset(2), run.Rd().size()) == run.Rd());
    EXPECT_TRUE(chip.substr(0x210000, kBlock) == config);
    const std::string fis = run.Fis();
    EXPECT_TRUE(HasLine(fis, FisLine("zImage", 0x40040000, kWindowSizes[1], kFitting.cbZImage))) << fis;
    EXPECT_TRUE(HasLine(fis, FisLine("rd.gz", 0x40120000, kWindowSizes[2], kFitting.cbRd))) << fis;
}

// -------- the bootloader script --------

constexpr const char *kScriptRan = "the bootloader script [uboot_do_upd.sh] has run before the refusal";
constexpr const char *kRefused = "refused before any change: the flash is left as it is";
constexpr const char *kScriptRanMessage =
    "extramsg=\"The update was refused after its bootloader script had run, which may have changed the bootloader. "
    "Do not reboot the system: mend the cause the system log names, then run the update again.\"\n";

struct ScriptCase {
    std::string name;
    bool rdIsADirectory; // an image the checks refuse
    std::string faults;  // "/sim/faults"
    bool scriptRuns;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    std::string script = "echo ran > /tmp/script-ran\n";
    int code = 20;
};

class FlashBootloaderScript : public ::testing::TestWithParam<ScriptCase> {};

// The script may rewrite the bootloader: a patch the checks refuse never starts it, a refusal
// that comes after it says that it ran, and a script that did not end on its own fails the run
// before any change of the flash.
TEST_P(FlashBootloaderScript, RunsOnlyAfterTheChecks)
{
    const ScriptCase &c = GetParam();
    FlashRun run(kFitting);
    run.Box().WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh", c.script);
    if (c.rdIsADirectory) {
        std::filesystem::remove(run.Box().Host(std::string(kPatchDir) + "/rd.bin"));
        std::filesystem::create_directory(run.Box().Host(std::string(kPatchDir) + "/rd.bin"));
    }
    if (!c.faults.empty())
        run.Box().WriteFile("/sim/faults", c.faults);
    const sandbox::RunResult result = run.Run(false);
    const std::string log = ::testing::PrintToString(result.syslog);
    EXPECT_EQ(result.exitStatus, c.code) << log;
    EXPECT_EQ(run.Box().Exists("/tmp/script-ran"), c.scriptRuns);
    for (const std::string &line : c.logged)
        EXPECT_TRUE(result.Logged(line)) << line << " not in " << log;
    for (const std::string &line : c.notLogged)
        EXPECT_FALSE(result.Logged(line)) << line << " in " << log;
    EXPECT_EQ(EraseWriteOrRecord(run.File("/sim/journal")), std::vector<std::string>{});
    EXPECT_EQ(run.Changes(), "");
    // What the script may have changed stays: the user is told so, and what to do.
    EXPECT_EQ(run.File("/tmp/update.message"), c.scriptRuns ? kScriptRanMessage : "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FlashBootloaderScript,
    ::testing::Values(ScriptCase{"ImageRefused", true, "", false, {kRefused}, {kScriptRan}},
                      ScriptCase{"UnlockFailsAfterTheScript", false, "MEMUNLOCK /dev/mtd1 1-3 EIO\n", true,
                                 {kRefused, kScriptRan}, {}},
                      // Killed by a signal that is no stop of the run's: it did not finish its work.
                      ScriptCase{"ScriptKilled", false, "", true, {"Execute /bin/sh uboot_do_upd.sh Error"}, {},
                                 "echo ran > /tmp/script-ran\nkill -KILL $$\n", 19}),
    NameOfCase);

// -------- power cut --------

struct CutCase {
    std::string name;
    std::string faults;
};

class FlashPowerCut : public ::testing::TestWithParam<CutCase> {};

// Power lost while rd.gz, the second partition, is written: zImage is written and recorded,
// the partitions after rd.gz are untouched, and the backup holds every partition whole.
TEST_P(FlashPowerCut, LeavesEarlierRecordedAndTheBackupWhole)
{
    FlashRun run(kFitting);
    run.Box().WriteFile("/sim/faults", GetParam().faults + "\n");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, 137);
    const std::string chip = run.File("/sim/flash/chip");
    EXPECT_TRUE(chip.substr(WindowOffset(1), run.ZImage().size()) == run.ZImage());
    EXPECT_TRUE(HasLine(run.Fis(), FisLine("zImage", 0x40040000, kWindowSizes[1], kFitting.cbZImage))) << run.Fis();
    EXPECT_EQ(FisLineOf(run.Fis(), "rd.gz"), FisLineOf(run.FisBefore(), "rd.gz"));
    for (size_t index : {0, 3, 4})
        EXPECT_TRUE(run.Window(index) == run.WindowBefore(index)) << "window " << index;
    const char *const kNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    for (size_t index = 0; index < 6; ++index)
        EXPECT_TRUE(run.File(std::string(kPatchDir) + "/b@ckup/mtd_" + kNames[index]) == run.WindowBefore(index))
            << kNames[index];
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlashPowerCut,
                         ::testing::Values(CutCase{"Info", "MEMGETINFO /dev/mtd2 1 CUT"},
                                           CutCase{"Unlock", "MEMUNLOCK /dev/mtd2 1 CUT"},
                                           CutCase{"Erase", "MEMERASE /dev/mtd2 1 CUT"},
                                           CutCase{"ModifyPartition", "MODIFY_PARTITION /dev/mtd2 1 CUT"},
                                           CutCase{"Write", "WRITE /dev/mtd2 1 CUT"}),
                         NameOfCase);

// Power lost while the device kernel rewrites rd.gz's entry: the directory's block is torn (its
// first half, with every entry, erased; the rest as it was), the partitions are as they were
// written, and the backup holds every partition whole.
TEST(FlashPowerCutInTheDirectory, TearsItsBlockAndLeavesTheBackupWhole)
{
    FlashRun run(kFitting);
    run.Box().WriteFile("/sim/faults", "MODIFY_FIS /dev/mtd5 2 CUT\n");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, 137);
    const std::string directory = run.Window(5);
    EXPECT_TRUE(directory.substr(0, 0x8000) == std::string(0x8000, '\xff'));
    EXPECT_TRUE(directory.substr(0x8000) == run.WindowBefore(5).substr(0x8000));
    EXPECT_EQ(run.Fis(), "");
    const std::string chip = run.File("/sim/flash/chip");
    EXPECT_TRUE(chip.substr(WindowOffset(1), run.ZImage().size()) == run.ZImage());
    EXPECT_TRUE(chip.substr(WindowOffset(2), run.Rd().size()) == run.Rd());
    const char *const kNames[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    for (size_t index = 0; index < 6; ++index)
        EXPECT_TRUE(run.File(std::string(kPatchDir) + "/b@ckup/mtd_" + kNames[index]) == run.WindowBefore(index))
            << kNames[index];
}

} // namespace

namespace {

// -------- runs --------

constexpr size_t kFisEntry = 256;

// Rewrites the chip's FIS directory window (the last 0x10000 bytes) before the run.
void EditFis(FlashRun &run, void (*edit)(std::string &fis))
{
    std::string chip = run.File("/sim/flash/chip");
    std::string fis = chip.substr(WindowOffset(5));
    edit(fis);
    chip.replace(WindowOffset(5), fis.size(), fis);
    run.Box().WriteFile("/sim/flash/chip", chip);
}

// A group update writes the flash without backup, rollback or hand-over. With zImage two
// blocks short and rd.gz blocks to spare, both are rewritten where the rebalancing put them;
// every other partition keeps its bytes and place. The patch's bootloader script runs, and
// its own failure does not matter.
TEST(FlashRunModes, GroupUpdateWritesTheRebalancedFlash)
{
    FlashRun run(kMoving);
    run.Box().WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh", "touch /tmp/uboot.ran\nexit 1\n");
    const sandbox::RunResult result = run.Run(true);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(result.syslog);
    EXPECT_TRUE(run.Box().Exists("/tmp/uboot.ran"));
    EXPECT_EQ(run.Progress(), "R:0:");
    EXPECT_TRUE(result.Logged("Congratulations!! The update has been completed!!"));
    ExpectPatched(run, kMoving);
    for (const std::string &line : Lines(run.Changes()))
        EXPECT_TRUE(line.find("/dev/mtd1 ") != std::string::npos || line.find("/dev/mtd2 ") != std::string::npos ||
                    line.find("/dev/mtd5 ") != std::string::npos)
            << line;
    // The directory changed only in the flash base, size and data length of the two entries.
    const std::string fis = run.Window(5);
    const std::string fisBefore = run.WindowBefore(5);
    for (size_t at = 0; at < fis.size(); ++at) {
        const size_t field = at % kFisEntry;
        const bool numbers = (field >= 16 && field < 20) || (field >= 24 && field < 28) || (field >= 32 && field < 36);
        const bool rewritable = (at / kFisEntry == 1 || at / kFisEntry == 2) && numbers;
        EXPECT_TRUE(fis[at] == fisBefore[at] || rewritable) << "FIS byte " << at;
    }
    const std::string geometry = run.File("/sim/flash/geometry");
    EXPECT_NE(geometry.find("part /dev/mtd1 0x40040000 0x100000\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("part /dev/mtd2 0x40140000 0xa0000\n"), std::string::npos) << geometry;
    EXPECT_FALSE(run.BackupLeft());
}

// A post-action that fails after the flash step has written the flash rolls it back.
TEST(FlashRunModes, FailedPostActionRollsTheWrittenFlashBack)
{
    FlashRun run(kMoving);
    run.FailPostAction();
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, kPostActionFailed);
    EXPECT_EQ(run.Progress(), "C:-61:");
    EXPECT_TRUE(result.Logged("Finish updating [rd.gz]"));
    EXPECT_TRUE(result.Logged("Failed to backup image"));
    ExpectRolledBack(run, result);
}

// The path strace shows (with -y) for the first descriptor of a traced call, or "".
std::string TracedPath(const std::string &line)
{
    const size_t open = line.find('<');
    const size_t close = line.find(">", open);
    return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// The text a traced write gave, as strace quotes it.
std::string WrittenText(const std::string &line)
{
    const size_t open = line.find(", \"");
    return open == std::string::npos ? "" : line.substr(open + 3);
}

// The two quoted paths of a traced rename, renameat or renameat2: from and to; empty when the
// line is no rename.
std::pair<std::string, std::string> RenamedPaths(const std::string &line)
{
    if (line.find(" rename(") == std::string::npos && line.find(" renameat(") == std::string::npos &&
        line.find(" renameat2(") == std::string::npos)
        return {};
    std::vector<std::string> quoted;
    for (size_t open = line.find('"'); open != std::string::npos && quoted.size() < 2;
         open = line.find('"', line.find('"', open + 1) + 1))
        quoted.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
    return quoted.size() == 2 ? std::make_pair(quoted[0], quoted[1]) : std::pair<std::string, std::string>{};
}

// A run record ("*.record", wherever it lies), written beside its name and renamed over it,
// reaches the disk before it takes the name: a power cut then leaves the old record or the new
// one, never an empty one, which would count as none.
void ExpectRecordSyncedBeforeRenamedOver(const std::string &trace)
{
    const std::string suffix = ".record";
    std::vector<std::string> synced;
    size_t replaced = 0;
    for (const std::string &line : Lines(trace)) {
        if (line.find(" fsync(") != std::string::npos && line.size() > 4 && line.substr(line.size() - 4) == " = 0")
            synced.push_back(TracedPath(line));
        const auto [from, to] = RenamedPaths(line);
        // The program's temporary beside a name: the name, a dot and six characters.
        if (to.size() < suffix.size() || to.compare(to.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            from.size() != to.size() + 7 || from.compare(0, to.size() + 1, to + ".") != 0)
            continue;
        ++replaced;
        EXPECT_TRUE(std::find(synced.begin(), synced.end(), from) != synced.end())
            << "not synced before: " << line << "\n" << trace;
    }
    EXPECT_GT(replaced, 0u) << trace;
}

// The record's name in a traced rename into a "*.record", or unlinkat of one that succeeded
// (strace -y gives the directory's path), with the directory that holds it; empty otherwise.
std::pair<std::string, std::string> RecordNameChanged(const std::string &line)
{
    const std::string suffix = ".record";
    const auto endsWithSuffix = [&suffix](const std::string &name) {
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (const auto [from, to] = RenamedPaths(line); endsWithSuffix(to) && to.find('/') != std::string::npos)
        return {to.substr(0, to.rfind('/')), to};
    const size_t open = line.find(" unlinkat(");
    const size_t quote = line.find('"', open);
    if (open == std::string::npos || quote == std::string::npos || line.size() < 4 ||
        line.substr(line.size() - 4) != " = 0")
        return {};
    const std::string name = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
    const std::string dir = TracedPath(line);
    return endsWithSuffix(name) && !dir.empty() ? std::make_pair(dir, dir + "/" + name)
                                                : std::pair<std::string, std::string>{};
}

// The directory of a run record is synced after the record is renamed into it or removed from
// it, before the flash next changes: a power cut then finds the record the change relies on,
// and no record of a change that ended.
void ExpectRecordDirectorySyncedAfterEachChange(const std::string &trace)
{
    const std::vector<std::string> lines = Lines(trace);
    size_t changes = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto [dir, record] = RecordNameChanged(lines[i]);
        if (dir.empty())
            continue;
        ++changes;
        bool synced = false;
        for (size_t j = i + 1; j < lines.size() && !synced; ++j) {
            if (TracedPath(lines[j]) == "/sim/journal" && !e2e::FlashChangeRequests(WrittenText(lines[j])).empty())
                break;
            synced = lines[j].find(" fsync(") != std::string::npos && TracedPath(lines[j]) == dir &&
                     lines[j].substr(lines[j].size() - 4) == " = 0";
        }
        EXPECT_TRUE(synced) << "[" << dir << "] not synced after: " << lines[i] << "\n" << trace;
    }
    EXPECT_GE(changes, 2u) << "a record written and removed\n" << trace;
}

// A power cut right after the first change must find the backup on the disk: every backup file,
// and the folder that names them, are synced before the first request that changes the flash;
// and the run record that names the backup is synced before it is renamed into place, its
// directory after that, and after the record is removed.
// The order is read from the program's system calls, traced inside the sandbox (the simulated
// flash journals its requests, but a sync is no request of the platform's). The armhf build
// runs under qemu, which strace follows as any program: its host calls are the program's.
TEST(FlashRunBackup, IsOnTheDiskBeforeTheFirstChange)
{
    FlashRun run(kFitting);
    // LeakSanitizer cannot inspect a traced process: a sanitizer build skips only that check here.
    run.Box().SetEnv("ASAN_OPTIONS", "detect_leaks=0");
    const sandbox::RunResult result =
        run.Run(false, {"/usr/bin/strace", "-f", "-qq", "-y", "-s", "256", "-e",
                        "trace=fsync,write,rename,renameat,renameat2,unlinkat", "-o", "/tmp/strace.out"});
    ASSERT_EQ(result.exitStatus, 0) << result.err << ::testing::PrintToString(result.syslog);
    const std::string trace = run.File("/tmp/strace.out");
    ExpectRecordSyncedBeforeRenamedOver(trace);
    ExpectRecordDirectorySyncedAfterEachChange(trace);
    std::vector<std::string> synced;
    bool changed = false;
    for (const std::string &line : Lines(trace)) {
        const std::string path = TracedPath(line);
        if (line.find(" fsync(") != std::string::npos && line.size() > 4 && line.substr(line.size() - 4) == " = 0") {
            synced.push_back(path);
        } else if (path == "/sim/journal" && !e2e::FlashChangeRequests(WrittenText(line)).empty()) {
            changed = true;
            break;
        }
    }
    EXPECT_TRUE(changed) << trace;
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    for (const std::string name : {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"}) {
        const std::string file = backup + "/mtd_" + name;
        EXPECT_NE(std::find(synced.begin(), synced.end(), file), synced.end()) << file << "\n" << trace;
    }
    EXPECT_NE(std::find(synced.begin(), synced.end(), backup), synced.end()) << trace;
}

// "noflashupdate": neither the flash driver's buffer nor any flash request, and no rollback
// after the failing post-action; the buffer is still given back.
TEST(FlashRunModes, NoFlashUpdateLeavesTheFlashAlone)
{
    FlashRun run(kFitting);
    run.FailPostAction();
    run.Box().WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, kPostActionFailed);
    EXPECT_EQ(run.Progress(), "C:-61:");
    EXPECT_TRUE(result.Logged("==== Skip flash update ===="));
    const std::string journal = run.File("/sim/journal");
    EXPECT_TRUE(HasLine(journal, "SYSCALL405 0 - -> 0")) << journal;
    EXPECT_EQ(journal.find("SYSCALL405 1"), std::string::npos) << journal;
    for (const char *szKind :
         {"MEMGETINFO", "MEMUNLOCK", "MEMLOCK", "MEMERASE", "MODIFY_PARTITION", "MODIFY_FIS", "WRITE"})
        EXPECT_EQ(("\n" + journal).find(std::string("\n") + szKind + " "), std::string::npos) << szKind;
    EXPECT_EQ(run.Changes(), "");
}

// A patch directory whose name holds blanks and shell syntax is only ever a name.
TEST(FlashRunModes, HostilePatchDirectoryIsOnlyAName)
{
    FlashRun run(kFitting, "/tmp/p $(touch /tmp/pwned);`touch /tmp/pwned2`");
    run.FailPostAction();
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, kPostActionFailed) << ::testing::PrintToString(result.syslog);
    EXPECT_TRUE(result.Logged("Finish updating [rd.gz]"));
    ExpectRolledBack(run, result);
    EXPECT_FALSE(run.Box().Exists("/tmp/pwned"));
    EXPECT_FALSE(run.Box().Exists("/tmp/pwned2"));
}

// Failures before the flash changes end the run at once: no rollback, the flash as it was.
struct EarlyFailureCase {
    std::string name;
    Patch patch;
    std::string faults;
    void (*editFis)(std::string &fis); // a change of the FIS directory before the run, or none
    int code;
    std::string progress;
    std::string logged;
};

void AddUnmappedEntry(std::string &fis)
{
    std::string entry(kFisEntry, '\0');
    entry.replace(0, 5, "spare");
    fis.replace(6 * kFisEntry, kFisEntry, entry);
}
void DropEndMark(std::string &fis) { std::fill(fis.begin() + 6 * kFisEntry, fis.end(), '\0'); }
void EmptyDirectory(std::string &fis) { std::fill(fis.begin(), fis.end(), '\xff'); }
// vendor's entry says 0x30000 bytes, over "RedBoot Config"; its device has 0x20000.
void OversizeVendor(std::string &fis) { fis.replace(3 * kFisEntry + 24, 4, std::string("\x00\x00\x03\x00", 4)); }
// rd.gz's entry says 0xb0000 bytes; its device has 0xc0000: a backup of it is not the partition.
void UndersizeRdGz(std::string &fis) { fis.replace(2 * kFisEntry + 24, 4, std::string("\x00\x00\x0b\x00", 4)); }
// zImage's entry says 0x100000 bytes, two blocks over rd.gz: what a power cut between the entry
// changes of a rebalancing leaves.
void ZImageOverRdGz(std::string &fis) { fis.replace(1 * kFisEntry + 24, 4, std::string("\x00\x00\x10\x00", 4)); }
void UpperCaseNames(std::string &fis)
{
    fis.replace(1 * kFisEntry, 6, "ZIMAGE");
    fis.replace(2 * kFisEntry, 5, "RD.GZ");
}

class FlashRunEarlyFailure : public ::testing::TestWithParam<EarlyFailureCase> {};

TEST_P(FlashRunEarlyFailure, LeavesTheFlashAsItWas)
{
    const EarlyFailureCase &c = GetParam();
    FlashRun run(c.patch);
    if (!c.faults.empty())
        run.Box().WriteFile("/sim/faults", c.faults + "\n");
    if (c.editFis != nullptr)
        EditFis(run, c.editFis);
    const std::string chip = run.File("/sim/flash/chip");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, c.code) << ::testing::PrintToString(result.syslog);
    EXPECT_EQ(run.Progress(), c.progress);
    EXPECT_TRUE(result.Logged(c.logged)) << c.logged << ::testing::PrintToString(result.syslog);
    EXPECT_TRUE(run.File("/sim/flash/chip") == chip);
    const std::string journal = run.File("/sim/journal");
    EXPECT_EQ(e2e::FlashChangeRequests(journal), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(journal, "SYSCALL405 0 - -> 0")) << journal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRunEarlyFailure,
    ::testing::Values(
        EarlyFailureCase{"FisNameOutsideTheMap", kFitting, "", AddUnmappedEntry, 15, "P:-15:",
                         "fail to backup old patch info "},
        EarlyFailureCase{"BackupOtherThanItsPartition", kFitting, "", UndersizeRdGz, 15, "P:-15:",
                         "backup [/tmp/patch/b@ckup/mtd_rd.gz] does not hold the 720896 bytes of its partition"},
        EarlyFailureCase{"EntryOverTheNextOne", kFitting, "", OversizeVendor, 18, "P:-18:",
                         "the FIS directory puts [vendor] at 0x401E0000-0x40210000 over [RedBoot Config] at "
                         "0x40200000-0x40210000"},
        EarlyFailureCase{"ZImageRecordedOverRdGz", kFitting, "", ZImageOverRdGz, 18, "P:-18:",
                         "the FIS directory puts [zImage] at 0x40040000-0x40140000 over [rd.gz] at "
                         "0x40120000-0x401E0000"},
        // zImage must grow by more blocks than rd.gz and the bootloader can spare.
        EarlyFailureCase{"RebalancingImpossible", {0x1A0000, 0x20000}, "", nullptr, 20, "P:-20:",
                         "negative balance"},
        EarlyFailureCase{"FisWithoutEndMark", kFitting, "", DropEndMark, 18, "P:-18:", "fail to get partition info"},
        EarlyFailureCase{"FisWithoutEntries", kFitting, "", EmptyDirectory, 18, "P:-18:", "fail to get partition info"},
        EarlyFailureCase{"ImagesBeyondTheFlash", {0x220001, 0x20000}, "", nullptr, 19, "P:-19:",
                         "fail to initialize patch info "},
        EarlyFailureCase{"FlashBufferRefused", kFitting, "SYSCALL405 1 1 EBUSY", nullptr, 23, "A:-23:",
                         "fail to malloc mtd driver buffer, error = 16"}),
    NameOfCase);

// Names are looked up ignoring case; the rollback gives every entry back its name as the
// directory spelled it.
TEST(FlashRunModes, FisNamesInOtherCaseAreRestoredAsSpelled)
{
    FlashRun run(kFitting);
    EditFis(run, UpperCaseNames);
    run.FailPostAction();
    const testutil::TempDir expected;
    testutil::WriteFile(expected / "chip", run.File("/sim/flash/chip"));
    testutil::WriteFile(expected / "geometry", run.File("/sim/flash/geometry"));
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, kPostActionFailed);
    EXPECT_TRUE(result.Logged("Finish updating [rd.gz]"));
    EXPECT_EQ(flashchip::Compare(expected.path, run.Box().Host("/sim/flash")), "");
}

// The FIS directory goes back byte for byte before the partitions do, in one rewrite of its
// block, and no entry is rewritten on its own: a device that refuses every further entry rewrite
// has its flash back as it was.
TEST(FlashRunModes, FisDirectoryIsRestoredWholeFirst)
{
    FlashRun run(kFitting);
    run.Box().WriteFile("/sim/faults", "WRITE /dev/mtd2 1-3 EIO\nMODIFY_FIS /dev/mtd5 2-9 EIO\n");
    const sandbox::RunResult result = run.Run(false);
    EXPECT_EQ(result.exitStatus, 20);
    ExpectRolledBack(run, result);
    size_t erases = 0;
    for (const std::string &line : Lines(run.File("/sim/journal")))
        erases += line.rfind("MEMERASE /dev/mtd5 ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(erases, 1u) << run.File("/sim/journal");
}

} // namespace
