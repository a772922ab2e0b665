// The fixture generators as a developer runs them by hand: they create the directories they are
// told to write into, and bad input ends them with a one-line error and exit status 2, never a
// Python traceback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

// Runs a tool of tests/tools with args, "DIR" at the start of an argument standing for dir; what
// it writes to its standard output and error, and its exit status in *pStatus.
std::string RunTool(const std::string &tool, std::vector<std::string> args, const std::string &dir, int *pStatus)
{
    for (std::string &arg : args)
        if (arg.rfind("DIR", 0) == 0)
            arg.replace(0, 3, dir);
    const std::string script = fs::path(__FILE__).parent_path().parent_path() / "tools" / tool;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec /usr/bin/python3 \"$@\" 2>&1", "sh", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram(argv, pStatus);
}

// The last line of text, without its newline.
std::string LastLine(const std::string &text)
{
    const std::string body = text.substr(0, text.find_last_not_of('\n') + 1);
    return body.substr(body.find_last_of('\n') + 1);
}

} // namespace

TEST(FlashChipTool, MakeCreatesTheDirectoryAndItsParents)
{
    testutil::TempDir temp;
    const std::string dir = temp / "a/b/flash";
    int status = -1;
    flashchip::Run({"make", dir}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testutil::ReadFile(dir + "/chip").size(), 0x220000u);
    EXPECT_EQ(testutil::ReadFile(dir + "/geometry").rfind("chip 0x40000000 0x220000 0x10000\n", 0), 0u);
    EXPECT_EQ(flashchip::ShowFis(dir).rfind("RedBoot 0x40000000 0x40000 0x3f000\n", 0), 0u);
}

// A chip shorter than its geometry's windows was read past its end before.
TEST(FlashChipTool, WindowOutsideTheChipIsReported)
{
    testutil::TempDir temp;
    flashchip::Make(temp.path);
    fs::resize_file(temp / "chip", 0x100000);
    int status = -1;
    const std::string out = RunTool("flash_chip.py", {"show", "DIR"}, temp.path, &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "flash_chip.py: error: " + temp.path +
                       "/geometry: window /dev/mtd1 0x40040000+0xe0000 lies outside the chip of 0x100000 bytes at "
                       "0x40000000\n");
}

// A comparison for a person leads with one line per window, then the differences one by one;
// the differences alone are what tests read, and equal chips print nothing either way.
TEST(FlashChipTool, CompareLeadsWithALinePerWindow)
{
    testutil::TempDir temp;
    flashchip::Make(temp / "a");
    flashchip::Make(temp / "b");
    EXPECT_EQ(flashchip::CompareWithSummary(temp / "a", temp / "b"), "");
    std::string chip = testutil::ReadFile(temp / "b/chip");
    chip.replace(0x40010, 3, "XYZ"); // /dev/mtd1 starts 0x40000 bytes into the chip
    chip[0x40020] = 'Q';
    testutil::WriteFile(temp / "b/chip", chip);
    const std::string details = "/dev/mtd1 0x10+0x3 differs\n/dev/mtd1 0x20+0x1 differs\n";
    EXPECT_EQ(flashchip::Compare(temp / "a", temp / "b"), details);
    EXPECT_EQ(flashchip::CompareWithSummary(temp / "a", temp / "b"),
              "/dev/mtd0: equal\n/dev/mtd1: 0x4 of 0xe0000 bytes differ, the first at 0x10\n/dev/mtd2: equal\n"
              "/dev/mtd3: equal\n/dev/mtd4: equal\n/dev/mtd5: equal\noutside the windows: equal\n" +
                  details);
}

// Every option of the demo's generator says what it does.
TEST(DemoPatchTool, HelpDescribesEveryOption)
{
    testutil::TempDir temp;
    int status = -1;
    const std::string help = RunTool("demo_patch.py", {"--help"}, temp.path, &status);
    EXPECT_EQ(status, 0) << help;
    for (const char *szOption : {"--updater", "--patch-dir", "--archive-kib", "--packages-kib", "--no-archive",
                                 "--damaged-archive", "--sizes", "--extra", "--unlisted", "--marker", "--conf",
                                 "--chip"}) {
        // argparse puts the description after the option on its line, or alone on the next one.
        const size_t at = help.find(std::string("\n  ") + szOption);
        ASSERT_NE(at, std::string::npos) << szOption << "\n" << help;
        const size_t lineEnd = help.find('\n', at + 1);
        const std::string line = help.substr(at + 3, lineEnd - at - 3);
        const std::string next = help.substr(lineEnd + 1, help.find('\n', lineEnd + 1) - lineEnd - 1);
        const bool described = line.find("  ") != std::string::npos || next.rfind("        ", 0) == 0;
        EXPECT_TRUE(described) << szOption << " has no description:\n" << line << "\n" << next;
    }
}

struct BadInputCase {
    const char *name;
    const char *tool;
    std::vector<std::string> args;
    std::string lastLine; // the error the tool ends with ("DIR" standing for the test's directory)
};

class FixtureToolBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(FixtureToolBadInput, EndsWithOneErrorLineAndStatus2)
{
    const BadInputCase &c = GetParam();
    testutil::TempDir temp;
    int status = -1;
    const std::string out = RunTool(c.tool, c.args, temp.path, &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
    std::string expected = c.lastLine;
    if (const size_t at = expected.find("DIR"); at != std::string::npos)
        expected.replace(at, 3, temp.path);
    EXPECT_EQ(LastLine(out), expected) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FixtureToolBadInput,
    ::testing::Values(
        BadInputCase{"FlashShowWithoutAChip", "flash_chip.py", {"show", "DIR/none"},
                     "flash_chip.py: error: DIR/none/chip: No such file or directory"},
        BadInputCase{"FlashCompareWithoutAChip", "flash_chip.py", {"compare", "DIR/a", "DIR/b"},
                     "flash_chip.py: error: DIR/a/chip: No such file or directory"},
        BadInputCase{"FlashFisIntoAMissingDirectory", "flash_chip.py", {"fis", "DIR/none/fis"},
                     "flash_chip.py: error: DIR/none/fis: No such file or directory"},
        BadInputCase{"FlashLayoutEraseSizeNoNumber", "flash_chip.py",
                     {"layout", "DIR", "big", "1", "2", "3", "4", "5", "6"},
                     "flash_chip.py layout: error: argument ERASESIZE: invalid number value: 'big'"},
        BadInputCase{"FlashLayoutWindowBelowItsEntry", "flash_chip.py",
                     {"layout", "DIR", "0x1000", "0x2000", "0x2000", "0x2000", "0x2000", "0x2000", "0x1400"},
                     "flash_chip.py: error: SIZE5 0x1400 is below 0x1500, the least that window takes"},
        BadInputCase{"FlashMakeUnknownOption", "flash_chip.py", {"make", "DIR", "--locked"},
                     "flash_chip.py: error: unrecognized arguments: --locked"},
        BadInputCase{"DemoPatchUpdaterMissing", "demo_patch.py", {"DIR", "--updater", "DIR/none"},
                     "demo_patch.py: error: DIR/none: No such file or directory"},
        BadInputCase{"DemoPatchThreeSizes", "demo_patch.py", {"DIR", "--updater", "/bin/true", "--sizes", "1,2,3"},
                     "demo_patch.py: error: argument --sizes: invalid extract_sizes value: '1,2,3'"},
        BadInputCase{"CksumFixtureSizeNoNumber", "cksum_fixture.py", {"DIR", "size:x=big"},
                     "cksum_fixture.py: error: entry size:x=big: invalid literal for int() with base 10: 'big'"},
        BadInputCase{"CksumFixtureUnknownKind", "cksum_fixture.py", {"DIR", "pipe:x"},
                     "cksum_fixture.py: error: entry pipe:x: unknown kind of entry: pipe"}),
    NameOfCase);
