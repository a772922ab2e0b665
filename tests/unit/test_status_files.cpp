#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace {

class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/status-test.XXXXXX";
        dir_ = mkdtemp(szTemplate);
        path_ = dir_ + "/progress";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_, path_;
};

} // namespace

TEST_F(StatusFileTest, WritesAtTheStartWithoutTruncating)
{
    ASSERT_EQ(UPDTWriteFileLocked(path_.c_str(), "C:100:      ", 1), 0);
    ASSERT_EQ(UPDTWriteFileLocked(path_.c_str(), "P:0:      ", 1), 0);
    EXPECT_EQ(testutil::ReadFile(path_), "P:0:        ");
}

TEST_F(StatusFileTest, RefusesASymbolicLinkAtTheFixedName)
{
    const std::string target = dir_ + "/victim";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, path_);
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:-21:      ", 1), -1);
    EXPECT_EQ(testutil::ReadFile(target), "keep");
}

// Another process holds the lock throughout: the writer gives up after its retries and the
// file keeps its content.
TEST_F(StatusFileTest, GivesUpWhenAnotherProcessHoldsTheLock)
{
    std::ofstream(path_) << "R:0:      ";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(30);
        int fd = open(path_.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        ssize_t n = write(ready[1], "x", 1);
        (void)n;
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:-21:      ", 1), -2);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:-21:      ", 0), -2);
    EXPECT_EQ(testutil::ReadFile(path_), "R:0:      ");
    // The 20 pauses of 337 microseconds must have passed (a lower bound only).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(waited).count(), 20 * 337);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(StatusFileTest, UnwritableDirectoryFailsToOpen)
{
    EXPECT_EQ(UPDTWriteFileLocked((dir_ + "/missing/progress").c_str(), "x", 1), -1);
}

// The fixed status files, written inside a sandbox of their own.
TEST(StatusFiles, ProgressRecordsAndUpdateLog)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    struct {
        char stage;
        int value;
        const char *szRecord;
    } const cases[] = {
        {'C', 250, "C:100:      "},  // above 100 is written as 100
        {'C', -26, "C:-26:      "},  // a negated result code as it is
        {'A', -150, "A:-99:      "}, // never longer than the record after an option error
        {'P', 0, "P:0:        "},    // shorter than the record before: blanks remain
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDTSetProgress(c.stage, c.value), 0);
        EXPECT_EQ(testutil::ReadFile(kProgressPath), c.szRecord) << c.stage << c.value;
    }

    EXPECT_EQ(UPDTSetMessage("extramsg", "Please reboot"), 0);
    EXPECT_EQ(testutil::ReadFile(kMessagePath), "extramsg=\"Please reboot\"");

    UPDTAppendLog(nullptr);
    EXPECT_FALSE(std::filesystem::exists(kUpdateLogPath));
    UPDTAppendLog("first");
    UPDTAppendLog("second");
    const std::string log = testutil::ReadFile(kUpdateLogPath);
    ASSERT_EQ(log.size(), 2 * 20 + strlen("first\n") + strlen("second\n")) << log;
    EXPECT_EQ(log.substr(19, 7), "\tfirst\n");
    EXPECT_EQ(log.substr(26 + 19), "\tsecond\n");
}
