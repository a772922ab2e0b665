// The flash operations of the eight-partition layout, called in-process inside the sandbox
// against the simulated driver and its chip of 967 blocks of 16384 bytes.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "flash_test_util.h"
#include "updater.h"

namespace {

using flashtest::Chip;
using flashtest::Journal;
using flashtest::kMsysBlock;
using flashtest::kMsysCounts;

// InstallTable changes into this directory, so the relative names given to mkfifo and symlink
// below land beside the images.
constexpr const char *kPatchDir = "/tmp/patch";
// Both arrays are indexed by position n, which is also the n of /dev/mtdn and of the backup name
// mtd_<part>.
const char *const kParts[kMsysPartitions] = {"loader", "kernel", "rootfs", "config", "data", "extra", "small", "last"};
const char *const kFiles[kMsysPartitions] = {"loader.img", "kernel.img", "rootfs.img", "config.img",
                                            "data.img",   "extra.img",  "small.img",  "last.img"};

// Inside: a table of count positions, entered in the patch directory as a run would be.
void InstallTable(int count = kMsysPartitions)
{
    // Clearing the whole table resets balance, fneedupdate and datalen from any earlier test;
    // positions from count up stay zero with null names.
    memset(gPatchInfo, 0, sizeof(gPatchInfo));
    for (int n = 0; n < count; ++n) {
        gPatchInfo[n].part = kParts[n];
        gPatchInfo[n].file = kFiles[n];
        gPatchInfo[n].frequired = 1;
    }
    gPatchInfoCount = count;
    // Erase block size starts unknown; InitPatchInfo sets it, and tests that skip InitPatchInfo
    // set kMsysBlockSize themselves.
    gEraseBlockSize = 0;
    gGroupUpdate = 0;
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPatchDir);
    // A directory left by an earlier run makes mkdir fail, which is harmless; the chdir is what
    // must succeed.
    mkdir(kPatchDir, 0755);
    ASSERT_EQ(chdir(kPatchDir), 0);
}

// Bytes of position n's image: a pattern unlike the chip's and without 0xFF.
std::string Image(int n, size_t size)
{
    // Each byte is (13 i + i / 509 + 5 + 17 n) % 251, so it stays within 0..250 and is never the
    // erased value 0xFF; for n = 1 the first byte is 22. The n term makes images of different
    // positions differ.
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 13 + i / 509 + 5 + n * 17) % 251);
    return data;
}

std::string WriteImage(int n, size_t size)
{
    const std::string data = Image(n, size);
    testutil::WriteFile(std::string(kPatchDir) + "/" + kFiles[n], data);
    return data;
}

// For n = 1 this gives "/tmp/patch/b@ckup/mtd_kernel", the name the rollback and the re-partition
// pass to dd.
std::string BackupPath(int n) { return std::string(kPatchDir) + "/b@ckup/mtd_" + kParts[n]; }

// Inside: each partition's bytes as they are now, saved in "b@ckup" under its name.
std::vector<std::string> MakeBackups()
{
    std::vector<std::string> backups;
    for (int n = 0; n < kMsysPartitions; ++n) {
        // The whole device n is read, so each backup is exactly its partition's current size.
        backups.push_back(testutil::ReadFile("/dev/mtd" + std::to_string(n)));
        testutil::WriteFile(BackupPath(n), backups.back());
    }
    return backups;
}

// Inside: the table installed, the layout read into entries, every partition backed up.
std::vector<std::string> StartWithBackups(FIS_ENTRY (&entries)[kMsysPartitions])
{
    InstallTable();
    // EXPECT rather than ASSERT, because ASSERT can only return from a function returning void.
    EXPECT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    return MakeBackups();
}

// Inside: the chip's bytes of each position, after a request that takes dd's writes into it.
std::vector<std::string> ChipPartitions(FIS_ENTRY (&entries)[kMsysPartitions])
{
    // The layout is read again because a re-partition moves each partition's base; Chip then reads
    // flash_base for size bytes.
    EXPECT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    std::vector<std::string> parts;
    for (const FIS_ENTRY &entry : entries)
        parts.push_back(Chip(entry.flash_base, entry.size));
    return parts;
}

// Erased flash reads as 0xFF, so a partition holding a shorter image is expected to end with this
// many such bytes.
std::string Erased(size_t size) { return std::string(size, '\xff'); }

// Each test first runs outside: this builds a sandbox with the simulated flash, lets prepare add
// files or binds, and runs the same test again inside, where it does the real work. check then
// looks at the inside run's output.
void RunInsideMsysSandbox(const std::function<void(sandbox::Sandbox &)> &prepare = nullptr,
                          const std::function<void(const sandbox::RunResult &)> &check = nullptr)
{
    sandbox::Sandbox box;
    flashtest::AddMsysFlash(box);
    if (prepare)
        prepare(box);
    const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    // A nonzero exit from the inside run fails the outside test and shows its output.
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    if (check)
        check(run);
}

// Runs the current test with a "dd" that writes nothing and appends to "/tmp/dd.log" one line per
// call: the progress record's first six bytes as it finds them, "|", then its arguments in [].
void RunWithLoggingDd()
{
    testutil::TempDir stub;
    // head's errors are discarded, so a missing progress file gives an empty prefix; printf '[%s]'
    // prints each argument in its own brackets, making argument boundaries visible. The stub
    // copies nothing, so the chip is left alone.
    testutil::WriteFile(stub / "dd", "#!/bin/sh\n{ head -c 6 /tmp/update.progress 2>/dev/null; printf '|';"
                                     " printf '[%s]' \"$@\"; echo; } >> /tmp/dd.log\n");
    chmod((stub / "dd").c_str(), 0755);
    RunInsideMsysSandbox([&stub](sandbox::Sandbox &box) { box.Bind(stub / "dd", "/usr/bin/dd"); });
}

// --- the table read and the patch table -------------------------------------------------------

TEST(MsysPartitionInfo, NamesComeFromTheTableBoundedAndEmptyWhereItEnds)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    InstallTable(6);
    // The 22-character name keeps only FIS_NAME_SIZE bytes: the expected 16 characters and no
    // terminator. "extra" is padded with 11 zero bytes to the same 16.
    gPatchInfo[0].part = "a-name-of-twenty-chars";
    FIS_ENTRY entries[kMsysPartitions];
    // The 0x5a fill shows which fields the read writes: mem_base keeps 0x5a5a5a5a, and positions 6
    // and 7, past the six-entry table, get all-zero names.
    memset(entries, 0x5a, sizeof(entries));
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    EXPECT_EQ(std::string(entries[0].name, FIS_NAME_SIZE), "a-name-of-twenty");
    EXPECT_EQ(std::string(entries[5].name, FIS_NAME_SIZE), std::string("extra") + std::string(11, '\0'));
    EXPECT_EQ(std::string(entries[6].name, FIS_NAME_SIZE), std::string(FIS_NAME_SIZE, '\0'));
    EXPECT_EQ(std::string(entries[7].name, FIS_NAME_SIZE), std::string(FIS_NAME_SIZE, '\0'));
    // Each base is the sum of the sizes before it, and sizes come from kMsysCounts whatever the
    // table holds.
    uint32_t base = 0;
    for (int n = 0; n < kMsysPartitions; ++n) {
        EXPECT_EQ(entries[n].flash_base, base) << n;
        EXPECT_EQ(entries[n].size, kMsysCounts[n] * kMsysBlock) << n;
        EXPECT_EQ(entries[n].data_length, kMsysCounts[n] * kMsysBlock) << n;
        EXPECT_EQ(entries[n].mem_base, 0x5a5a5a5au) << n;
        base += entries[n].size;
    }
    // The read costs the driver exactly one call.
    EXPECT_EQ(Journal(), "MSYS_GET_PARTITIONS /dev/mtd0 - -> 0\n");
}

struct InitCase {
    const char *name;
    // An empty string leaves the sandbox's default windows.
    std::string msys;   // "/sim/msys", or "" for the table the windows give
    int image;          // position with an image, or -1
    size_t imageBytes;  // its size
    int result;
    const char *szLog;  // a line expected in the log
};

class MsysInitPatchInfo : public ::testing::TestWithParam<InitCase> {};

// Images the patch brings and data the partitions keep count alike against the 967 blocks.
TEST_P(MsysInitPatchInfo, CountsEveryPositionAgainstTheFlash)
{
    const InitCase &c = GetParam();
    if (!sandbox::Inside()) {
        return RunInsideMsysSandbox(
            [&c](sandbox::Sandbox &box) {
                if (!c.msys.empty())
                    box.WriteFile("/sim/msys", c.msys);
            },
            [&c](const sandbox::RunResult &run) { EXPECT_TRUE(run.Logged(c.szLog)) << c.szLog; });
    }
    InstallTable();
    if (c.image >= 0)
        WriteImage(c.image, c.imageBytes);
    FIS_ENTRY entries[kMsysPartitions];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    // The result and the log line are the case's; the erase block size is set in every case, the
    // failing ones included.
    EXPECT_EQ(UPDTMSysInitPatchInfo(entries, kMsysPartitions), c.result);
    EXPECT_EQ(gEraseBlockSize, kMsysBlockSize);
    if (c.image >= 0) {
        // The image's position is marked for update with its exact byte length.
        EXPECT_EQ(gPatchInfo[c.image].fneedupdate, 1);
        EXPECT_EQ(gPatchInfo[c.image].datalen, static_cast<int32_t>(c.imageBytes));
    }
}

// The windows' sizes in blocks 64, 256, 320, 128, 64, 64, 39, 32 make 967; data lengths as given.
const std::string kFullTable = "0x100000 0x100000\n0x400000 0x400000\n0x500000 0x500000\n0x200000 0x200000\n"
                               "0x100000 0x100000\n0x100000 0x100000\n0x9c000 0x9c000\n";

// Kernel's window is 256 blocks: 0x400000 bytes fills it with balance 0, and one byte more needs a
// 257th block, 968 in all against 967. The added last line asks one byte over 0x80000, 32 blocks,
// so 33 and again 968. 16385 bytes take 2 blocks, leaving 37 of small's 39; its start is 896
// blocks in, 0xE00000.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsysInitPatchInfo,
    ::testing::Values(
        InitCase{"NoImages967Blocks", "", -1, 0, 0, "Available flash units = 967 blocks, eraseblock = 16384 bytes"},
        InitCase{"ImageFillingItsPartition", "", 1, 256 * 0x4000, 0,
                 "PATCHINFO: partition[kernel] file[kernel.img] start = [0x00100000] size[0x4194304] "
                 "datalen=[0x00400000] nblock[256] balance[0] fneedupdate[1]"},
        InitCase{"OneByteOverIsAFurtherBlock", "", 1, 256 * 0x4000 + 1, -1,
                 "the binary size exceeds flash size limit(total = 968 blocks)"},
        InitCase{"ExtraBlockInAMissingImage", kFullTable + "0x80000 0x80001\n", -1, 0, -1,
                 "the binary size exceeds flash size limit(total = 968 blocks)"},
        InitCase{"SmallImage16385BytesIsTwoBlocks", "", 6, 16385, 0,
                 "PATCHINFO: partition[small] file[small.img] start = [0x00E00000] size[0x638976] "
                 "datalen=[0x00004001] nblock[2] balance[37] fneedupdate[1]"}),
    NameOfCase);

// --- refusals before any request --------------------------------------------------------------

struct RefusalCase {
    const char *name;
    // Receives the eight hand-made entries from the test below.
    std::function<int(FIS_ENTRY *)> call; // given eight entries of the layout as it is
};

class MsysRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MsysRefusal, FailsAndAsksNothingOfTheDriver)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    InstallTable();
    FIS_ENTRY entries[kMsysPartitions];
    // The entries are built by hand rather than read, so the journal stays empty unless the
    // refused call itself reaches the driver.
    memset(entries, 0, sizeof(entries));
    for (int n = 0; n < kMsysPartitions; ++n) {
        strcpy(entries[n].name, kParts[n]);
        entries[n].size = kMsysCounts[n] * kMsysBlock;
    }
    EXPECT_EQ(GetParam().call(entries), -1);
    // An empty journal shows the refusal came before any driver call.
    EXPECT_EQ(Journal(), "");
}

// A table with one partition that must grow by a block.
void NeedOneBlockMore()
{
    // Kernel lacks a block and rootfs has five to spare, which sends DoPatch toward a
    // re-partition.
    gPatchInfo[1].balance = -1;
    gPatchInfo[2].balance = 5;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsysRefusal,
    ::testing::Values(
        RefusalCase{"FormatSevenCounts",
                    [](FIS_ENTRY *) { return UPDTMSysFormat(kMsysCounts, kMsysPartitions - 1); }},
        RefusalCase{"FormatCountsOf968",
                    [](FIS_ENTRY *) {
                        // 64 + 256 + 320 + 128 + 64 + 64 + 40 + 32 = 968, one block past the chip.
                        const uint32_t counts[8] = {64, 256, 320, 128, 64, 64, 40, 32};
                        return UPDTMSysFormat(counts, kMsysPartitions);
                    }},
        RefusalCase{"FormatCountsWrappingIn32Bits",
                    [](FIS_ENTRY *) {
                        // In 32 bits 0xFFFFFFFF + 2 wraps to 1, a total that would pass a plain
                        // sum check.
                        const uint32_t counts[8] = {0xFFFFFFFFu, 2, 0, 0, 0, 0, 0, 0};
                        return UPDTMSysFormat(counts, kMsysPartitions);
                    }},
        RefusalCase{"InitFewerEntriesThanTheTable",
                    [](FIS_ENTRY *pEntries) { return UPDTMSysInitPatchInfo(pEntries, kMsysPartitions - 1); }},
        RefusalCase{"InitTableBeyondTheLayout",
                    [](FIS_ENTRY *pEntries) {
                        // Nine positions, one more than the layout has.
                        gPatchInfoCount = kMsysPartitions + 1;
                        return UPDTMSysInitPatchInfo(pEntries, kMsysPartitions + 1);
                    }},
        RefusalCase{"DoPatchFewerEntriesThanTheTable",
                    [](FIS_ENTRY *pEntries) {
                        int flag = 0;
                        return UPDTMSysDoPatch(pEntries, kMsysPartitions - 1, &flag);
                    }},
        RefusalCase{"DoPatchWithoutAFlag",
                    [](FIS_ENTRY *pEntries) { return UPDTMSysDoPatch(pEntries, kMsysPartitions, nullptr); }},
        RefusalCase{"DoPatchUnknownEraseBlockSize",
                    [](FIS_ENTRY *pEntries) {
                        NeedOneBlockMore();
                        int flag = 0;
                        const int result = UPDTMSysDoPatch(pEntries, kMsysPartitions, &flag);
                        // The flag must stay 0; if it was set, returning 1 fails the case, which
                        // expects -1.
                        return flag == 0 ? result : 1;
                    }},
        RefusalCase{"DoPatchGroupUpdateWithoutAnImage",
                    [](FIS_ENTRY *pEntries) {
                        NeedOneBlockMore();
                        gEraseBlockSize = kMsysBlockSize;
                        // A group update asks for images, and none was written.
                        gGroupUpdate = 1;
                        int flag = 0;
                        return UPDTMSysDoPatch(pEntries, kMsysPartitions, &flag);
                    }},
        // dd would wait for the FIFO's writer for good, or copy the device until the partition is full.
        RefusalCase{"DoPatchFifoImage",
                    [](FIS_ENTRY *pEntries) {
                        NeedOneBlockMore();
                        gEraseBlockSize = kMsysBlockSize;
                        EXPECT_EQ(mkfifo(kFiles[1], 0644), 0);
                        int flag = 0;
                        const int result = UPDTMSysDoPatch(pEntries, kMsysPartitions, &flag);
                        return flag == 0 ? result : 1;
                    }},
        RefusalCase{"DoPatchImageLinkedToADevice",
                    [](FIS_ENTRY *pEntries) {
                        gPatchInfo[0].fneedupdate = 1;
                        // The image name points at a device rather than a regular file.
                        EXPECT_EQ(symlink("/dev/zero", kFiles[0]), 0);
                        int flag = 0;
                        return UPDTMSysDoPatch(pEntries, kMsysPartitions, &flag);
                    }},
        RefusalCase{"RollBackSevenEntries",
                    [](FIS_ENTRY *pEntries) { return UPDTMSysRollBack(pEntries, kMsysPartitions - 1, 0); }},
        RefusalCase{"RollBackUnknownEraseBlockSize",
                    [](FIS_ENTRY *pEntries) { return UPDTMSysRollBack(pEntries, kMsysPartitions, 1); }},
        RefusalCase{"RollBackRepartitionedWithSixEntries",
                    [](FIS_ENTRY *pEntries) {
                        gPatchInfoCount = 6;
                        gEraseBlockSize = kMsysBlockSize;
                        // A re-partition rollback (flag 1) with six entries is refused.
                        return UPDTMSysRollBack(pEntries, 6, 1);
                    }}),
    NameOfCase);

// --- writing and rollback ---------------------------------------------------------------------

// "kernel" needs one block more than its partition and "rootfs" has blocks to spare: the flash
// is formatted and laid out anew, and every partition is written, from its image or its backup.
TEST(MsysDoPatch, NegativeBalanceRepartitionsAndWritesAllEight)
{
    if (!sandbox::Inside()) {
        return RunInsideMsysSandbox(nullptr, [](const sandbox::RunResult &run) {
            // The outside pass checks the inside run's log for the re-partition, one write from an
            // image, one from a backup, and the last partition finished.
            EXPECT_TRUE(run.Logged("NEED RE-PARTITION!!"));
            EXPECT_TRUE(run.Logged("szCmd=[/bin/dd if=\"/tmp/patch/kernel.img\" of=\"/dev/mtd1\" bs=16384]"));
            EXPECT_TRUE(run.Logged("szCmd=[/bin/dd if=\"/tmp/patch/b@ckup/mtd_loader\" of=\"/dev/mtd0\" bs=16384]"));
            EXPECT_TRUE(run.Logged("UPDTMSysDoPatch: Finish updating [last]"));
        });
    }
    FIS_ENTRY entries[kMsysPartitions];
    const std::vector<std::string> backups = StartWithBackups(entries);
    // 257 blocks give kernel a balance of -1. Rootfs at 100 blocks and 7 bytes takes 101 of its
    // 320, so it can give one up: the new layout is 64, 257, 319, and the total stays 967.
    const std::string kernel = WriteImage(1, 257 * kMsysBlock);
    const std::string rootfs = WriteImage(2, 100 * kMsysBlock + 7);
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, kMsysPartitions), 0);
    int flag = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries, kMsysPartitions, &flag), 0);
    // DoPatch sets the flag once it re-partitions.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Journal(), "MSYS_GET_PARTITIONS /dev/mtd0 - -> 0\n"
                         "MSYS_FORMAT /dev/mtd0 967 -> 0\n"
                         "MSYS_SET_PARTITIONS /dev/mtd0 64,257,319,128,64,64,39,32 -> 0\n");
    FIS_ENTRY after[kMsysPartitions];
    const std::vector<std::string> parts = ChipPartitions(after);
    EXPECT_EQ(parts[1], kernel);
    // Rootfs's new partition is 319 blocks: the image, then erased bytes to its end.
    EXPECT_EQ(parts[2], rootfs + Erased(319 * kMsysBlock - rootfs.size()));
    for (int n : {0, 3, 4, 5, 6, 7})
        EXPECT_EQ(parts[n], backups[n]) << n;
}

// A flash re-partitioned earlier is rewritten whole, without a further format.
TEST(MsysDoPatch, FlagAlreadySetRewritesEveryPartition)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    FIS_ENTRY entries[kMsysPartitions];
    const std::vector<std::string> backups = StartWithBackups(entries);
    const std::string config = WriteImage(3, 3 * kMsysBlock);
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, kMsysPartitions), 0);
    // The test formats the chip itself, to the same counts, and then passes flag 1 as if DoPatch
    // had done it.
    ASSERT_EQ(UPDTMSysFormat(kMsysCounts, kMsysPartitions), 0);
    const std::string formatted = Journal();
    int flag = 1;
    ASSERT_EQ(UPDTMSysDoPatch(entries, kMsysPartitions, &flag), 0);
    // An unchanged journal shows flag 1 led to no further format or layout call.
    EXPECT_EQ(Journal(), formatted);
    FIS_ENTRY after[kMsysPartitions];
    const std::vector<std::string> parts = ChipPartitions(after);
    // Config's 3-block image fills 3 of its 128 blocks, leaving 125 erased; every other partition
    // comes back from its backup.
    EXPECT_EQ(parts[3], config + Erased(125 * kMsysBlock));
    for (int n : {0, 1, 2, 4, 5, 6, 7})
        EXPECT_EQ(parts[n], backups[n]) << n;
}

// The format went through and the new layout did not: the flash is erased, so the flag says
// so, and the rollback lays the old partitions out and restores all eight.
TEST(MsysRollBack, AfterAFailedRepartitionRestoresTheOldLayoutAndBytes)
{
    if (!sandbox::Inside()) {
        testutil::TempDir original;
        flashchip::MakeMsys(original.path);
        sandbox::Sandbox box;
        flashtest::AddMsysFlash(box);
        // The fault makes the simulated driver fail the layout call with EIO, errno 5 on Linux,
        // while the format succeeds.
        box.WriteFile("/sim/faults", "MSYS_SET_PARTITIONS /dev/mtd0 1 EIO\n");
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(run.Logged("failed to partition, errno = 5"));
        EXPECT_TRUE(run.Logged("UPDTMSysRollBack: Finish updating [last]"));
        // An empty comparison means the chip ends as the freshly made original, bytes and layout
        // alike.
        EXPECT_EQ(flashchip::Compare(original.path, box.Host("/sim/flash")), "");
        return;
    }
    FIS_ENTRY entries[kMsysPartitions];
    StartWithBackups(entries);
    WriteImage(1, 257 * kMsysBlock);
    WriteImage(2, 100 * kMsysBlock);
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, kMsysPartitions), 0);
    int flag = 0;
    // DoPatch fails after the format, yet the flag is 1 and block 0 reads erased, so the rollback
    // knows the flash was wiped.
    EXPECT_EQ(UPDTMSysDoPatch(entries, kMsysPartitions, &flag), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Chip(0, kMsysBlock), Erased(kMsysBlock));
    ASSERT_EQ(UPDTMSysRollBack(entries, kMsysPartitions, flag), 0);
    const std::string journal = Journal();
    // The failed layout, a new format and the old counts must appear in this order.
    EXPECT_NE(journal.find("MSYS_SET_PARTITIONS /dev/mtd0 64,257,319,128,64,64,39,32 -> -1 EIO\n"
                           "MSYS_FORMAT /dev/mtd0 967 -> 0\n"
                           "MSYS_SET_PARTITIONS /dev/mtd0 64,256,320,128,64,64,39,32 -> 0\n"),
              std::string::npos)
        << journal;
}

// Sizes that are not whole blocks take a further block; the partition gets its backup back.
TEST(MsysRollBack, RoundsSizesUpToWholeBlocks)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    FIS_ENTRY entries[kMsysPartitions];
    std::vector<std::string> backups = StartWithBackups(entries);
    // 16385 bytes round up to 2 blocks, so the rollback lays out 2 for position 6 instead of 39;
    // the backup is rewritten to that size.
    entries[6].size = 16385;
    backups[6] = Image(6, 16385);
    testutil::WriteFile(BackupPath(6), backups[6]);
    gEraseBlockSize = kMsysBlockSize;
    ASSERT_EQ(UPDTMSysRollBack(entries, kMsysPartitions, 1), 0);
    EXPECT_NE(Journal().find("MSYS_SET_PARTITIONS /dev/mtd0 64,256,320,128,64,64,2,32 -> 0\n"), std::string::npos);
    FIS_ENTRY after[kMsysPartitions];
    const std::vector<std::string> parts = ChipPartitions(after);
    // The rewritten backup, then erased bytes to the end of the two blocks.
    EXPECT_EQ(parts[6], backups[6] + Erased(2 * kMsysBlock - 16385));
    EXPECT_EQ(parts[7], backups[7]);
}

// Each written position reports 65 + 5 n, a skipped one included in the count; dd gets the
// image's name as one argument, whatever it holds.
TEST(MsysDoPatch, ProgressCountsSkippedPositionsAndDdTakesNamesAsTheyAre)
{
    if (!sandbox::Inside())
        return RunWithLoggingDd();
    InstallTable();
    // Quotes, a semicolon and spaces in the name must reach dd as one unchanged argument.
    const char *const szOddName = "it's a \"kernel\"; x.img";
    gPatchInfo[1].file = szOddName;
    FIS_ENTRY entries[kMsysPartitions];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    for (int n = 0; n < kMsysPartitions; ++n) {
        // Position 3 gets no image and is skipped; its dd line is absent and the next call sees
        // 75, then 85.
        if (n != 3)
            testutil::WriteFile(std::string(kPatchDir) + "/" + gPatchInfo[n].file, Image(n, kMsysBlock));
    }
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, kMsysPartitions), 0);
    int flag = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries, kMsysPartitions, &flag), 0);
    // Every image is one block and fits its partition, so no re-partition happens and the flag
    // stays 0.
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(testutil::ReadFile("/tmp/dd.log"),
              "|[if=/tmp/patch/loader.img][of=/dev/mtd0][bs=16384]\n"
              "P:65: |[if=/tmp/patch/it's a \"kernel\"; x.img][of=/dev/mtd1][bs=16384]\n"
              "P:70: |[if=/tmp/patch/rootfs.img][of=/dev/mtd2][bs=16384]\n"
              "P:75: |[if=/tmp/patch/data.img][of=/dev/mtd4][bs=16384]\n"
              "P:85: |[if=/tmp/patch/extra.img][of=/dev/mtd5][bs=16384]\n"
              "P:90: |[if=/tmp/patch/small.img][of=/dev/mtd6][bs=16384]\n"
              "P:95: |[if=/tmp/patch/last.img][of=/dev/mtd7][bs=16384]\n");
    // Once every position is done the progress record reads 100.
    EXPECT_EQ(testutil::ReadFile("/tmp/update.progress").substr(0, 6), "P:100:");
}

// A table of six positions, written without a re-partitioning: the rollback is given the
// table's own six entries and puts those six partitions back from their backups, and only them.
TEST(MsysRollBack, ASixEntryTableIsRestoredFromItsOwnEntries)
{
    if (!sandbox::Inside())
        return RunWithLoggingDd();
    constexpr int kCount = 6;
    InstallTable(kCount);
    FIS_ENTRY entries[kMsysPartitions];
    ASSERT_EQ(UPDTMSysGetPartitionInfo(entries), kMsysPartitions);
    for (int n = 0; n < kCount; ++n)
        WriteImage(n, kMsysBlock);
    ASSERT_EQ(UPDTMSysInitPatchInfo(entries, kCount), 0);
    int flag = 0;
    ASSERT_EQ(UPDTMSysDoPatch(entries, kCount, &flag), 0);
    ASSERT_EQ(flag, 0);
    // Removing the log leaves only the rollback's dd calls to compare.
    ASSERT_EQ(unlink("/tmp/dd.log"), 0);
    ASSERT_EQ(UPDTMSysRollBack(entries, kCount, flag), 0);
    // Positions 6 and 7 are outside the six-entry table and get no dd call; each backup is written
    // from its own name under b@ckup.
    EXPECT_EQ(testutil::ReadFile("/tmp/dd.log"),
              "P:90: |[if=/tmp/patch/b@ckup/mtd_loader][of=/dev/mtd0][bs=16384]\n"
              "P:65: |[if=/tmp/patch/b@ckup/mtd_kernel][of=/dev/mtd1][bs=16384]\n"
              "P:70: |[if=/tmp/patch/b@ckup/mtd_rootfs][of=/dev/mtd2][bs=16384]\n"
              "P:75: |[if=/tmp/patch/b@ckup/mtd_config][of=/dev/mtd3][bs=16384]\n"
              "P:80: |[if=/tmp/patch/b@ckup/mtd_data][of=/dev/mtd4][bs=16384]\n"
              "P:85: |[if=/tmp/patch/b@ckup/mtd_extra][of=/dev/mtd5][bs=16384]\n");
    EXPECT_EQ(testutil::ReadFile("/tmp/update.progress").substr(0, 5), "P:90:");
    // With flag 0 the rollback writes backups onto the layout as it is and never formats.
    EXPECT_FALSE(flashtest::Journalled("MSYS_FORMAT /dev/mtd0 967 -> 0"));
}

} // namespace
