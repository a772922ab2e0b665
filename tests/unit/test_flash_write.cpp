// The flash patch table and the writing of the flash partitions, called in-process inside the
// sandbox against the simulated NOR chip.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "flash_test_util.h"
#include "updater.h"

namespace {

using flashtest::Journal;
using flashtest::SetFisEntry;

constexpr const char *kPatchDir = "/tmp/patch";
constexpr uint32_t kBlock = 0x10000;
// The generated chip's windows: RedBoot, zImage, rd.gz, vendor, "RedBoot Config", "FIS Directory".
constexpr std::array<uint32_t, 6> kSixWindows = {0x40000, 0xE0000, 0xC0000, 0x20000, 0x10000, 0x10000};

// Bytes of an image: a pattern unlike the chip's, so that a written partition shows.
std::string Image(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 13 + i / 509 + 5) % 251);
    return data;
}

// Inside: the patch directory with the given images, entered as the run enters it.
void EnterPatch(const std::vector<std::pair<std::string, std::string>> &images)
{
    for (const auto &[name, data] : images)
        testutil::WriteFile(std::string(kPatchDir) + "/" + name, data);
    std::filesystem::create_directories(kPatchDir);
    ASSERT_EQ(chdir(kPatchDir), 0);
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
}

// Inside: the FIS directory of the chip.
std::vector<FIS_ENTRY> ReadFis()
{
    int cb = 0;
    const int count = QUORMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &cb);
    std::vector<FIS_ENTRY> entries(std::max(count, 0));
    if (count > 0)
        QUORMTDGetPartitionInfo("/dev/mtd5", entries.data(), cb, &cb);
    return entries;
}

// Inside: the tables installed and filled as the run fills them; UPDTInitPatchInfo's result.
int InitTable(std::vector<FIS_ENTRY> &fis)
{
    UPDTInstallMtdTables();
    fis = ReadFis();
    return UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size()));
}

// Inside: the details of the journal's lines of one kind on one device, in order.
std::vector<std::string> Journalled(const std::string &kind, const std::string &device)
{
    std::istringstream journal(Journal());
    std::vector<std::string> details;
    std::string request, dev, detail;
    std::string line;
    while (std::getline(journal, line)) {
        std::istringstream fields(line);
        if (fields >> request >> dev >> detail && request == kind && dev == device)
            details.push_back(detail);
    }
    return details;
}

int CountLogged(const sandbox::RunResult &run, const std::string &text)
{
    return static_cast<int>(std::count_if(run.syslog.begin(), run.syslog.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

// Outside: runs the current test inside a sandbox holding the chip.
sandbox::RunResult RunInside(sandbox::Sandbox &box)
{
    sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return run;
}

// -------- the patch table --------

TEST(FlashTable, AMissingImageKeepsItsPartitionWithTheFisDataLength)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = RunInside(box);
        EXPECT_TRUE(run.Logged("file [zImage] not included in the patch package "));
        EXPECT_TRUE(run.Logged("flashsize = 0x00220000, eraseblock = 0x00010000"));
        return;
    }
    EnterPatch({});
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(gEraseBlockSize, kBlock);
    const PATCHINFO &zImage = gPatchInfo[1];
    EXPECT_EQ(zImage.start, 0x40040000u);
    EXPECT_EQ(zImage.size, 0xE0000u);
    EXPECT_EQ(zImage.datalen, static_cast<int32_t>(fis[1].data_length));
    EXPECT_EQ(zImage.balance, 0); // 14 blocks, data of 13 and a part
    for (int i = 0; i < gPatchInfoCount; ++i)
        EXPECT_EQ(gPatchInfo[i].fneedupdate, 0) << gPatchInfo[i].part;
}

struct BoundaryCase {
    std::string name;
    size_t cbImage;
    int result;
    int32_t balance;
    std::string logged;
};

class FlashTableBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// zImage's partition has 14 blocks of 0x10000; the whole flash 34.
TEST_P(FlashTableBoundary, CountsWholeEraseBlocks)
{
    const BoundaryCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = RunInside(box);
        EXPECT_TRUE(c.logged.empty() || run.Logged(c.logged)) << c.logged;
        return;
    }
    EnterPatch({{"zImage", Image(c.cbImage)}});
    std::vector<FIS_ENTRY> fis;
    EXPECT_EQ(InitTable(fis), c.result);
    EXPECT_EQ(gPatchInfo[1].fneedupdate, 1);
    EXPECT_EQ(gPatchInfo[1].datalen, static_cast<int32_t>(c.cbImage));
    EXPECT_EQ(gPatchInfo[1].balance, c.balance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashTableBoundary,
    ::testing::Values(BoundaryCase{"ExactMultiple", 3 * kBlock, 0, 11, "nblock[3] balance[11] fneedupdate[1]"},
                      BoundaryCase{"OneByteMore", 3 * kBlock + 1, 0, 10, "nblock[4] balance[10] fneedupdate[1]"},
                      BoundaryCase{"WholePartition", 14 * kBlock, 0, 0, ""},
                      BoundaryCase{"OneByteOverThePartition", 14 * kBlock + 1, 0, -1, ""},
                      BoundaryCase{"FlashLimitEqualPasses", 34 * kBlock, 0, -20, ""},
                      BoundaryCase{"FlashLimitOneMoreFails", 34 * kBlock + 1, -1, -21,
                                   "the binary size exceeds flash size limit(total = 35)"}),
    NameOfCase);

struct BootloaderCase {
    std::string name;
    bool oneByteDiffers;
    int32_t fneedupdate;
};

class FlashTableBootloader : public ::testing::TestWithParam<BootloaderCase> {};

// The bootloader's partition holds its image followed by erased bytes: an image equal to the
// partition once padded with 0xFF is kept, one that differs in a byte is written. The padded
// copy is made afresh, never through a link left at its name.
TEST_P(FlashTableBootloader, ComparesThePaddedImageWithThePartition)
{
    const BootloaderCase &c = GetParam();
    constexpr size_t kImageBytes = 0x30000;
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        std::string chip = testutil::ReadFile(box.Host("/sim/flash/chip"));
        std::fill(chip.begin() + kImageBytes, chip.begin() + kSixWindows[0], '\xff');
        box.WriteFile("/sim/flash/chip", chip);
        box.WriteFile("/tmp/victim", "keep");
        const sandbox::RunResult run = RunInside(box);
        EXPECT_EQ(run.Logged("Skipping RedBoot.msys due to the checksum matches"), c.fneedupdate == 0);
        std::string victim;
        EXPECT_TRUE(box.ReadFile("/tmp/victim", victim));
        EXPECT_EQ(victim, "keep");
        return;
    }
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/imgbuff.tmp"), 0);
    std::string image = testutil::ReadFile("/dev/mtd0").substr(0, kImageBytes);
    if (c.oneByteDiffers)
        image[kImageBytes / 2] ^= 0x10;
    EnterPatch({{kBootloaderFile, image}});
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(gPatchInfo[0].fneedupdate, c.fneedupdate);
    EXPECT_EQ(gPatchInfo[0].datalen, c.fneedupdate ? static_cast<int32_t>(kImageBytes)
                                                   : static_cast<int32_t>(fis[0].data_length));
    struct stat st;
    EXPECT_NE(lstat("/tmp/imgbuff.tmp", &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashTableBootloader,
                         ::testing::Values(BootloaderCase{"PaddedChecksumEqualIsKept", false, 0},
                                           BootloaderCase{"OneByteDiffersIsWritten", true, 1}),
                         NameOfCase);

// -------- writing --------

struct WritingCase {
    std::string name;
    uint32_t eraseSize;
    std::array<uint32_t, 6> sizes;
    size_t cbImage; // zImage, the one partition written
    std::string faults;
    int result; // UPDTDoPatch's
    int eraseAttempts; // attempts that erase /dev/mtd1 whole
    std::vector<std::pair<std::string, int>> logged; // text and how often
};

// The MEMERASE details of erasing a partition attempts times: 0x80000 steps, then erase blocks.
std::vector<std::string> ErasePlan(uint32_t size, uint32_t eraseSize, int attempts)
{
    std::vector<std::string> steps;
    auto add = [&steps](uint32_t offset, uint32_t length) {
        char text[32];
        snprintf(text, sizeof(text), "0x%x+0x%x", offset, length);
        steps.push_back(text);
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        uint32_t offset = 0;
        for (; offset + 0x80000 <= size; offset += 0x80000)
            add(offset, 0x80000);
        for (; offset < size; offset += eraseSize)
            add(offset, eraseSize);
    }
    return steps;
}

// Window sizes are whole erase blocks, or end within the first 0x1000 bytes of one, so that the
// partitions kept need no blocks of the others.
class FlashWriting : public ::testing::TestWithParam<WritingCase> {};

TEST_P(FlashWriting, ErasesWritesAndVerifies)
{
    const WritingCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashchip::MakeLayout(box.Host("/sim/flash"), c.eraseSize, c.sizes);
        if (!c.faults.empty())
            box.WriteFile("/sim/faults", c.faults);
        const sandbox::RunResult run = RunInside(box);
        for (const auto &[text, times] : c.logged)
            EXPECT_EQ(CountLogged(run, text), times) << text << ::testing::PrintToString(run.syslog);
        return;
    }
    const std::string image = Image(c.cbImage);
    EnterPatch({{"zImage", image}});
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), c.result);
    EXPECT_EQ(Journalled("MEMERASE", "/dev/mtd1"), ErasePlan(c.sizes[1], c.eraseSize, c.eraseAttempts));
    if (c.result == 0) {
        EXPECT_TRUE(testutil::ReadFile("/dev/mtd1").substr(0, image.size()) == image);
    }
}

const WritingCase kWritingCases[] = {
    {"Partition2560KiBTakesFiveFullSteps", kBlock, {kBlock, 0x280000, kBlock, kBlock, kBlock, kBlock}, 0x1234, "", 0, 1,
     {{"Try to Erase MTD Partition(/dev/mtd1), [0/3]", 1}, {"QUORMTDErasePartitionRange", 0}}},
    {"Partition2624KiBAddsOneEraseBlock", kBlock, {kBlock, 0x290000, 0x70000, kBlock, kBlock, kBlock}, 0x1234, "", 0,
     1, {}},
    // Refused before anything is erased: nothing to roll back.
    {"EraseBlockOf1MiBIsRefusedAtOnce", 0x100000, {0x100000, 0x100000, 0x100000, 0x100000, 0x100000, 0x100000},
     0x1234, "", kUpdtPatchRefused, 0,
     {{"ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", 1},
      {"Try to Update [/dev/mtd1] 0 counts failed ...", 1},
      {"Try to Erase MTD Partition", 1}}},
    {"EraseBlockOf512KiBIsAccepted", 0x80000, {0x80000, 0x100000, 0x80000, 0x80000, 0x80000, 0x80000}, 0x1234, "", 0, 1,
     {}},
    // The simulator refuses to unlock part of an erase block; the unlock answers as a kernel that
    // unlocks the blocks it touches would. No attempt gets to its erase: a refusal.
    {"Partition176KiBFailsThreeRestOfSizeAttempts", kBlock, {kBlock, 0x2C000, 0x21000, 0x11000, 0x11000, 0x11000},
     0x1000, "MEMUNLOCK /dev/mtd1 * STALE\n", kUpdtPatchRefused, 0,
     {{"QUORMTDErasePartition() fail, Erase MTD rest of size fail !!", 3},
      {"Try to Update [/dev/mtd1] 3 counts failed ...", 1}}},
    // The first write of 0x4000 bytes stores its middle byte, 8192, wrong: the second compared
    // chunk differs, and the next attempt erases and writes the partition again.
    {"VerifyMismatchInChunkTwoIsRetried", kBlock, kSixWindows, 0x8000, "WRITE /dev/mtd1 1 FLIP\n", 0, 2,
     {{"compare file [/tmp/patch/zImage] vs [/dev/mtd1] error at offset 0x8192", 1},
      {"Try to Verify MTD Partition(/dev/mtd1), [1/3]", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlashWriting, ::testing::ValuesIn(kWritingCases),
                         NameOfCase);

} // namespace

namespace {

// -------- progress --------

struct ProgressCase {
    std::string name;
    std::string faults;
    int result;
    std::string progress; // the last record
};

class FlashProgress : public ::testing::TestWithParam<ProgressCase> {};

// Two images of 1 MiB into partitions of exactly 1 MiB: the work is 7.7 times the 2 MiB of
// images; erasing (5 × 2 MiB), writing and verifying (2 × 2 MiB) reach 36 of the 40 points.
TEST_P(FlashProgress, RunsFromSixtyByTheWeightedWork)
{
    const ProgressCase &c = GetParam();
    constexpr uint32_t kMiB = 0x100000;
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashchip::MakeLayout(box.Host("/sim/flash"), kBlock, {kBlock, kMiB, kMiB, kBlock, kBlock, kBlock});
        if (!c.faults.empty())
            box.WriteFile("/sim/faults", c.faults);
        RunInside(box);
        return;
    }
    EnterPatch({{"zImage", Image(kMiB)}, {"rd.bin", Image(kMiB)}});
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), c.result);
    EXPECT_EQ(gProgressTotal, static_cast<uint64_t>(2.0 * kMiB * 7.7));
    EXPECT_EQ(testutil::ReadFile(kProgressPath), c.progress);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashProgress,
    ::testing::Values(ProgressCase{"LastReportIs96", "", 0, "P:96:      "},
                      // Every attempt at the first partition starts with a report and fails
                      // before any change: a refusal.
                      ProgressCase{"FirstReportIs60", "MEMUNLOCK /dev/mtd1 * EIO\n", kUpdtPatchRefused, "P:60:      "}),
    NameOfCase);

// With no image to write there is no measure of the work, and no report.
TEST(FlashProgressTotal, NothingToWriteReportsNothing)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        RunInside(box);
        return;
    }
    EnterPatch({});
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_EQ(gProgressTotal, 0u);
    EXPECT_FALSE(std::filesystem::exists(kProgressPath));
}

// -------- refused before the first change --------

struct RefusedCase {
    std::string name;
    std::vector<std::pair<std::string, size_t>> images;
    std::string logged;
};

class FlashRefused : public ::testing::TestWithParam<RefusedCase> {};

// A patch the table cannot write is refused before any partition is touched, as such: there is
// nothing to roll back.
TEST_P(FlashRefused, LeavesTheFlashUntouched)
{
    const RefusedCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = RunInside(box);
        EXPECT_TRUE(run.Logged(c.logged)) << c.logged << ::testing::PrintToString(run.syslog);
        return;
    }
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto &[name, size] : c.images)
        images.emplace_back(name, Image(size));
    EnterPatch(images);
    const std::string chipBefore = testutil::ReadFile("/sim/flash/chip");
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), kUpdtPatchRefused);
    const std::string journal = Journal();
    for (const char *szKind : {"MODIFY_PARTITION ", "MEMUNLOCK ", "MEMERASE ", "WRITE ", "MODIFY_FIS "})
        EXPECT_EQ(journal.find(szKind), std::string::npos) << szKind;
    EXPECT_TRUE(testutil::ReadFile("/sim/flash/chip") == chipBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashRefused,
    ::testing::Values(RefusedCase{"ImageOfZeroBytes", {{"zImage", 0}}, "image [/tmp/patch/zImage] of 0 bytes"},
                      // The bootloader takes a block of rd.gz: zImage between them moves, but the
                      // patch has no image to write there.
                      RefusedCase{"MovedPartitionWithoutImage", {{kBootloaderFile, 0x50000}, {"rd.bin", kBlock}},
                                  "image [/tmp/patch/zImage] of [zImage] cannot be read"},
                      RefusedCase{"FixedPartitionMustGrow", {{"vendor", 0x20001}}, "fail to resize"}),
    NameOfCase);

// -------- the layout before the first change --------

// zImage recorded with two blocks more, over rd.gz: what a cut between the two entry changes
// of a rebalancing leaves.
void ZImageOverRdGz(std::string &chip) { SetFisEntry(chip, 1, 0x40040000, 0x100000); }
// A seventh entry past the directory's end, the end of the flash.
void EntryPastTheFlash(std::string &chip) { SetFisEntry(chip, 6, 0x40220000, kBlock, "spare"); }
// A seventh entry of no bytes covers nothing.
void EmptyEntry(std::string &chip) { SetFisEntry(chip, 6, 0, 0, "spare"); }
// rd.gz lies before zImage on the flash; the rebalancing takes table order for flash order.
void RdGzBeforeZImage(std::string &chip)
{
    SetFisEntry(chip, 1, 0x40100000, 0xE0000);
    SetFisEntry(chip, 2, 0x40040000, 0xC0000);
}

// "RedBoot Config" after the directory, at the chip's end: the window the device reports for it
// ("/dev/mtd4") is whole, so it lies inside the chip.
void ConfigAfterTheDirectory(std::string &chip)
{
    SetFisEntry(chip, 4, 0x40210000, kBlock);
    SetFisEntry(chip, 5, 0x40200000, kBlock);
}

// "RedBoot Config" and the directory a block lower, vendor after them recorded one block long,
// though the window the device reports for it ("/dev/mtd3") is two, and a seventh entry in that
// window's second block: the flash ends with vendor's entry, not with its window.
void EntryPastAWindowLargerThanItsEntry(std::string &chip)
{
    SetFisEntry(chip, 4, 0x401E0000, kBlock);
    SetFisEntry(chip, 5, 0x401F0000, kBlock);
    SetFisEntry(chip, 3, 0x40200000, kBlock);
    // Its data within the one block, so that the table has nothing to grow.
    const uint32_t dataLength = kBlock - 0x1000;
    memcpy(&chip[flashtest::kMtd5Offset + 256 * 3 + offsetof(FIS_ENTRY, data_length)], &dataLength, 4);
    SetFisEntry(chip, 6, 0x40210000, kBlock, "spare");
}

struct LayoutCase {
    std::string name;
    void (*editFis)(std::string &chip); // or none
    std::vector<std::pair<std::string, size_t>> images;
    std::string directoryImage; // an image that is a directory, or none
    int code;
    std::string logged;
    std::string asked = ""; // journal lines of the device's reports beyond the directory's
};

class FlashLayout : public ::testing::TestWithParam<LayoutCase> {};

// The directory as read, and as the table plans it, must place each partition inside the flash
// and none over another; the check itself changes nothing.
TEST_P(FlashLayout, IsCheckedBeforeAnyChange)
{
    const LayoutCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        if (c.editFis != nullptr) {
            std::string chip = testutil::ReadFile(box.Host("/sim/flash/chip"));
            c.editFis(chip);
            box.WriteFile("/sim/flash/chip", chip);
        }
        const sandbox::RunResult run = RunInside(box);
        if (c.logged.empty())
            EXPECT_FALSE(run.Logged("UPDTCheckFlashLayout")) << ::testing::PrintToString(run.syslog);
        else
            EXPECT_TRUE(run.Logged(c.logged)) << c.logged << ::testing::PrintToString(run.syslog);
        return;
    }
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto &[name, size] : c.images)
        images.emplace_back(name, Image(size));
    EnterPatch(images);
    if (!c.directoryImage.empty())
        std::filesystem::create_directories(std::string(kPatchDir) + "/" + c.directoryImage);
    const std::string chipBefore = testutil::ReadFile("/sim/flash/chip");
    std::vector<FIS_ENTRY> fis;
    ASSERT_EQ(InitTable(fis), 0);
    const std::vector<PATCHINFO> table(gPatchInfo, gPatchInfo + gPatchInfoCount);
    EXPECT_EQ(UPDTCheckFlashLayout(fis.data(), static_cast<int>(fis.size())), c.code);
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(gPatchInfo[i].start, table[i].start) << table[i].part;
        EXPECT_EQ(gPatchInfo[i].size, table[i].size) << table[i].part;
        EXPECT_EQ(gPatchInfo[i].balance, table[i].balance) << table[i].part;
    }
    EXPECT_EQ(Journal(), "MEMGETINFO /dev/mtd5 - -> 0\n" + c.asked);
    EXPECT_TRUE(testutil::ReadFile("/sim/flash/chip") == chipBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashLayout,
    ::testing::Values(
        LayoutCase{"SoundLayoutPasses", nullptr, {{"zImage", 0x30123}}, "", UPDT_OK, ""},
        // zImage grows into rd.gz's spare blocks, rd.gz moves up: sound.
        LayoutCase{"RebalancedLayoutPasses", nullptr, {{"zImage", 0xF0001}, {"rd.bin", kBlock}}, "", UPDT_OK, ""},
        LayoutCase{"EmptyEntryPasses", EmptyEntry, {{"zImage", 0x30123}}, "", UPDT_OK, ""},
        LayoutCase{"OverlappingEntriesAreRefused", ZImageOverRdGz, {{"zImage", 0x30123}}, "", UPDT_ERR_READ_FIS,
                   "the FIS directory puts [zImage] at 0x40040000-0x40140000 over [rd.gz] "
                   "at 0x40120000-0x401E0000"},
        LayoutCase{"ConfigAfterTheDirectoryPasses", ConfigAfterTheDirectory, {{"zImage", 0x30123}}, "", UPDT_OK, "",
                   "MEMGETINFO /dev/mtd4 - -> 0\n"},
        LayoutCase{"EntryPastAWindowLargerThanItsEntryIsRefused", EntryPastAWindowLargerThanItsEntry, {}, "",
                   UPDT_ERR_READ_FIS,
                   "the FIS directory puts [spare] at 0x40210000-0x40220000, outside the flash "
                   "0x40000000-0x40210000",
                   "MEMGETINFO /dev/mtd3 - -> 0\n"},
        LayoutCase{"EntryOutsideTheFlashIsRefused", EntryPastTheFlash, {}, "", UPDT_ERR_READ_FIS,
                   "the FIS directory puts [spare] at 0x40220000-0x40230000, outside the flash "
                   "0x40000000-0x40220000"},
        // zImage, after rd.gz on the flash, takes one of its blocks and grows over vendor.
        LayoutCase{"PlanOverAFixedPartitionIsRefused", RdGzBeforeZImage, {{"zImage", 0xE0001}, {"rd.bin", kBlock}},
                   "", UPDT_ERR_INIT_TABLE,
                   "the planned layout puts [zImage] at 0x40100000-0x401F0000 over [vendor] at 0x401E0000-0x40200000"},
        LayoutCase{"ImpossibleRebalancingIsRefused", nullptr, {{"vendor", 0x20001}}, "", UPDT_ERR_TOO_OLD_OR_WRITE,
                   "negative balance"},
        LayoutCase{"UnreadableImageIsRefused", nullptr, {{"zImage", 0x30123}}, "rd.bin", UPDT_ERR_TOO_OLD_OR_WRITE,
                   "image [/tmp/patch/rd.bin] of [rd.gz] cannot be read"}),
    NameOfCase);

// -------- copy and verify --------

// An image whose length is not what the table says fails the copy and the verify, though both
// go through it whole; nothing to copy is refused without a word.
TEST(FlashCopy, ALengthOtherThanExpectedFails)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        const sandbox::RunResult run = RunInside(box);
        EXPECT_EQ(CountLogged(run, "read file [/tmp/patch/zImage] only 4196 bytes, 4096 bytes needed"), 2);
        EXPECT_EQ(CountLogged(run, "read file [/tmp/patch/zImage] only 4196 bytes, 8192 bytes needed"), 2);
        EXPECT_FALSE(run.Logged("UPDTCopyFile) open"));
        return;
    }
    EnterPatch({{"zImage", Image(0x1000 + 100)}});
    ASSERT_EQ(QUORMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_EQ(UPDTCopyFile("/tmp/patch/zImage", "/dev/mtd1", 0x1000, 0x4000), -1);
    EXPECT_EQ(UPDTVerifyFile("/tmp/patch/zImage", "/dev/mtd1", 0x1000, 0x2000), -1);
    EXPECT_EQ(UPDTVerifyFile("/tmp/patch/zImage", "/dev/mtd1", 0x1000 + 100, 0x2000), 0);
    // Shorter than expected: the partition's tail would be left erased.
    EXPECT_EQ(UPDTCopyFile("/tmp/patch/zImage", "/dev/mtd1", 0x2000, 0x4000), -1);
    EXPECT_EQ(UPDTVerifyFile("/tmp/patch/zImage", "/dev/mtd1", 0x2000, 0x2000), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/patch/zImage", "/dev/mtd1", 0, 0x4000), -1);
    EXPECT_EQ(UPDTCopyFile("/tmp/patch/zImage", "/dev/mtd1", 0x1000, 0), -1);
    EXPECT_EQ(UPDTCopyFile(nullptr, "/dev/mtd1", 0x1000, 0x4000), -1);
}

} // namespace
