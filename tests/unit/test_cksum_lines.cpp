/*
 * Tests how UPDTCksumLinesCreate and UPDTCksumLinesAppend build a file of checksum-list lines.
 * Create opens the output, and Append may then be called several times on the same descriptor
 * before the caller closes it. Each Append copies the lines of one list whose third field equals
 * one of the given names, ignoring case, and returns how many it took, or -1 on failure. The cases
 * cover name matching, output that builds up across calls, a link at the output path, lists that
 * are missing or FIFOs, and the line-length limit.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "test_util.h"
#include "updater.h"

namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A list as the patch carries it: fields separated by blanks or tabs, the name third.
constexpr const char *kList = "111 10 zImage 17 200\n"
                              "222 20 rd.bin 30 300\n"
                              "333 30\tZIMAGE\t40 400\n"
                              "444 40 zImage.old 50 500\n"
                              "zImage 50 vendor 60 600\n"
                              "  555 60 a;touch${IFS}pwned 70 700\n"
                              "666 70 -n 80 800";

// expected is the whole output text, and its newline count is the count that Append must return.
struct SelectCase {
    const char *name;
    std::vector<const char *> names;
    std::string expected;
};

class CksumLinesSelect : public ::testing::TestWithParam<SelectCase> {
protected:
    TempDir dir;
};

TEST_P(CksumLinesSelect, TakesTheLinesWhoseNameFieldEqualsOneName)
{
    const SelectCase &c = GetParam();
    WriteFile(dir / "checksum.quor", kList);
    const int fd = UPDTCksumLinesCreate((dir / "lines").c_str());
    ASSERT_GE(fd, 0);
    const int taken = UPDTCksumLinesAppend(fd, (dir / "checksum.quor").c_str(), c.names.data(),
                                           static_cast<int>(c.names.size()));
    close(fd);
    // Each copied line ends in a newline, even the list's last line, which has none, so counting
    // newlines gives the number of lines taken.
    EXPECT_EQ(taken, std::count(c.expected.begin(), c.expected.end(), '\n'));
    EXPECT_EQ(ReadFile(dir / "lines"), c.expected);
}

// Only the whole third field counts: "zImage.old" and a first field of "zImage" do not match
// "zimage", so the first case takes two lines.
INSTANTIATE_TEST_SUITE_P(
    Names, CksumLinesSelect,
    ::testing::Values(
        SelectCase{"TwoLinesCaseIgnoredNoPrefixNoOtherField", {"zimage"},
                   "111 10 zImage 17 200\n333 30\tZIMAGE\t40 400\n"},
        SelectCase{"EitherOfTwoNamesInListOrder", {"rd.gz", "rd.bin"}, "222 20 rd.bin 30 300\n"},
        SelectCase{"NoLine", {"rd.gz"}, ""},
        SelectCase{"ShellWordsAreNames", {"a;touch${IFS}pwned"}, "  555 60 a;touch${IFS}pwned 70 700\n"},
        SelectCase{"LastLineGetsItsNewline", {"-n"}, "666 70 -n 80 800\n"}),
    NameOfCase);

TEST(CksumLines, AppendsNameAfterNameAndReplacesAnEarlierFile)
{
    TempDir dir;
    WriteFile(dir / "checksum.quor", kList);
    // This content must be gone after Create, while the second Append adds its line after the
    // first.
    WriteFile(dir / "lines", "stale\n");
    const int fd = UPDTCksumLinesCreate((dir / "lines").c_str());
    ASSERT_GE(fd, 0);
    const char *rd[] = {"rd.bin"};
    const char *vendor[] = {"vendor"};
    EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / "checksum.quor").c_str(), rd, 1), 1);
    EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / "checksum.quor").c_str(), vendor, 1), 1);
    close(fd);
    EXPECT_EQ(ReadFile(dir / "lines"), "222 20 rd.bin 30 300\nzImage 50 vendor 60 600\n");
}

TEST(CksumLines, ALinkAtTheOutputNameIsRemovedNotFollowed)
{
    TempDir dir;
    WriteFile(dir / "victim", "keep");
    // The output name is a link to victim, and Create must replace the link instead of writing
    // through it.
    std::filesystem::create_symlink(dir / "victim", dir / "lines");
    const int fd = UPDTCksumLinesCreate((dir / "lines").c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "lines"));
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
}

TEST(CksumLines, AListThatIsMissingOrNotAFileFailsWithoutBlocking)
{
    TempDir dir;
    // Opening a FIFO for reading would wait for a writer, so Append must return -1 without
    // blocking.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int fd = UPDTCksumLinesCreate((dir / "lines").c_str());
    ASSERT_GE(fd, 0);
    const char *names[] = {"zImage"};
    EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / "missing").c_str(), names, 1), -1);
    EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / "fifo").c_str(), names, 1), -1);
    close(fd);
}

// A line is never read past the longest a list holds (511 characters and its newline): a longer
// one fails the list, and a huge file without a newline (sparse, of a terabyte) is not taken in.
TEST(CksumLines, ALineLongerThanAListHoldsFailsTheList)
{
    TempDir dir;
    // "1 2 zImage 3 " is 13 characters, so this line is exactly 511 characters and ends in a
    // newline; "longer" is one character more.
    const std::string longest = "1 2 zImage 3 " + std::string(511 - 13, '4');
    WriteFile(dir / "longest", longest + "\n");
    WriteFile(dir / "longer", "1 2 zImage 3 " + std::string(512 - 13, '4') + "\n");
    WriteFile(dir / "huge", "1 2 zImage 3 4");
    // This makes a sparse file of 2^40 bytes whose first line never ends within the limit.
    ASSERT_EQ(truncate((dir / "huge").c_str(), off_t{1} << 40), 0);
    const int fd = UPDTCksumLinesCreate((dir / "lines").c_str());
    ASSERT_GE(fd, 0);
    const char *names[] = {"zImage"};
    EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / "longest").c_str(), names, 1), 1);
    for (const char *szList : {"longer", "huge"}) {
        errno = 0;
        EXPECT_EQ(UPDTCksumLinesAppend(fd, (dir / szList).c_str(), names, 1), -1) << szList;
        EXPECT_EQ(errno, EOVERFLOW) << szList;
    }
    close(fd);
    // Neither failed list added a line.
    EXPECT_EQ(ReadFile(dir / "lines"), longest + "\n");
}

} // namespace
