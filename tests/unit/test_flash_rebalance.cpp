// Lookups by partition name and the rebalancing of erase blocks in a patch table.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/case_name.h"
#include "updater.h"

namespace {

constexpr uint32_t kBlock = 0x10000;

// One row of a six-partition table before the rebalancing: start and size in blocks.
struct Row {
    uint32_t startBlocks;
    uint32_t sizeBlocks;
    int32_t balance;
    int32_t fneedupdate;
};

// Expected row after it: start and size in blocks, nresize, fneedupdate.
struct After {
    uint32_t startBlocks;
    uint32_t sizeBlocks;
    int32_t nresize;
    int32_t fneedupdate;
};

struct RebalanceCase {
    std::string name;
    std::vector<Row> rows; // in the image table's order
    int result;
    std::vector<After> after; // empty when refused
};

std::vector<PATCHINFO> TableOf(const std::vector<Row> &rows)
{
    std::vector<PATCHINFO> table(rows.size() + 1, PATCHINFO{});
    for (size_t i = 0; i < rows.size(); ++i) {
        table[i] = gMtdImageTable[i];
        table[i].start = rows[i].startBlocks * kBlock;
        table[i].size = rows[i].sizeBlocks * kBlock;
        table[i].balance = rows[i].balance;
        table[i].fneedupdate = rows[i].fneedupdate;
    }
    return table;
}

class Rebalance : public ::testing::TestWithParam<RebalanceCase> {};

TEST_P(Rebalance, MovesBlocksFromTheRichestDonor)
{
    const RebalanceCase &c = GetParam();
    gEraseBlockSize = kBlock;
    std::vector<PATCHINFO> table = TableOf(c.rows);
    const std::vector<PATCHINFO> before = table;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(c.rows.size())), c.result);
    if (c.after.empty()) {
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(table[i].start, before[i].start) << i;
            EXPECT_EQ(table[i].size, before[i].size) << i;
        }
        return;
    }
    for (size_t i = 0; i < c.after.size(); ++i) {
        EXPECT_EQ(table[i].start, c.after[i].startBlocks * kBlock) << table[i].part;
        EXPECT_EQ(table[i].size, c.after[i].sizeBlocks * kBlock) << table[i].part;
        EXPECT_EQ(table[i].nresize, c.after[i].nresize) << table[i].part;
        EXPECT_EQ(table[i].fneedupdate, c.after[i].fneedupdate) << table[i].part;
    }
}

// Flash order: RedBoot 4 blocks at 0, zImage 14 at 4, rd.gz 12 at 18, vendor 2 at 30,
// "RedBoot Config" 1 at 32, "FIS Directory" 1 at 33.
std::vector<Row> Layout(int32_t boot, int32_t zimage, int32_t rd, int32_t vendor = 0)
{
    return {{0, 4, boot, boot < 0}, {4, 14, zimage, zimage < 0}, {18, 12, rd, rd < 0},
            {30, 2, vendor, vendor < 0}, {32, 1, 0, 0}, {33, 1, 0, 0}};
}

const RebalanceCase kRebalanceCases[] = {
    {"NothingNegativeChangesNothing", Layout(0, 1, 2), 0,
     {{0, 4, 0, 0}, {4, 14, 0, 0}, {18, 12, 0, 0}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}}},
    // Equal balances: the donor nearest the start of the table gives.
    {"TiesTakeTheEarliest", Layout(-1, 2, 2), 0,
     {{0, 5, 1, 1}, {5, 13, -1, 1}, {18, 12, 0, 0}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}}},
    // The donor is chosen anew for every block: 3 gives, then 2 against 2 (the first), then 2.
    {"ThreeAndTwoAlternate", Layout(-3, 2, 3), 0,
     {{0, 7, 3, 1}, {7, 13, -1, 1}, {20, 10, -2, 1}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}}},
    {"ZImageTwoShortRdThreeSpare", Layout(0, -2, 3), 0,
     {{0, 4, 0, 0}, {4, 16, 2, 1}, {20, 10, -2, 1}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}}},
    {"AllDonorsZeroIsRefused", Layout(0, -1, 0), -1, {}},
    // The bootloader never gives, whatever it has to spare.
    {"BootloaderNeverGives", Layout(5, -1, 0), -1, {}},
    // A fixed partition never grows: refused before any block moves.
    {"FixedPartitionNegativeIsRefused", Layout(0, 4, 4, -1), -1, {}},
    // zImage recorded two blocks shorter, rd.gz not yet moved down (a cut between the two): rd.gz
    // takes the two free blocks before it, and zImage keeps its size.
    {"FreeBlocksBeforeAreTakenFirst",
     {{0, 4, 0, 0}, {4, 14, 9, 1}, {20, 4, -2, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}},
     0,
     {{0, 4, 0, 0}, {4, 14, 0, 1}, {18, 6, 0, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}}},
    // Four free blocks before rd.gz, two short: it takes the two next to it, and the other two
    // stay free.
    {"OnlyTheFreeBlocksNeededAreTaken",
     {{0, 4, 0, 0}, {4, 12, 9, 1}, {20, 4, -2, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}},
     0,
     {{0, 4, 0, 0}, {4, 12, 0, 1}, {18, 6, 0, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}}},
    // Two free blocks after rd.gz, one short still: that one comes from zImage.
    {"FreeBlocksAfterThenADonor",
     {{0, 4, 0, 0}, {4, 14, 9, 1}, {18, 4, -3, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}},
     0,
     {{0, 4, 0, 0}, {4, 13, -1, 1}, {17, 7, 1, 1}, {24, 2, 0, 0}, {26, 1, 0, 0}, {27, 1, 0, 0}}},
    // Space before the first partition lies between no two partitions: not taken.
    {"SpaceBeforeTheFirstIsNotTaken",
     {{2, 2, -1, 1}, {4, 14, 9, 1}, {18, 12, 0, 0}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}},
     0,
     {{2, 3, 1, 1}, {5, 13, -1, 1}, {18, 12, 0, 0}, {30, 2, 0, 0}, {32, 1, 0, 0}, {33, 1, 0, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Table, Rebalance, ::testing::ValuesIn(kRebalanceCases),
                         NameOfCase);

TEST(FlashTable, LookupsIgnoreCaseAndFailBeforeTheTablesAreInstalled)
{
    memset(gDeviceMap, 0, sizeof(gDeviceMap));
    EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
    UPDTInstallMtdTables();
    EXPECT_STREQ(SzUPDTGetDeviceByName("ZIMAGE"), "/dev/mtd1");
    EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd5");
    EXPECT_EQ(SzUPDTGetDeviceByName("rd.bin"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_EQ(gPatchInfoCount, 6);
    EXPECT_STREQ(gPatchInfo[2].part, "rd.gz");
    EXPECT_STREQ(gPatchInfo[2].file, "rd.bin");
    EXPECT_EQ(gPatchInfo[6].part, nullptr);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");

    EXPECT_EQ(UPDTIsFixedPartition("VENDOR"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("redboot config"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("RedBoot"), 0);
    EXPECT_EQ(UPDTIsFixedPartition(nullptr), 0);
}

TEST(FlashTable, FisIndexIgnoresCaseAndReadsNoFurtherThanSixteenBytes)
{
    FIS_ENTRY entries[3];
    memset(entries, 0, sizeof(entries));
    strcpy(entries[0].name, "RedBoot");
    strcpy(entries[1].name, "ZIMAGE");
    memcpy(entries[2].name, "ABCDEFGHIJKLMNOP", 16); // no NUL: the base follows at once
    entries[2].flash_base = 0x41; // 'A', as if the name went on
    EXPECT_EQ(GetIdxByName("zimage", entries, 3), 1);
    EXPECT_EQ(GetIdxByName("abcdefghijklmnop", entries, 3), 2);
    EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOPA", entries, 3), -1);
    EXPECT_EQ(GetIdxByName("rd.gz", entries, 3), -1);
    EXPECT_EQ(GetIdxByName(nullptr, entries, 3), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 3), -1);
}

} // namespace
