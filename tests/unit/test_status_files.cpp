#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"
#include "common/case_name.h"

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

// Something planted at the fixed name: what it leads to, or shares its file with, is never
// written; the program's own file takes its place, a directory's too, whatever it holds.
struct PlantedCase {
    const char *name;
    // Puts the thing at path; victim is a file it may lead to. False when it cannot be made here.
    bool (*plant)(const std::string &path, const std::string &victim);
    int result;
};

class PlantedStatusFile : public ::testing::TestWithParam<PlantedCase> {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/status-test.XXXXXX";
        dir_ = mkdtemp(szTemplate);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_P(PlantedStatusFile, IsReplacedNeverWrittenThrough)
{
    const PlantedCase &c = GetParam();
    const testutil::Watchdog watchdog; // a FIFO opened by mistake would wait for good
    const std::string path = dir_ + "/progress";
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "keep";
    if (!c.plant(path, victim))
        GTEST_SKIP() << "cannot be made here: " << strerror(errno);
    EXPECT_EQ(UPDTWriteFileLocked(path.c_str(), "A:-21:      ", 1), c.result);
    EXPECT_EQ(testutil::ReadFile(victim), "keep");
    if (c.result != 0)
        return;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The program's own mode: a file others could write is no status of the program's.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testutil::ReadFile(path), "A:-21:      ");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedStatusFile,
    ::testing::Values(
        PlantedCase{"SymbolicLink",
                    [](const std::string &path, const std::string &victim) {
                        return symlink(victim.c_str(), path.c_str()) == 0;
                    },
                    0},
        PlantedCase{"HardLink",
                    [](const std::string &path, const std::string &victim) {
                        return link(victim.c_str(), path.c_str()) == 0;
                    },
                    0},
        PlantedCase{"Fifo",
                    [](const std::string &path, const std::string &) { return mkfifo(path.c_str(), 0666) == 0; }, 0},
        PlantedCase{"Device",
                    [](const std::string &path, const std::string &) {
                        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                    },
                    0},
        PlantedCase{"AnotherUsersFile",
                    [](const std::string &path, const std::string &) {
                        std::ofstream(path) << "R:0:      ";
                        return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
                    },
                    0},
        PlantedCase{"Directory",
                    [](const std::string &path, const std::string &) { return mkdir(path.c_str(), 0755) == 0; }, 0},
        PlantedCase{"DirectoryWithALinkInside",
                    [](const std::string &path, const std::string &victim) {
                        return mkdir(path.c_str(), 0777) == 0 && symlink(victim.c_str(), (path + "/in").c_str()) == 0;
                    },
                    0},
        PlantedCase{"OwnFileOthersMayWrite",
                    [](const std::string &path, const std::string &) {
                        std::ofstream(path) << "R:0:      ";
                        return chmod(path.c_str(), 0666) == 0;
                    },
                    0}),
    NameOfCase);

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

// Anyone may open the progress file and hold it locked: the records in between are lost, but the
// run's last one takes the name in a new file of the program's, which a reader opening the name
// finds.
TEST(StatusFiles, TheLastProgressRecordReachesALockedName)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    ASSERT_EQ(UPDTSetProgress('A', 10), 0);
    const int held = open(kProgressPath, O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(UPDTSetProgress('P', 50), -2);
    EXPECT_EQ(testutil::ReadFile(kProgressPath), "A:10:      ");
    EXPECT_EQ(UPDTSetLastProgress('P', -20), 0);
    EXPECT_EQ(testutil::ReadFile(kProgressPath), "P:-20:      ");
    struct stat st;
    ASSERT_EQ(lstat(kProgressPath, &st), 0);
    EXPECT_TRUE(UPDTIsOwnStatusFile(st));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // What the holder keeps open is the old file, as it was.
    char szOld[16] = {};
    EXPECT_EQ(pread(held, szOld, sizeof(szOld) - 1, 0), 11);
    EXPECT_STREQ(szOld, "A:10:      ");
    close(held);
    // Nothing of the new file's making stays beside it.
    for (const auto &entry : std::filesystem::directory_iterator("/tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("update.progress.")) << entry.path();
}
