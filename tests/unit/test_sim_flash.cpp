// The simulated NOR chip: writes only clear bits, erases come in blocks, locked blocks refuse,
// other programs' writes through the window files are absorbed, and each fault action does
// what it says.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/case_name.h"
#include "flash_test_util.h"
#include "platform.h"
#include "vlibc.h"

namespace {

using flashtest::Chip;
using flashtest::Journal;
using flashtest::Journalled;
using flashtest::SetFisEntry;
using flashtest::kMtd1Offset;

// Inside: writes data at offset of /dev/mtd1 through the program's flash write.
ssize_t WriteMtd1(off_t offset, const std::string &data)
{
    const int fd = open("/dev/mtd1", O_RDWR);
    if (fd < 0 || lseek(fd, offset, SEEK_SET) != offset)
        return -2;
    const ssize_t written = PlatFlashWrite(fd, data.data(), data.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

std::string And(const std::string &a, const std::string &b)
{
    std::string result = a;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char>(a[i] & b[i]);
    return result;
}

TEST(SimFlashModel, WriteStoresTheAndOfOldAndNew)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string old = Chip(kMtd1Offset + 0x100, 8);
    const std::string data("\x0f\xf0\x55\xaa\x00\xff\x01\x80", 8);
    EXPECT_EQ(WriteMtd1(0x100, data), 8);
    EXPECT_EQ(Chip(kMtd1Offset + 0x100, 8), And(old, data));
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").substr(0x100, 8), And(old, data));
    EXPECT_EQ(Journal(), "WRITE /dev/mtd1 0x100+0x8 -> 8\n");
}

// At the window's end a write is cut short, past it refused; locked blocks refuse it whole.
TEST(SimFlashModel, WritesStopAtTheEndAndAtLockedBlocks)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string before = testutil::ReadFile("/sim/flash/chip");
    errno = 0;
    EXPECT_EQ(WriteMtd1(0x100, "abcd"), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(QUORMTDUnlock("/dev/mtd1"), 0);
    EXPECT_EQ(WriteMtd1(flashtest::kMtd1Size - 2, std::string(4, '\0')), 2);
    EXPECT_EQ(WriteMtd1(flashtest::kMtd1Size, std::string(4, '\0')), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Chip(kMtd1Offset + flashtest::kMtd1Size - 2, 3), std::string("\0\0", 2) + before[0x120000]);
    EXPECT_TRUE(Journalled("WRITE /dev/mtd1 0x100+0x4 -> -1 EROFS"));
    EXPECT_TRUE(Journalled("WRITE /dev/mtd1 0xdfffe+0x4 -> 2"));
    EXPECT_TRUE(Journalled("WRITE /dev/mtd1 0xe0000+0x4 -> -1 ENOSPC"));
}

// A descriptor of something else than a window is written plainly and not journalled.
TEST(SimFlashModel, OtherFilesAreWrittenPlainly)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const int fd = open("/tmp/plain", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PlatFlashWrite(fd, "abc", 3), 3);
    char buffer[4] = {};
    EXPECT_EQ(pread(fd, buffer, 3, 0), 3);
    EXPECT_STREQ(buffer, "abc");
    mtd_info_user info;
    EXPECT_EQ(PlatMtdRequest(fd, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    EXPECT_EQ(Journal(), "MEMGETINFO /tmp/plain - -> -1 ENOTTY\n");
}

// Overlapping windows show the same chip bytes: a write through one is seen in the other.
TEST(SimFlashModel, OverlappingWindowsShareBytes)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        std::string geometry;
        box.ReadFile("/sim/flash/geometry", geometry);
        geometry.insert(geometry.find("lock"), "part /dev/mtd6 0x40050000 0x20000\n");
        box.WriteFile("/sim/flash/geometry", geometry);
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(testutil::ReadFile("/dev/mtd6"), testutil::ReadFile("/dev/mtd1").substr(0x10000, 0x20000));
    const int fd = open("/dev/mtd6", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PlatFlashWrite(fd, "\0\0\0", 3), 3);
    close(fd);
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").substr(0x10000, 3), std::string(3, '\0'));
    EXPECT_EQ(QUORMTDErasePartition("/dev/mtd6"), 0);
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").substr(0x10000, 0x20000), std::string(0x20000, '\xff'));
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").substr(0x30000, 1), Chip(kMtd1Offset + 0x30000, 1));
}

// "dd" writes the window file; the chip takes it over at the next call as NOR would store it.
TEST(SimFlashModel, DdAfterAnEraseIsAbsorbed)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string image(0x1234, 'i');
    testutil::WriteFile("/tmp/image", image);
    ASSERT_EQ(QUORMTDErasePartition("/dev/mtd1"), 0);
    ASSERT_EQ(system("dd if=/tmp/image of=/dev/mtd1 bs=4096 2>/dev/null"), 0);
    const int fd = open("/dev/mtd1", O_RDONLY);
    std::string back(0x1234, '\0');
    EXPECT_EQ(PlatFlashRead(fd, back.data(), back.size()), 0x1234);
    close(fd);
    EXPECT_EQ(back, image);
    EXPECT_EQ(Chip(kMtd1Offset, 0x1235), image + "\xff");
    // dd cut the file down; the window has its size again, with the erased rest.
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").size(), flashtest::kMtd1Size);
    EXPECT_TRUE(Journalled("ABSORB /dev/mtd1 0x0+0x1234 -> 0")) << Journal();
}

// Without the erase, bits that the image raises stay cleared; the journal says so.
TEST(SimFlashModel, DdWithoutEraseIsAViolation)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string old = Chip(kMtd1Offset + 0x10, 0x20);
    testutil::WriteFile("/tmp/image", std::string(0x20, '\xf7'));
    ASSERT_EQ(system("dd if=/tmp/image of=/dev/mtd1 bs=16 seek=1 conv=notrunc 2>/dev/null"), 0);
    mtd_info_user info;
    const int fd = open("/dev/mtd1", O_RDONLY);
    EXPECT_EQ(PlatMtdRequest(fd, MEMGETINFO, &info), 0);
    close(fd);
    EXPECT_EQ(Chip(kMtd1Offset + 0x10, 0x20), And(old, std::string(0x20, '\xf7')));
    const std::string journal = Journal();
    EXPECT_EQ(journal.rfind("ABSORB /dev/mtd1 0x1", 0), 0u) << journal;
    EXPECT_NE(journal.find(" -> 0 VIOLATION\nMEMGETINFO /dev/mtd1 - -> 0\n"), std::string::npos) << journal;
}

// Requests other than the flash's take the windows over first as well.
TEST(SimFlashModel, EveryRequestAbsorbsFirst)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    ASSERT_EQ(system("dd if=/dev/zero of=/dev/mtd2 bs=2 count=1 conv=notrunc 2>/dev/null"), 0);
    EXPECT_EQ(PlatFlashBuffer(0), 0);
    EXPECT_EQ(Chip(0x120000, 2), std::string(2, '\0'));
    EXPECT_EQ(Journal(), "ABSORB /dev/mtd2 0x0+0x2 -> 0\nSYSCALL405 0 - -> 0\n");
}

// What another program writes last is in the chip the test reads after the run.
TEST(SimFlashModel, HarnessAbsorbsAfterTheProgramEnds)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        std::string chip;
        box.ReadFile("/sim/flash/chip", chip);
        EXPECT_EQ(chip.substr(kMtd1Offset, 4), std::string(4, '\0'));
        return;
    }
    ASSERT_EQ(system("dd if=/dev/zero of=/dev/mtd1 bs=4 count=1 conv=notrunc 2>/dev/null"), 0);
}

struct ActionCase {
    const char *name;
    const char *faults;
    bool erase;        // MEMERASE of /dev/mtd1's second block, else a write of 8 zero bytes at 0x100
    int result;        // 0 or the count for success, else -1
    int err;           // errno of a failure
    const char *line;  // the journal's last line
    size_t changed;    // bytes from the start of the range that change
    bool flipped;      // bit 0 of the middle byte inverted
};

class SimFlashAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(SimFlashAction, DoesWhatTheFaultLineSays)
{
    const ActionCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        box.WriteFile("/sim/faults", c.faults);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const size_t offset = c.erase ? 0x10000 : 0x100;
    const size_t length = c.erase ? 0x10000 : 8;
    const std::string before = Chip(kMtd1Offset + offset, length);
    errno = 0;
    if (c.erase) {
        const int fd = open("/dev/mtd1", O_RDWR);
        erase_info_user erase = {0x10000, 0x10000};
        EXPECT_EQ(PlatMtdRequest(fd, MEMERASE, &erase), c.result);
        close(fd);
    } else {
        EXPECT_EQ(WriteMtd1(0x100, std::string(8, '\0')), c.result);
    }
    if (c.result < 0) {
        EXPECT_EQ(errno, c.err);
    }
    std::string expected = before;
    for (size_t i = 0; i < c.changed; ++i)
        expected[i] = c.erase ? '\xff' : '\0';
    if (c.flipped)
        expected[length / 2] = static_cast<char>(expected[length / 2] ^ 1);
    EXPECT_EQ(Chip(kMtd1Offset + offset, length), expected);
    const std::string journal = Journal();
    EXPECT_EQ(journal.substr(journal.rfind('\n', journal.size() - 2) + 1), std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Actions, SimFlashAction,
    ::testing::Values(
        ActionCase{"WriteErrno", "WRITE /dev/mtd1 1 EIO\n", false, -1, EIO, "WRITE /dev/mtd1 0x100+0x8 -> -1 EIO", 0, false},
        ActionCase{"WriteErrnoByNumber", "WRITE * * 28\n", false, -1, ENOSPC, "WRITE /dev/mtd1 0x100+0x8 -> -1 ENOSPC", 0,
                   false},
        ActionCase{"WriteStale", "WRITE /dev/mtd1 1 STALE\n", false, 8, 0, "WRITE /dev/mtd1 0x100+0x8 -> 8", 0, false},
        ActionCase{"WriteShort", "WRITE /dev/mtd1 1 SHORT\n", false, 4, 0, "WRITE /dev/mtd1 0x100+0x8 -> 4", 4, false},
        ActionCase{"WriteFlip", "WRITE /dev/mtd1 1-2 FLIP\n", false, 8, 0, "WRITE /dev/mtd1 0x100+0x8 -> 8", 8, true},
        ActionCase{"WriteOtherCall", "WRITE /dev/mtd1 2 EIO\nWRITE /dev/mtd2 * EIO\n", false, 8, 0,
                   "WRITE /dev/mtd1 0x100+0x8 -> 8", 8, false},
        ActionCase{"EraseErrno", "MEMERASE /dev/mtd1 * EIO\n", true, -1, EIO, "MEMERASE /dev/mtd1 0x10000+0x10000 -> -1 EIO",
                   0, false},
        ActionCase{"EraseStale", "MEMERASE * 1 STALE\n", true, 0, 0, "MEMERASE /dev/mtd1 0x10000+0x10000 -> 0", 0, false},
        ActionCase{"EraseFlip", "MEMERASE * 1 FLIP\n", true, 0, 0, "MEMERASE /dev/mtd1 0x10000+0x10000 -> 0", 0x10000,
                   true},
        ActionCase{"EraseCannotBeShort", "MEMERASE * 1 SHORT\n", true, -1, EINVAL,
                   "MEMERASE /dev/mtd1 0x10000+0x10000 -> -1 EINVAL", 0, false}),
    NameOfCase);

// MEMGETINFO that answers stale leaves the record as the caller gave it.
TEST(SimFlashModel, StaleInfoLeavesTheRecord)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        box.WriteFile("/sim/faults", "# kind device nth action\nMEMGETINFO /dev/mtd2 * STALE\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    unsigned char buffer[32];
    memset(buffer, 0x5a, sizeof(buffer));
    const int fd = open("/dev/mtd2", O_RDONLY);
    EXPECT_EQ(PlatMtdRequest(fd, MEMGETINFO, buffer), 0);
    close(fd);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 32), std::string(32, '\x5a'));
    EXPECT_EQ(Journal(), "MEMGETINFO /dev/mtd2 - -> 0\n");
}

// A cut stores the first half of a write, or erases the blocks before an erase's middle block and
// leaves that one torn (its first half erased, the rest old); it journals the request and kills
// the program.
struct CutCase {
    const char *name;
    const char *faults;
    const char *line;
    uint32_t eraseLength; // MEMERASE of this many bytes of /dev/mtd1, or 0: a write of 0x1000 zero bytes
    size_t halfLength;    // bytes from the window's start that the cut stored
    char stored;
};

class SimFlashCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(SimFlashCut, StoresHalfAndKillsTheProgram)
{
    const CutCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        box.WriteFile("/sim/faults", c.faults);
        std::string before;
        box.ReadFile("/sim/flash/chip", before);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 137) << run.out;
        std::string chip, journal;
        box.ReadFile("/sim/flash/chip", chip);
        box.ReadFile("/sim/journal", journal);
        // Compared whole, so that a failure does not print the chip.
        EXPECT_TRUE(chip.substr(kMtd1Offset, c.halfLength) == std::string(c.halfLength, c.stored));
        EXPECT_TRUE(chip.substr(kMtd1Offset + c.halfLength) == before.substr(kMtd1Offset + c.halfLength));
        EXPECT_EQ(journal.substr(journal.rfind('\n', journal.size() - 2) + 1), std::string(c.line) + "\n");
        return;
    }
    const int fd = open("/dev/mtd1", O_RDWR);
    erase_info_user erase = {0, c.eraseLength};
    const std::string zeros(0x1000, '\0');
    if (c.eraseLength != 0)
        PlatMtdRequest(fd, MEMERASE, &erase);
    else
        PlatFlashWrite(fd, zeros.data(), zeros.size());
    ADD_FAILURE() << "not cut";
}

INSTANTIATE_TEST_SUITE_P(Cuts, SimFlashCut,
                         ::testing::Values(CutCase{"Erase", "MEMERASE /dev/mtd1 1 CUT\n",
                                                   "MEMERASE /dev/mtd1 0x0+0x40000 -> CUT", 0x40000, 0x28000, '\xff'},
                                           CutCase{"EraseOfOneBlock", "MEMERASE /dev/mtd1 1 CUT\n",
                                                   "MEMERASE /dev/mtd1 0x0+0x10000 -> CUT", 0x10000, 0x8000, '\xff'},
                                           CutCase{"EraseOfThreeBlocks", "MEMERASE /dev/mtd1 1 CUT\n",
                                                   "MEMERASE /dev/mtd1 0x0+0x30000 -> CUT", 0x30000, 0x18000, '\xff'},
                                           CutCase{"Write", "WRITE /dev/mtd1 1 CUT\n", "WRITE /dev/mtd1 0x0+0x1000 -> CUT",
                                                   0, 0x800, '\0'}),
                         NameOfCase);

} // namespace

namespace {

using flashtest::kMtd5Offset;

// The FIS directory's entry of zImage, the second one.
constexpr size_t kZImageEntry = kMtd5Offset + 256;

FIS_ENTRY_MODIFY ZImageRecord()
{
    FIS_ENTRY_MODIFY record = {};
    memcpy(record.name, "zImage", 6);
    record.flash_base = 0x40040000;
    record.size = 0x100000;
    record.data_length = 0x1234;
    return record;
}

// The device kernel rewrites the directory's erase block with the one entry changed.
TEST(SimFlashModel, ModifyFisRewritesTheEntryOnly)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    std::string expected = Chip(kMtd5Offset, 0x10000);
    const FIS_ENTRY_MODIFY record = ZImageRecord();
    memcpy(&expected[256 + 16], &record.flash_base, 4);
    memcpy(&expected[256 + 24], &record.size, 4);
    memcpy(&expected[256 + 32], &record.data_length, 4);
    ASSERT_EQ(QUORMTDModifyFISEntry("/dev/mtd5", &record), 0);
    EXPECT_TRUE(Chip(kMtd5Offset, 0x10000) == expected);
    EXPECT_TRUE(testutil::ReadFile("/dev/mtd5") == expected);
    EXPECT_EQ(Journal(), "MODIFY_FIS /dev/mtd5 zImage,0x40040000,0x100000,0x1234 -> 0\n");
}

// Power lost while the kernel rewrites the directory tears its block: the first half erased,
// the entries with it, the rest as it was.
TEST(SimFlashModel, ModifyFisCutTearsTheDirectory)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        box.WriteFile("/sim/faults", "MODIFY_FIS /dev/mtd5 1 CUT\n");
        std::string before, chip, journal;
        box.ReadFile("/sim/flash/chip", before);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 137) << run.out;
        box.ReadFile("/sim/flash/chip", chip);
        box.ReadFile("/sim/journal", journal);
        EXPECT_TRUE(chip.substr(kMtd5Offset, 0x8000) == std::string(0x8000, '\xff'));
        EXPECT_TRUE(chip.substr(kMtd5Offset + 0x8000) == before.substr(kMtd5Offset + 0x8000));
        EXPECT_TRUE(chip.substr(0, kMtd5Offset) == before.substr(0, kMtd5Offset));
        EXPECT_EQ(journal, "MODIFY_FIS /dev/mtd5 zImage,0x40040000,0x100000,0x1234 -> CUT\n");
        return;
    }
    const FIS_ENTRY_MODIFY record = ZImageRecord();
    QUORMTDModifyFISEntry("/dev/mtd5", &record);
    ADD_FAILURE() << "not cut";
}

// Another program's write fails at the first locked block it reaches, as on the device: what
// came before it is stored, nothing after, and the window shows the chip again.
TEST(SimFlashModel, DdIntoALockedBlockFails)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string before = Chip(kMtd1Offset, 0x30000);
    const int fd = open("/dev/mtd1", O_RDWR);
    erase_info_user firstBlock = {0, 0x10000};
    ASSERT_EQ(PlatMtdRequest(fd, MEMUNLOCK, &firstBlock), 0);
    testutil::WriteFile("/tmp/image", std::string(0x20000, '\0'));
    ASSERT_EQ(system("dd if=/tmp/image of=/dev/mtd1 bs=4096 seek=8 conv=notrunc 2>/dev/null"), 0);
    mtd_info_user info;
    EXPECT_EQ(PlatMtdRequest(fd, MEMGETINFO, &info), 0);
    close(fd);
    EXPECT_TRUE(Chip(kMtd1Offset, 0x8000) == before.substr(0, 0x8000));
    EXPECT_TRUE(Chip(kMtd1Offset + 0x8000, 0x8000) == std::string(0x8000, '\0'));
    EXPECT_TRUE(Chip(kMtd1Offset + 0x10000, 0x20000) == before.substr(0x10000));
    EXPECT_TRUE(testutil::ReadFile("/dev/mtd1").substr(0x10000, 0x20000) == before.substr(0x10000));
    const std::string journal = Journal();
    EXPECT_NE(journal.find("\nABSORB /dev/mtd1 0x8"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" -> -1 EROFS VIOLATION\nMEMGETINFO /dev/mtd1 - -> 0\n"), std::string::npos) << journal;
}

// The device has no bytes past a partition's end: another program's write there gets ENOSPC.
TEST(SimFlashModel, DdPastTheEndGetsNoSpace)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string before = testutil::ReadFile("/sim/flash/chip");
    testutil::WriteFile("/tmp/tail", std::string(0x10, '\0'));
    ASSERT_EQ(system("dd if=/tmp/tail of=/dev/mtd1 bs=16 seek=57344 conv=notrunc 2>/dev/null"), 0);
    EXPECT_EQ(PlatFlashBuffer(0), 0);
    EXPECT_TRUE(testutil::ReadFile("/sim/flash/chip") == before);
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").size(), flashtest::kMtd1Size);
    EXPECT_EQ(Journal(), "ABSORB /dev/mtd1 0xe0000+0x10 -> -1 ENOSPC\nSYSCALL405 0 - -> 0\n");
}

// -------- reboot --------

struct RebootCase {
    const char *name;
    void (*edit)(std::string &chip);
    std::vector<std::string> parts; // the "part" lines after the reboot
};


// zImage recorded with four blocks more, over rd.gz, as a cut between the two entry changes
// leaves it.
void ZImageOverRdGz(std::string &chip) { SetFisEntry(chip, 1, 0x40040000, 0x120000); }
// rd.gz recorded before zImage on the flash.
void RdGzFirst(std::string &chip)
{
    SetFisEntry(chip, 1, 0x40100000, 0xE0000);
    SetFisEntry(chip, 2, 0x40040000, 0xC0000);
}
void VendorPastTheEnd(std::string &chip) { SetFisEntry(chip, 3, 0x401E0000, 0x100000); }
void TornDirectory(std::string &chip)
{
    std::fill(chip.begin() + kMtd5Offset, chip.begin() + kMtd5Offset + 0x8000, '\xff');
}

class SimFlashReboot : public ::testing::TestWithParam<RebootCase> {};

// The kernel takes the partitions from the directory the chip holds, in flash order, and every
// block comes up locked.
TEST_P(SimFlashReboot, LaysTheWindowsOutFromTheDirectoryLocked)
{
    const RebootCase &c = GetParam();
    sandbox::Sandbox box;
    flashtest::AddFlash(box, true);
    box.Run({"/bin/true"}); // lays the windows out
    std::string chip;
    ASSERT_TRUE(box.ReadFile("/sim/flash/chip", chip));
    c.edit(chip);
    box.WriteFile("/sim/flash/chip", chip);
    box.RebootDevice();
    std::string geometry, journal;
    box.ReadFile("/sim/flash/geometry", geometry);
    box.ReadFile("/sim/journal", journal);
    std::string expected = "chip 0x40000000 0x220000 0x10000\n";
    for (const std::string &part : c.parts)
        expected += part + "\n";
    expected += "lock " + std::string(0x22, '1') + "\n";
    EXPECT_EQ(geometry, expected);
    EXPECT_EQ(journal, "REBOOT - " + std::to_string(c.parts.size()) + " -> 0\n");
    // Each window shows its bytes of the chip, and no window of the old layout is left beside them.
    for (size_t n = 0; n < 6; ++n) {
        const std::string device = "/sim/dev/mtd" + std::to_string(n);
        EXPECT_EQ(box.Exists(device), n < c.parts.size()) << device;
        std::string window;
        if (n < c.parts.size() && box.ReadFile(device, window)) {
            uint32_t address = 0, size = 0;
            sscanf(c.parts[n].c_str(), "part %*s 0x%x 0x%x", &address, &size);
            EXPECT_TRUE(window == chip.substr(address - 0x40000000, size)) << device;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directories, SimFlashReboot,
    ::testing::Values(
        RebootCase{"OverlappingEntriesAsRecorded", ZImageOverRdGz,
                   {"part /dev/mtd0 0x40000000 0x40000", "part /dev/mtd1 0x40040000 0x120000",
                    "part /dev/mtd2 0x40120000 0xc0000", "part /dev/mtd3 0x401e0000 0x20000",
                    "part /dev/mtd4 0x40200000 0x10000", "part /dev/mtd5 0x40210000 0x10000"}},
        RebootCase{"NumberedInFlashOrder", RdGzFirst,
                   {"part /dev/mtd0 0x40000000 0x40000", "part /dev/mtd1 0x40040000 0xc0000",
                    "part /dev/mtd2 0x40100000 0xe0000", "part /dev/mtd3 0x401e0000 0x20000",
                    "part /dev/mtd4 0x40200000 0x10000", "part /dev/mtd5 0x40210000 0x10000"}},
        RebootCase{"CutAtTheChipsEnd", VendorPastTheEnd,
                   {"part /dev/mtd0 0x40000000 0x40000", "part /dev/mtd1 0x40040000 0xe0000",
                    "part /dev/mtd2 0x40120000 0xc0000", "part /dev/mtd3 0x401e0000 0x40000",
                    "part /dev/mtd4 0x40200000 0x10000", "part /dev/mtd5 0x40210000 0x10000"}},
        RebootCase{"TornDirectoryGivesTheWholeChip", TornDirectory, {"part /dev/mtd0 0x40000000 0x220000"}}),
    NameOfCase);

} // namespace
