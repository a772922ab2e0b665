// MTD flash operations: the FIS directory reader on plain files, and the partition operations
// against the simulated NOR chip, with the texts they log.
#include <gtest/gtest.h>
#include <mtd/mtd-abi.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "flash_test_util.h"
#include "updater/flash_internal.h"
#include "vlibc.h"

namespace {

using flashtest::Chip;
using flashtest::Journal;
using flashtest::Journalled;

// A directory entry with a distinctive body.
std::string Entry(const char *szName, unsigned char fill)
{
    // The whole entry is first set to fill, then the name field is zeroed and the name copied in
    // without its NUL, so a short name is followed by zero bytes and the body past the name keeps
    // fill.
    std::string entry(sizeof(FIS_ENTRY), static_cast<char>(fill));
    memset(entry.data(), 0, FIS_NAME_SIZE);
    memcpy(entry.data(), szName, strlen(szName));
    return entry;
}

// An entry made only of 0xff bytes ends the directory.
const std::string kEndMark(sizeof(FIS_ENTRY), '\xff');
// The cases take an entry to be 256 bytes, so these three take 768 bytes and an end mark after
// them starts at byte 768.
const std::string kThreeEntries = Entry("RedBoot", 1) + Entry("zImage", 2) + Entry("rd.gz", 3);

// One run of the directory reader: the file content, the buffer offered, and what the call must
// return, report and copy.
struct DirectoryCase {
    const char *name;
    std::string content;
    int cbBuf; // -1: no buffer
    // The expected return value: the number of entries before the end mark, or -1.
    int result;
    int cbRead;      // expected *byte count, -1: left alone
    size_t cbCopied; // bytes of content expected in the buffer
    // A text the run must log, or null when no log line is checked.
    const char *szLog;
};

// The number of logged lines that name the operation and hold text.
int LoggedBy(const sandbox::RunResult &run, const std::string &operation, const std::string &text)
{
    // A line counts only when text appears at or after the place where operation starts; an empty
    // text therefore matches any line that names the operation.
    return static_cast<int>(std::count_if(run.syslog.begin(), run.syslog.end(), [&](const std::string &line) {
        const size_t at = line.find(operation);
        return at != std::string::npos && line.find(text, at) != std::string::npos;
    }));
}

class MtdDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(MtdDirectory, ReadsUpToTheEndMark)
{
    const DirectoryCase &c = GetParam();
    // Outside the sandbox, the test writes /tmp/fis, but leaves it absent for empty content so
    // that the open fails with errno 2. It then runs this same test inside the sandbox and checks
    // the exit status and log; the calls below run only inside.
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        if (!c.content.empty())
            box.WriteFile("/tmp/fis", c.content);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(c.szLog == nullptr || run.Logged(c.szLog)) << c.szLog;
        return;
    }
    // Bytes of 0x5a mark the buffer, so the last check shows that nothing was written past the
    // copied bytes.
    std::vector<char> buffer(1024, '\x5a');
    int cbRead = -1;
    // A negative cbBuf passes a null buffer with size 0, which asks only for the entry count and
    // byte size.
    EXPECT_EQ(QUORMTDGetPartitionInfo("/tmp/fis", c.cbBuf < 0 ? nullptr : buffer.data(), c.cbBuf < 0 ? 0 : c.cbBuf,
                                      &cbRead),
              c.result);
    // cbRead starts at -1, so a failing call must leave it there.
    EXPECT_EQ(cbRead, c.cbRead);
    EXPECT_EQ(std::string(buffer.data(), c.cbCopied), c.content.substr(0, c.cbCopied));
    EXPECT_EQ(buffer[c.cbCopied], '\x5a');
}

// With 512 bytes for three entries the call fails, yet the first 512 bytes are already copied. A
// directory that ends before the end mark, or whose end mark is cut to 255 bytes, is a read
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, MtdDirectory,
    ::testing::Values(DirectoryCase{"CountOnly", kThreeEntries + kEndMark, -1, 3, 768, 0, nullptr},
                      DirectoryCase{"ReadAll", kThreeEntries + kEndMark, 768, 3, 768, 768, nullptr},
                      DirectoryCase{"BufferOfTwoEntries", kThreeEntries + kEndMark, 512, -1, -1, 512,
                                    "QUORMTDGetPartitionInfo("},
                      DirectoryCase{"FirstEntryIsTheEndMark", kEndMark + kThreeEntries, 768, 0, 0, 0, nullptr},
                      DirectoryCase{"NoEndMark", kThreeEntries, -1, -1, -1, 0,
                                    "failed to read from /tmp/fis(errno = "},
                      DirectoryCase{"EntryCutShort", kThreeEntries + kEndMark.substr(0, 255), -1, -1, -1, 0,
                                    "failed to read from /tmp/fis"},
                      DirectoryCase{"MissingDevice", "", -1, -1, -1, 0, "fail to open mtd device, errno = 2"}),
    NameOfCase);

TEST(MtdDirectoryArguments, EachBadPairIsAParameterError)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/tmp/fis", kThreeEntries + kEndMark);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The four refused pairs each log a parameter error; the call offering 512 bytes for three
        // entries logs the memory error instead.
        EXPECT_EQ(LoggedBy(run, "QUORMTDGetPartitionInfo(", "): parameter error"), 4);
        EXPECT_TRUE(run.Logged("): not enough memory"));
        return;
    }
    FIS_ENTRY entries[3];
    int cbRead = 7;
    // A buffer needs a non-zero size and a size needs a buffer; only a null buffer with size 0, as
    // in CountOnly, asks for the count.
    EXPECT_EQ(QUORMTDGetPartitionInfo("/tmp/fis", entries, 0, &cbRead), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo("/tmp/fis", nullptr, 256, &cbRead), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo("/tmp/fis", entries, sizeof(entries), nullptr), -1);
    EXPECT_EQ(QUORMTDGetPartitionInfo(nullptr, entries, sizeof(entries), &cbRead), -1);
    // None of the refused calls touches the count.
    EXPECT_EQ(cbRead, 7);
    // entries holds 768 bytes, but only 512 are offered, which is less than the three entries
    // need.
    EXPECT_EQ(QUORMTDGetPartitionInfo("/tmp/fis", entries, 512, &cbRead), -1);
}

// A name that fills its 16 bytes has no NUL; every use goes through the bounded copy.
TEST(MtdFisName, FullNameIsBounded)
{
    // Filling the whole entry with 'N' leaves no NUL in the name or after it, so the result must
    // stop at 16 characters.
    FIS_ENTRY entry;
    memset(&entry, 'N', sizeof(entry));
    // One byte more than the name field, for the terminator.
    char szName[FIS_NAME_SIZE + 1];
    EXPECT_STREQ(QUORMTDFISName(entry.name, szName), "NNNNNNNNNNNNNNNN");
    // The NUL ends the name before the two 'x' bytes.
    memcpy(entry.name, "zImage\0xx", 9);
    EXPECT_STREQ(QUORMTDFISName(entry.name, szName), "zImage");
}

TEST(MtdDeviceInfo, ShortBufferIsRefusedLongOneClearedAndFilled)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(run.Logged("): parameter error"));
        return;
    }
    // 0xAB marks the bytes the call has not written.
    unsigned char buffer[64];
    memset(buffer, 0xAB, sizeof(buffer));
    // 31 bytes is one short of the 32 that the check below treats as the info, so the buffer stays
    // untouched and the outside run sees the parameter error.
    EXPECT_EQ(QUORMTDGetDeviceInfo("/dev/mtd1", buffer, 31), -1);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[63], 0xAB);
    EXPECT_EQ(QUORMTDGetDeviceInfo("/dev/mtd1", buffer, 64), 0);
    mtd_info_user info;
    memcpy(&info, buffer, sizeof(info));
    EXPECT_EQ(info.type, MTD_NORFLASH);
    // 0xC00 is MTD_WRITEABLE together with MTD_BIT_WRITEABLE.
    EXPECT_EQ(info.flags, 0xC00u);
    EXPECT_EQ(info.size, flashtest::kMtd1Size);
    EXPECT_EQ(info.erasesize, flashtest::kEraseSize);
    EXPECT_EQ(info.writesize, 1u);
    EXPECT_EQ(info.oobsize, 0u);
    // The bytes past the info are zeroed, not left at 0xAB.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer) + 32, 32), std::string(32, '\0'));
    // A journal line names the request, the device, the range ("-" for none) and the result.
    EXPECT_TRUE(Journalled("MEMGETINFO /dev/mtd1 - -> 0"));
}

// /dev/mtd0 is a window of 0x40000 bytes.
TEST(MtdErase, RangeInsideThePartitionIsErased)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The unaligned erase below logs errno 22, which is EINVAL.
        EXPECT_TRUE(run.Logged("Could not erase MTD device: /dev/mtd0, errno = 22"));
        return;
    }
    // A snapshot of the whole /dev/mtd0 window, which starts at chip offset 0.
    const std::string before = Chip(0, flashtest::kMtd0Size);
    // Erases the second half, from 0x20000 up to 0x40000.
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0x20000, 0x20000), 0);
    EXPECT_EQ(Chip(0, 0x20000), before.substr(0, 0x20000));
    EXPECT_EQ(Chip(0x20000, 0x20000), std::string(0x20000, '\xff'));
    // Reading the device file gives the same bytes as the chip region.
    EXPECT_EQ(testutil::ReadFile("/dev/mtd0"), Chip(0, flashtest::kMtd0Size));
    EXPECT_TRUE(Journalled("MEMERASE /dev/mtd0 0x20000+0x20000 -> 0"));

    // Not aligned to erase blocks: the chip refuses it.
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0x1000, 0x10000), -1);
    EXPECT_TRUE(Journalled("MEMERASE /dev/mtd0 0x1000+0x10000 -> -1 EINVAL"));
    // The refused erase left the first half as it was.
    EXPECT_EQ(Chip(0, 0x20000), before.substr(0, 0x20000));
}

TEST(MtdErase, RangesOutsideThePartitionNeverReachTheChip)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // Each of the five calls below logs a parameter error.
        EXPECT_EQ(LoggedBy(run, "QUORMTDErasePartitionRange(", "): parameter error"), 5);
        return;
    }
    // The range starts at the very end of the 0x40000 window.
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0x40000, 0x10000), -1);
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0, 0), -1);
    // 0x20000 + 0x20001 ends one byte past the window.
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0x20000, 0x20001), -1);
    // 0x10000 + 0xFFFF0000 is 0x100000000, which is 0 in 32 bits and would look as if it fits.
    EXPECT_EQ(QUORMTDErasePartitionRange("/dev/mtd0", 0x10000, 0xFFFF0000u), -1); // wraps in 32 bits
    EXPECT_EQ(QUORMTDErasePartitionRange(nullptr, 0, 0x10000), -1);
    // None of the five calls reached the chip's erase request.
    EXPECT_EQ(Journal().find("MEMERASE"), std::string::npos);
}

TEST(MtdLock, LockOneLocksAnyOtherValueUnlocks)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box, true);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The erase of the locked partition logs errno 30, which is EROFS.
        EXPECT_TRUE(run.Logged("Could not erase MTD device: /dev/mtd0, errno = 30"));
        return;
    }
    // The lock line of the geometry file holds one digit per block, with 1 for locked; locking
    // /dev/mtd0 sets the first four of the 34 digits.
    const std::string unlocked(34, '0');
    EXPECT_EQ(QUORMTDILock("/dev/mtd0", 1), 0);
    EXPECT_NE(testutil::ReadFile("/sim/flash/geometry").find("lock 1111" + unlocked.substr(4) + "\n"),
              std::string::npos);
    EXPECT_EQ(QUORMTDErasePartition("/dev/mtd0"), -1);
    // Any value other than 1, here 2, unlocks.
    EXPECT_EQ(QUORMTDILock("/dev/mtd0", 2), 0);
    EXPECT_NE(testutil::ReadFile("/sim/flash/geometry").find("lock " + unlocked + "\n"), std::string::npos);
    EXPECT_EQ(QUORMTDErasePartition("/dev/mtd0"), 0);
    EXPECT_EQ(Chip(0, flashtest::kMtd0Size), std::string(flashtest::kMtd0Size, '\xff'));
    // Each lock, unlock or erase first asks MEMGETINFO for the partition size, then acts on the
    // range from 0 to that size.
    EXPECT_EQ(Journal(), "MEMGETINFO /dev/mtd0 - -> 0\n"
                         "MEMLOCK /dev/mtd0 0x0+0x40000 -> 0\n"
                         "MEMGETINFO /dev/mtd0 - -> 0\n"
                         "MEMERASE /dev/mtd0 0x0+0x40000 -> -1 EROFS\n"
                         "MEMGETINFO /dev/mtd0 - -> 0\n"
                         "MEMUNLOCK /dev/mtd0 0x0+0x40000 -> 0\n"
                         "MEMGETINFO /dev/mtd0 - -> 0\n"
                         "MEMERASE /dev/mtd0 0x0+0x40000 -> 0\n");
}

TEST(MtdUnlock, UnlocksTheWholePartitionOnly)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    // The chip starts locked. Only the fourteen digits after /dev/mtd0's four are cleared, which
    // matches the 0xe0000 bytes of /dev/mtd1, and the last sixteen stay locked.
    EXPECT_EQ(QUORMTDUnlock("/dev/mtd1"), 0);
    EXPECT_NE(testutil::ReadFile("/sim/flash/geometry").find("lock 1111" + std::string(14, '0') + std::string(16, '1')),
              std::string::npos);
    EXPECT_TRUE(Journalled("MEMUNLOCK /dev/mtd1 0x0+0xe0000 -> 0"));
}

// The chip is locked, as on the device: the driver rewrites the entry itself.
TEST(MtdModifyFis, OnlyNameBaseSizeAndLengthChange)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // The refused rewrite below logs errno 2, which is ENOENT.
        EXPECT_TRUE(run.Logged("QUORMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2"));
        // rfind at position 0 checks that the listing starts with these lines: the second entry
        // renamed and moved, the others as before.
        EXPECT_EQ(flashchip::ShowFis(box.Host("/sim/flash")).rfind("RedBoot 0x40000000 0x40000 0x3f000\n"
                                                                   "ZIMAGE 0x40050000 0xd0000 0x12345\n"
                                                                   "rd.gz 0x40120000 0xc0000 0xbee00\n",
                                                                   0),
                  0u);
        return;
    }
    // The first 0x10000 bytes at /dev/mtd5, which hold the rewritten entry at offset 256.
    const std::string before = Chip(flashtest::kMtd5Offset, 0x10000);
    const FIS_ENTRY_MODIFY record = FlashFisRecord("ZIMAGE", 0x40050000, 0xD0000, 0x12345);
    EXPECT_EQ(QUORMTDModifyFISEntry("/dev/mtd5", &record), 0);
    const std::string after = Chip(flashtest::kMtd5Offset, 0x10000);
    for (size_t i = 0; i < after.size(); ++i) {
        // field is unsigned, so for bytes before 256 it wraps to a huge value and counts as not
        // written. Within the second entry only bytes 0 to 19, 24 to 27 and 32 to 35 may change;
        // bytes 20 to 23 and 28 to 31 must stay.
        const size_t field = i - 256;
        const bool written = field < 20 || (field >= 24 && field < 28) || (field >= 32 && field < 36);
        if (!written) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    // The first 20 bytes of the record, the name and the base, are written exactly as given.
    EXPECT_EQ(after.substr(256, 20), std::string(reinterpret_cast<const char *>(&record), 20));
    EXPECT_TRUE(Journalled("MODIFY_FIS /dev/mtd5 ZIMAGE,0x40050000,0xd0000,0x12345 -> 0"));

    const FIS_ENTRY_MODIFY unknown = FlashFisRecord("kernel", 0, 0, 0);
    // No entry is named kernel, so nothing is written and the journal shows ENOENT.
    EXPECT_EQ(QUORMTDModifyFISEntry("/dev/mtd5", &unknown), -1);
    EXPECT_EQ(Chip(flashtest::kMtd5Offset, 0x10000), after);
    EXPECT_TRUE(Journalled("MODIFY_FIS /dev/mtd5 kernel,0x0,0x0,0x0 -> -1 ENOENT"));
}

// A name of 16 bytes without NUL, and bytes that are not printable, as the journal shows them.
TEST(MtdModifyFis, JournalShowsTheNameBounded)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    FIS_ENTRY_MODIFY record = FlashFisRecord("", 1, 2, 3);
    // Exactly 16 bytes with no NUL, among them a blank, a tab and the byte 0xe9.
    memcpy(record.name, "FIS Directory\t\xe9Z", 16);
    EXPECT_EQ(QUORMTDModifyFISEntry("/dev/mtd5", &record), -1);
    // The journal writes the blank, the tab and 0xe9 as \x escapes and stops after the 16 bytes.
    EXPECT_TRUE(Journalled("MODIFY_FIS /dev/mtd5 FIS\\x20Directory\\x09\\xe9Z,0x1,0x2,0x3 -> -1 ENOENT")) << Journal();
}

TEST(MtdModifyPartition, WindowMovesAndGeometryIsRewritten)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddFlash(box);
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        // A refused move below logs errno 22, which is EINVAL.
        EXPECT_TRUE(run.Logged("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22"));
        return;
    }
    // The new base 0x40050000 maps to chip offset 0x50000, as the read of the device file below
    // shows.
    EXPECT_EQ(QUORMTDModifyPartitionSize("/dev/mtd1", 0x40050000, 0x28000), 0);
    // Only the line for /dev/mtd1 changes; /dev/mtd0 and /dev/mtd2 keep theirs.
    EXPECT_NE(testutil::ReadFile("/sim/flash/geometry").find("part /dev/mtd0 0x40000000 0x40000\n"
                                                             "part /dev/mtd1 0x40050000 0x28000\n"
                                                             "part /dev/mtd2 0x40120000 0xc0000\n"),
              std::string::npos);
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1"), Chip(0x50000, 0x28000));
    EXPECT_TRUE(Journalled("MODIFY_PARTITION /dev/mtd1 0x40050000+0x28000 -> 0"));

    // Not on a block, empty, before or past the chip.
    EXPECT_EQ(QUORMTDModifyPartitionSize("/dev/mtd1", 0x40050001, 0x10000), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize("/dev/mtd1", 0x40050000, 0), -1);
    // 0x3FFF0000 begins before the chip's base of 0x40000000.
    EXPECT_EQ(QUORMTDModifyPartitionSize("/dev/mtd1", 0x3FFF0000, 0x20000), -1);
    EXPECT_EQ(QUORMTDModifyPartitionSize("/dev/mtd1", 0x40200000, 0x30000), -1);
    // The refused calls left the 0x28000 window as it was.
    EXPECT_EQ(testutil::ReadFile("/dev/mtd1").size(), 0x28000u);
}

// Through the device kernel, an MTD request on a file that is no MTD device fails with ENOTTY.
struct DeviceCase {
    const char *name;      // the operation, as mtd_device_probe takes it
    const char *szPrefix;  // the log line's start
    const char *szText;    // and a text in it
};

class MtdDeviceBackend : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(MtdDeviceBackend, PlainFileFailsWithItsText)
{
    const DeviceCase &c = GetParam();
    sandbox::Sandbox box;
    // A plain file of 4096 bytes, so the open works and only the MTD requests fail.
    box.WriteFile("/tmp/plain", std::string(4096, 'x'));
    // Runs the probe program with the operation name and the file; it prints the call's result,
    // here -1.
    const sandbox::RunResult run = box.Run({MTD_DEVICE_PROBE, c.name, "/tmp/plain"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "-1\n");
    // Exactly one log line carries both texts; errno 25 is ENOTTY.
    EXPECT_EQ(LoggedBy(run, c.szPrefix, c.szText), 1) << ::testing::PrintToString(run.syslog);
}

// Unlock and Lock both log under QUORMTDILock. The last case gives its whole text as the prefix
// and an empty text, which matches any line that holds the prefix.
INSTANTIATE_TEST_SUITE_P(
    Operations, MtdDeviceBackend,
    ::testing::Values(
        DeviceCase{"GetDeviceInfo", "QUORMTDGetDeviceInfo(", "): fail to get mtd size, errno = 25"},
        DeviceCase{"Unlock", "QUORMTDILock(", "): Could not get MTD device info for /tmp/plain, errno = 25"},
        DeviceCase{"Lock", "QUORMTDILock(", "): Could not get MTD device info for /tmp/plain, errno = 25"},
        DeviceCase{"ErasePartition", "QUORMTDErasePartition(",
                   "): Could not get MTD device info for /tmp/plain, errno = 25"},
        DeviceCase{"ErasePartitionRange", "QUORMTDErasePartitionRange(",
                   "): Could not get MTD device info for /tmp/plain, errno = 25"},
        DeviceCase{"ModifyFISEntry", "QUORMTDModifyFISEntry: ",
                   "Failed to set the mtd info of /tmp/plain by ioctl, errno = 25"},
        DeviceCase{"ModifyPartitionSize", "Failed to set the mtd info of /tmp/plain by ioctl, errno = 25", ""}),
    NameOfCase);

} // namespace
