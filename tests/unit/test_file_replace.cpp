// Claiming a name in a directory others may write: whatever stands there makes way for a new file
// or directory of the caller's own, what a link led to is never touched, and a user who keeps
// taking the name never gets the caller to write into, or read back from, a file of theirs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "harness/inside.h"
#include "test_util.h"
#include "vlibc.h"

namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr int kClaims = 300;

// A sticky directory everyone may write, like "/tmp", inside a fresh temporary directory.
struct SharedDir {
    TempDir top;
    std::string path = top / "shared";
    SharedDir()
    {
        chmod(top.path.c_str(), 0755);
        mkdir(path.c_str(), 01777);
        chmod(path.c_str(), 01777);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct PlantCase {
    const char *name;
    std::function<void(const std::string &path, const std::string &elsewhere)> plant;
};

const PlantCase kPlants[] = {
    {"Absent", [](const std::string &, const std::string &) {}},
    {"RegularFile", [](const std::string &path, const std::string &) { WriteFile(path, "planted"); }},
    {"LinkToAFile", [](const std::string &path, const std::string &elsewhere) {
         ASSERT_EQ(symlink((elsewhere + "/kept").c_str(), path.c_str()), 0);
     }},
    {"DanglingLink", [](const std::string &path, const std::string &) {
         ASSERT_EQ(symlink("/nowhere/at/all", path.c_str()), 0);
     }},
    {"Fifo", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
    {"EmptyDirectory", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); }},
    {"DirectoryWithALinkOut",
     [](const std::string &path, const std::string &elsewhere) {
         WriteFile(path + "/sub/file", "planted");
         ASSERT_EQ(symlink(elsewhere.c_str(), (path + "/sub/out").c_str()), 0);
     }},
    {"TooDeepToEmpty",
     [](const std::string &path, const std::string &) {
         std::string deep = path;
         for (int i = 0; i < 40; ++i)
             deep += "/d";
         WriteFile(deep + "/file", "planted");
     }},
};

// A shared directory whose "name" holds the case's plant, and a file "kept" elsewhere that a
// planted link may lead to.
class FileClaim : public ::testing::TestWithParam<PlantCase> {
protected:
    void SetUp() override
    {
        WriteFile(elsewhere + "/kept", "kept");
        GetParam().plant(name, elsewhere);
    }

    SharedDir dir;
    const std::string elsewhere = dir.top / "elsewhere";
    const std::string name = dir / "name";
};

// Whatever stood there, the name holds a new, empty file of exactly the mode asked, the
// descriptor reads back what was written, and what a link led to is as it was.
TEST_P(FileClaim, RegularFileTakesThePlaceOfAnything)
{
    const testutil::Watchdog watchdog;
    const int fd = VLIBCFileReplaceRegular(name.c_str(), O_WRONLY, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat opened, named;
    ASSERT_EQ(fstat(fd, &opened), 0);
    ASSERT_EQ(lstat(name.c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_EQ(named.st_mode & 07777, 0640u);
    EXPECT_EQ(named.st_size, 0);
    EXPECT_EQ(named.st_uid, geteuid());
    EXPECT_EQ(write(fd, "mine", 4), 4);
    char back[8] = {};
    EXPECT_EQ(pread(fd, back, sizeof(back), 0), 4);
    EXPECT_STREQ(back, "mine");
    close(fd);
    EXPECT_EQ(ReadFile(elsewhere + "/kept"), "kept");
    EXPECT_EQ(testutil::Names(elsewhere), std::vector<std::string>{"kept"});
}

// A file that comes with its text holds it when it takes the name, of exactly the mode asked.
TEST_P(FileClaim, FileWithTextTakesThePlaceOfAnything)
{
    const testutil::Watchdog watchdog;
    ASSERT_EQ(VLIBCFileReplaceRegularWith(name.c_str(), "R:0:      ", 10, 0644), 0) << strerror(errno);
    struct stat named;
    ASSERT_EQ(lstat(name.c_str(), &named), 0);
    EXPECT_TRUE(S_ISREG(named.st_mode));
    EXPECT_EQ(named.st_mode & 07777, 0644u);
    EXPECT_EQ(named.st_nlink, 1u);
    EXPECT_EQ(ReadFile(name), "R:0:      ");
    EXPECT_EQ(testutil::Names(elsewhere), std::vector<std::string>{"kept"});
    // No temporary stays beside it (a folder something was moved aside into may, until the end).
    for (const std::string &entry : testutil::Names(dir.path))
        EXPECT_TRUE(entry == "name" || std::filesystem::is_directory(dir / entry)) << entry;
}

TEST_P(FileClaim, DirectoryTakesThePlaceOfAnything)
{
    const testutil::Watchdog watchdog;
    ASSERT_EQ(VLIBCFileReplaceDirectory(name.c_str(), 0755), 0) << strerror(errno);
    struct stat named;
    ASSERT_EQ(lstat(name.c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    EXPECT_EQ(named.st_mode & 07777, 0755u);
    EXPECT_EQ(named.st_uid, geteuid());
    EXPECT_EQ(testutil::Names(name), std::vector<std::string>{});
    EXPECT_EQ(testutil::Names(elsewhere), std::vector<std::string>{"kept"});
}

TEST_P(FileClaim, RemovalFreesTheName)
{
    ASSERT_EQ(VLIBCFileRemovePlanted(name.c_str()), 0) << strerror(errno);
    struct stat st;
    EXPECT_NE(lstat(name.c_str(), &st), 0);
    EXPECT_EQ(testutil::Names(elsewhere), std::vector<std::string>{"kept"});
}

// The removal says where it put what it could only move aside (a directory too deep to empty),
// and nothing for what it removed.
TEST_P(FileClaim, RemovalSaysWhereWhatItMovedAsideIs)
{
    char szAside[PATH_MAX] = "unchanged";
    ASSERT_EQ(VLIBCFileRemovePlantedAside(name.c_str(), szAside, sizeof(szAside)), 0) << strerror(errno);
    const std::string aside = szAside;
    if (std::string(GetParam().name) == "TooDeepToEmpty") {
        EXPECT_TRUE(aside.starts_with(name + ".")) << aside;
        EXPECT_TRUE(std::filesystem::is_directory(aside + "/planted")) << aside;
    } else {
        EXPECT_EQ(aside, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Plants, FileClaim, ::testing::ValuesIn(kPlants), NameOfCase);

TEST(FileClaimArguments, AreChecked)
{
    EXPECT_EQ(VLIBCFileReplaceRegular(nullptr, O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VLIBCFileReplaceRegular("/tmp/x", O_RDONLY, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VLIBCFileReplaceRegular("/tmp/x", O_WRONLY | O_TRUNC, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VLIBCFileReplaceRegularWith(nullptr, "x", 1, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VLIBCFileReplaceRegularWith("/tmp/x", nullptr, 1, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VLIBCFileReplaceDirectory(nullptr, 0755), -1);
    EXPECT_EQ(VLIBCFileRemovePlanted(nullptr), -1);
}

// A directory the caller cannot write: the claim fails with the reason, and leaves nothing.
// What a claim moved aside (a directory too deep to empty) is gone once the process that claimed
// ends, the part too deep for one removal with it; until then it stays, out of its owner's reach.
TEST(FileClaimAside, IsRemovedWhenTheClaimingProcessEnds)
{
    const testutil::Watchdog watchdog;
    SharedDir dir;
    const std::string name = dir / "name";
    std::string deep = name;
    for (int i = 0; i < 100; ++i)
        deep += "/d";
    WriteFile(deep + "/file", "planted");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = VLIBCFileReplaceRegular(name.c_str(), O_WRONLY, 0600);
        exit(fd >= 0 && testutil::Names(dir.path).size() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no claim, or nothing moved aside";
    EXPECT_EQ(testutil::Names(dir.path), std::vector<std::string>{"name"});
}

// A planted tree too large to take away in a moment: the claim moves it aside after one removal's
// share, and the end of the claiming process takes one more share and says why the rest stays.
TEST(FileClaimAside, TooLargeToRemoveStaysWithItsReason)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        EXPECT_TRUE(run.LoggedMatch("\\[/tmp/name\\.[A-Za-z0-9]{6}\\] cannot be removed: it holds more than the 4096 "
                                    "entries one removal takes away"))
            << ::testing::PrintToString(run.syslog);
        return;
    }
    const testutil::Watchdog watchdog;
    constexpr size_t kPlanted = 3 * 4096;
    constexpr size_t kOneRemoval = 4096;
    // "/tmp" may hold names of the sandbox's own (the directory of this binary when it lies
    // there): only the names the test and the claim made are judged.
    const std::vector<std::string> before = testutil::Names("/tmp");
    ASSERT_EQ(mkdir("/tmp/name", 0777), 0);
    for (size_t i = 0; i < kPlanted; ++i)
        ASSERT_EQ(close(open(("/tmp/name/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        exit(VLIBCFileReplaceRegular("/tmp/name", O_WRONLY, 0600) >= 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no claim";
    std::vector<std::string> made;
    for (const std::string &name : testutil::Names("/tmp"))
        if (std::find(before.begin(), before.end(), name) == before.end())
            made.push_back(name);
    ASSERT_EQ(made.size(), 2u) << "the claimed name and what stays of the tree moved aside: "
                               << ::testing::PrintToString(made);
    EXPECT_EQ(made[0], "name");
    ASSERT_TRUE(made[1].starts_with("name.")) << made[1];
    // The claim and the end of the claiming process each took no more than one removal's share.
    EXPECT_EQ(testutil::Names("/tmp/" + made[1]), std::vector<std::string>{"planted"});
    const size_t stays = testutil::Names("/tmp/" + made[1] + "/planted").size();
    EXPECT_GE(stays, kPlanted - 2 * kOneRemoval);
    EXPECT_LT(stays, kPlanted);
}

TEST(FileClaimRefused, InADirectoryThatCannotBeWritten)
{
    TempDir dir;
    EXPECT_EQ(VLIBCFileReplaceRegular((dir / "missing/name").c_str(), O_RDWR, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testutil::Names(dir.path), std::vector<std::string>{});
}

// Another user who, from before the first claim to after the last, keeps making the name theirs:
// a file (written "theirs") whenever it is free, a directory with a file in it, and "theirs" into
// whatever file at the name they can open. Ended by SIGTERM.
enum class Planter { Files, Directories };

pid_t StartPlanter(const std::string &path, Planter kind)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(1);
    for (;;) {
        if (kind == Planter::Directories && mkdir(path.c_str(), 0777) == 0) {
            const int inside = open((path + "/theirs").c_str(), O_WRONLY | O_CREAT, 0666);
            if (inside >= 0)
                close(inside);
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd < 0)
            fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            const ssize_t written = pwrite(fd, "theirs", 6, 0);
            (void)written;
            close(fd);
        }
    }
}

class FileClaimRace : public ::testing::TestWithParam<Planter> {};

// Every claim gives a descriptor of a new file of the caller's own that stands at the name when
// the call returns, and reads back exactly what the caller wrote; or it is refused (EBUSY) after
// its bounded tries. Which of the two, and how often, depends on the race; nothing else does.
TEST_P(FileClaimRace, NeverHandsOutAFileOfTheirs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user can only be played by root";
    const testutil::Watchdog watchdog(120);
    SharedDir dir;
    const std::string path = dir / "name";
    const pid_t planter = StartPlanter(path, GetParam());
    ASSERT_GT(planter, 0);
    int claimed = 0;
    for (int i = 0; i < kClaims; ++i) {
        const int fd = VLIBCFileReplaceRegular(path.c_str(), O_RDWR, 0600);
        if (fd < 0) {
            EXPECT_EQ(errno, EBUSY) << strerror(errno);
            continue;
        }
        ++claimed;
        struct stat opened, named;
        ASSERT_EQ(fstat(fd, &opened), 0);
        ASSERT_EQ(lstat(path.c_str(), &named), 0);
        // Root's file in a sticky directory: nobody else can take the name from it.
        EXPECT_EQ(opened.st_ino, named.st_ino);
        EXPECT_EQ(opened.st_uid, geteuid());
        EXPECT_EQ(opened.st_nlink, 1u);
        const std::string mine = "mine " + std::to_string(i);
        ASSERT_EQ(write(fd, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
        char back[32] = {};
        EXPECT_EQ(pread(fd, back, sizeof(back) - 1, 0), static_cast<ssize_t>(mine.size()));
        EXPECT_EQ(std::string(back), mine);
        close(fd);
        ASSERT_EQ(unlink(path.c_str()), 0); // the name is free for them again
    }
    kill(planter, SIGKILL);
    int status = 0;
    waitpid(planter, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the planter could not become another user";
    if (GetParam() == Planter::Files) {
        // Over a file, the claim is one rename: it cannot lose.
        EXPECT_EQ(claimed, kClaims);
    }
}

INSTANTIATE_TEST_SUITE_P(Planters, FileClaimRace, ::testing::Values(Planter::Files, Planter::Directories),
                         [](const auto &info) {
                             return std::string(info.param == Planter::Files ? "Files" : "Directories");
                         });

} // namespace
