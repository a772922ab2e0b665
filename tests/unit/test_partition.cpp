#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/inside.h"
#include "test_util.h"
#include "vlibc.h"

namespace {

constexpr char kArgsPath[] = "/tmp/sfdisk.args";
constexpr uint64_t kStartUntouched = 0xDEADBEEFull;
constexpr uint32_t kIdUntouched = 0xABCD;

void SetToolOutput(const std::string &text)
{
    std::ofstream(sandbox::kSfdiskOutputPath, std::ios::binary | std::ios::trunc) << text;
}

struct LineCase {
    const char *szOutput;
    int64_t result;
    uint64_t start;
    uint32_t id;
};

constexpr LineCase kLineCases[] = {
    {"/dev/sda3 100 299 200 fd Linux raid autodetect\n", 200, 100, 0xFD},
    // Runs of blanks and tabs separate fields like a single blank.
    {"/dev/sda1  \t 2048\t\t4982527   4980480  83 Linux\n", 4980480, 2048, 0x83},
    // Sizes beyond 32 bits.
    {"/dev/sda3 9565952 7814032064 7804466113 fd x\n", 7804466113LL, 9565952, 0xFD},
    // Only the first line counts.
    {"/dev/sda3 1 2 3 4 x\n/dev/sda3 5 6 7 8 y\n", 3, 1, 0x4},
    // A line that begins with a blank shifts the fields by one: the device name is the start.
    {" /dev/sda3 100 299 200 fd x\n", 299, 0, 0x200},
    // The fifth field must be followed by a blank, not by the line end.
    {"/dev/sda3 100 299 200 fd\n", -1, 0, 0},
    {"/dev/sda3 100 299\n", -1, 0, 0},
    {"", -1, 0, 0},
};

} // namespace

TEST(PartitionQuery, FieldsOfTheToolsFirstLine)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    for (const LineCase &c : kLineCases) {
        SCOPED_TRACE(c.szOutput);
        SetToolOutput(c.szOutput);
        uint64_t start = kStartUntouched;
        uint32_t id = kIdUntouched;
        EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, &id), c.result);
        EXPECT_EQ(start, c.result < 0 ? kStartUntouched : c.start);
        EXPECT_EQ(id, c.result < 0 ? kIdUntouched : c.id);
    }
}

TEST(PartitionQuery, DiskWithOrWithoutDevPrefixGivesTheSameArguments)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetSfdiskOutput("/dev/sda3 100 299 200 fd Linux\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    for (const char *szDisk : {"sda", "/dev/sda"}) {
        SCOPED_TRACE(szDisk);
        unlink(kArgsPath);
        uint64_t start = 0;
        uint32_t id = 0;
        EXPECT_EQ(RCPartitionConfigs(3, szDisk, &start, &id), 200);
        EXPECT_EQ(testutil::ReadFile(kArgsPath), "-l\n-uS\n-N3\n/dev/sda\n");
    }
}

// Refused without asking the tool: a cut device name would ask about another disk.
TEST(PartitionQuery, BadArgumentsDoNotStartTheTool)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetSfdiskOutput("/dev/sda3 100 299 200 fd Linux\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string fittingDisk(58, 'd'); // "/dev/" and 58 characters fill 64 bytes with the NUL
    const std::string longDisk(59, 'd');
    uint64_t start = kStartUntouched;
    uint32_t id = kIdUntouched;
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(3, nullptr, &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(3, longDisk.c_str(), &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(3, ("/dev/" + longDisk).c_str(), &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(3, "sda", nullptr, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(3, "sda", &start, nullptr), -1);
    EXPECT_EQ(access(kArgsPath, F_OK), -1) << testutil::ReadFile(kArgsPath);
    EXPECT_EQ(start, kStartUntouched);
    EXPECT_EQ(id, kIdUntouched);

    EXPECT_EQ(RCPartitionConfigs(3, fittingDisk.c_str(), &start, &id), 200);
    EXPECT_EQ(testutil::ReadFile(kArgsPath), "-l\n-uS\n-N3\n/dev/" + fittingDisk + "\n");
}
