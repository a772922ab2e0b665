// The simulated driver of the eight-partition layout: format, re-partition and table, on the
// chip of 967 blocks of 16384 bytes.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "flash_test_util.h"
#include "platform.h"

namespace {

using flashtest::Chip;
using flashtest::Journal;
using flashtest::kMsysBlock;
using flashtest::kMsysBlocks;

// Inside: one driver request on device; the errno of a failure, else 0.
int Request(const char *szDevice, unsigned long request, void *arg)
{
    // The device is opened for each request, so every journal line names the device that was used;
    // -2 is a value no errno takes, which marks a failed open.
    const int fd = open(szDevice, O_RDWR);
    if (fd < 0)
        return -2;
    const int result = PlatMtdRequest(fd, request, arg);
    // errno is read before close, because close could change it.
    const int err = result == 0 ? 0 : errno;
    close(fd);
    return err;
}

// The format request carries its block count in the argument itself; the journal prints it as 968
// or 967.
void *ByValue(uintptr_t value) { return reinterpret_cast<void *>(value); }

// Runs the current test again inside a sandbox with the msys flash; any fault lines are written to
// /sim/faults first.
void RunInsideMsysSandbox(const std::string &faults = "")
{
    sandbox::Sandbox box;
    flashtest::AddMsysFlash(box);
    if (!faults.empty())
        box.WriteFile("/sim/faults", faults);
    sandbox::ExpectPassesInside(box);
}

TEST(SimMsys, FormatErasesThe967BlocksOnlyWhenAskedForThem)
{
    // Outside the sandbox the test only relaunches itself; the checks run in that inner pass.
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    const std::string before = Chip(0, kMsysBlocks * kMsysBlock);
    // 968 is one block more than the chip holds, and the request is refused on /dev/mtd1, so
    // neither may change a byte of the chip.
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_FORMAT, ByValue(968)), EINVAL);
    EXPECT_EQ(Request("/dev/mtd1", MTD_IOC_MSYS_FORMAT, ByValue(967)), ENOTTY);
    EXPECT_EQ(Chip(0, kMsysBlocks * kMsysBlock), before);
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_FORMAT, ByValue(967)), 0);
    EXPECT_EQ(Chip(0, kMsysBlocks * kMsysBlock), std::string(kMsysBlocks * kMsysBlock, '\xff'));
    // The 32-block window of /dev/mtd7 must read as erased too, so the windows follow the chip.
    EXPECT_EQ(testutil::ReadFile("/dev/mtd7"), std::string(32 * kMsysBlock, '\xff'));
    EXPECT_EQ(Journal(), "MSYS_FORMAT /dev/mtd0 968 -> -1 EINVAL\n"
                         "MSYS_FORMAT /dev/mtd1 967 -> -1 ENOTTY\n"
                         "MSYS_FORMAT /dev/mtd0 967 -> 0\n");
}

// The table reads from the windows until a re-partitioning writes it; the windows move with it.
TEST(SimMsys, SetPartitionsRelaysTheWindowsAndTheTable)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox();
    // Column 0 of each row is a partition size in bytes.
    uint32_t table[8][2] = {};
    ASSERT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_GET_PARTITIONS, table), 0);
    EXPECT_EQ(table[1][0], 256 * kMsysBlock);
    EXPECT_EQ(table[1][1], 256 * kMsysBlock);
    EXPECT_EQ(table[7][0], 32 * kMsysBlock);

    // These counts add up to 968, one more than the chip's 967 blocks; the next counts add up to
    // 965.
    uint32_t tooMany[8] = {64, 256, 320, 128, 64, 64, 40, 32};
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_SET_PARTITIONS, tooMany), EINVAL);
    // This snapshot shows that re-partitioning moves no data: /dev/mtd1 later reads the bytes that
    // started 60 blocks in.
    const std::string chip = Chip(0, kMsysBlocks * kMsysBlock);
    uint32_t counts[8] = {60, 260, 320, 128, 64, 64, 39, 30};
    ASSERT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_SET_PARTITIONS, counts), 0);
    // Each line holds a size in bytes: 60 × 16384 = 0xf0000, 260 × 16384 = 0x410000, 39 × 16384 =
    // 0x9c000.
    EXPECT_EQ(testutil::ReadFile("/sim/msys"), "0xf0000 0x0\n0x410000 0x0\n0x500000 0x0\n0x200000 0x0\n"
                                               "0x100000 0x0\n0x100000 0x0\n0x9c000 0x0\n0x78000 0x0\n");
    const std::string geometry = testutil::ReadFile("/sim/flash/geometry");
    // /dev/mtd2 starts at 0xf0000 + 0x410000 = 0x500000.
    EXPECT_NE(geometry.find("part /dev/mtd1 0xf0000 0x410000\npart /dev/mtd2 0x500000 0x500000\n"), std::string::npos)
        << geometry;
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1"), chip.substr(60 * kMsysBlock, 260 * kMsysBlock));
    EXPECT_EQ(testutil::ReadFile("/dev/mtd7").size(), 30 * kMsysBlock);
    ASSERT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_GET_PARTITIONS, table), 0);
    EXPECT_EQ(table[0][0], 60 * kMsysBlock);
    EXPECT_EQ(table[0][1], 0u);
    EXPECT_EQ(Journal(), "MSYS_GET_PARTITIONS /dev/mtd0 - -> 0\n"
                         "MSYS_SET_PARTITIONS /dev/mtd0 64,256,320,128,64,64,40,32 -> -1 EINVAL\n"
                         "MSYS_SET_PARTITIONS /dev/mtd0 60,260,320,128,64,64,39,30 -> 0\n"
                         "MSYS_GET_PARTITIONS /dev/mtd0 - -> 0\n");
}

TEST(SimMsys, FaultLinesNameTheRequests)
{
    if (!sandbox::Inside())
        return RunInsideMsysSandbox("MSYS_SET_PARTITIONS /dev/mtd0 1 EIO\nMSYS_GET_PARTITIONS * 1 STALE\n");
    uint32_t counts[8] = {60, 260, 320, 128, 64, 64, 39, 30};
    // The faulted request fails with EIO; the get marked STALE succeeds but leaves the zeroed
    // table as it was.
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_SET_PARTITIONS, counts), EIO);
    uint32_t table[8][2] = {};
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_GET_PARTITIONS, table), 0);
    EXPECT_EQ(table[0][0], 0u);
    EXPECT_EQ(Request("/dev/mtd0", MTD_IOC_MSYS_GET_PARTITIONS, nullptr), EFAULT);
}

} // namespace
