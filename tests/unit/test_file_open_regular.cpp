// Opening a name someone else may have planted: what is opened, what is refused with which errno,
// and that nothing behind a refused name is read, written or waited on.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"
#include "vlibc.h"
#include "common/case_name.h"

namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

constexpr const char *kOther = "kept";  // what the planted name leads to, or shares its file with
constexpr const char *kOtherText = "another file's text";
constexpr uid_t kNobody = 65534;

enum class Kind { Absent, Regular, SymbolicLink, HardLink, Fifo, Device, Directory };

// Puts a thing of kind at dir/name; false when this machine cannot make it.
bool Plant(const TempDir &dir, const std::string &name, Kind kind)
{
    WriteFile(dir / kOther, kOtherText);
    const std::string path = dir / name;
    switch (kind) {
    case Kind::Absent:
        return true;
    case Kind::Regular:
        WriteFile(path, "own text");
        return true;
    case Kind::SymbolicLink:
        return symlink((dir / kOther).c_str(), path.c_str()) == 0;
    case Kind::HardLink:
        return link((dir / kOther).c_str(), path.c_str()) == 0;
    case Kind::Fifo:
        return mkfifo(path.c_str(), 0666) == 0;
    case Kind::Device: // a second "/dev/null"
        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    case Kind::Directory:
        return mkdir(path.c_str(), 0755) == 0;
    }
    return false;
}

struct OpenCase {
    const char *name;
    Kind kind;
    int flags;
    int err; // 0: opened
    const char *text = nullptr; // what the file opened holds afterwards, when it is opened
};

class FileOpenRegular : public ::testing::TestWithParam<OpenCase> {};

TEST_P(FileOpenRegular, OpensOnlyAPlainFileOfItsOwn)
{
    const OpenCase &c = GetParam();
    const testutil::Watchdog watchdog; // a FIFO opened by mistake would wait here for good
    TempDir dir;
    if (!Plant(dir, "name", c.kind))
        GTEST_SKIP() << "cannot make it here: " << strerror(errno);
    struct stat st = {};
    errno = 0;
    const int fd = VLIBCFileOpenRegular((dir / "name").c_str(), c.flags, 0640, &st);
    if (c.err != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.err) << strerror(errno);
    } else {
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(strlen(c.text)));
        close(fd);
        EXPECT_EQ(ReadFile(dir / "name"), c.text);
    }
    // What the name leads to, or shares its file with, is never changed.
    EXPECT_EQ(ReadFile(dir / kOther), kOtherText);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileOpenRegular,
    ::testing::Values(OpenCase{"RegularForReading", Kind::Regular, O_RDONLY, 0, "own text"},
                      OpenCase{"RegularTruncatedForWriting", Kind::Regular, O_WRONLY | O_TRUNC, 0, ""},
                      OpenCase{"RegularNotCreatedAgain", Kind::Regular, O_RDWR | O_CREAT | O_EXCL, EEXIST},
                      OpenCase{"AbsentIsNotCreated", Kind::Absent, O_RDWR, ENOENT},
                      OpenCase{"AbsentIsCreated", Kind::Absent, O_RDWR | O_CREAT, 0, ""},
                      OpenCase{"SymbolicLinkForReading", Kind::SymbolicLink, O_RDONLY, ELOOP},
                      OpenCase{"SymbolicLinkForWriting", Kind::SymbolicLink, O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
                      // Reading a file by another name reads nothing it does not hold.
                      OpenCase{"HardLinkForReading", Kind::HardLink, O_RDONLY, 0, kOtherText},
                      OpenCase{"HardLinkForWriting", Kind::HardLink, O_WRONLY | O_TRUNC, EMLINK},
                      OpenCase{"FifoForReading", Kind::Fifo, O_RDONLY, EPERM},
                      OpenCase{"FifoForWriting", Kind::Fifo, O_WRONLY | O_CREAT, EPERM},
                      OpenCase{"DeviceForReading", Kind::Device, O_RDONLY, EPERM},
                      OpenCase{"DeviceForWriting", Kind::Device, O_WRONLY | O_TRUNC, EPERM},
                      OpenCase{"DirectoryForReading", Kind::Directory, O_RDONLY, EISDIR},
                      OpenCase{"OtherFlagsAreRefused", Kind::Regular, O_RDONLY | O_DIRECTORY, EINVAL}),
    NameOfCase);

TEST(FileOpenRegular, AnAbsentFileIsCreatedWithTheModeGiven)
{
    TempDir dir;
    const mode_t saved = umask(0);
    const int fd = VLIBCFileOpenRegular((dir / "new").c_str(), O_WRONLY | O_CREAT, 0604, nullptr);
    umask(saved);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

struct ReplaceCase {
    const char *name;
    Kind kind;
    bool replaced;
};

class FileReplaceRegular : public ::testing::TestWithParam<ReplaceCase> {};

// Whatever holds the name goes, never what it leads to; a directory goes with all it holds.
TEST_P(FileReplaceRegular, MakesAFreshFileInThePlaceOfAnything)
{
    const ReplaceCase &c = GetParam();
    const testutil::Watchdog watchdog;
    TempDir dir;
    if (!Plant(dir, "name", c.kind))
        GTEST_SKIP() << "cannot make it here: " << strerror(errno);
    const int fd = VLIBCFileReplaceRegular((dir / "name").c_str(), O_WRONLY, 0600);
    EXPECT_EQ(fd >= 0, c.replaced) << strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, "new", 3), 3);
        close(fd);
        struct stat st;
        ASSERT_EQ(lstat((dir / "name").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadFile(dir / "name"), "new");
    }
    EXPECT_EQ(ReadFile(dir / kOther), kOtherText);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileReplaceRegular,
                         ::testing::Values(ReplaceCase{"Absent", Kind::Absent, true},
                                           ReplaceCase{"Regular", Kind::Regular, true},
                                           ReplaceCase{"SymbolicLink", Kind::SymbolicLink, true},
                                           ReplaceCase{"HardLink", Kind::HardLink, true},
                                           ReplaceCase{"Fifo", Kind::Fifo, true},
                                           ReplaceCase{"Device", Kind::Device, true},
                                           ReplaceCase{"Directory", Kind::Directory, true}),
                         NameOfCase);

// Opens path with VLIBCFileOpenRegularFollow: refused with err, or (err 0) the 10 bytes of
// "key=value\n" are what it leads to.
void ExpectFollowed(const std::string &path, int err)
{
    struct stat st;
    errno = 0;
    const int fd = VLIBCFileOpenRegularFollow(path.c_str(), &st);
    if (err != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, err);
        return;
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    close(fd);
}

struct FollowCase {
    const char *name;
    bool sharedDirectory; // a sticky directory everyone may write, owned by someone else
    uid_t linkOwner;
    int err; // 0: the linked file is read
};

class FileOpenRegularFollow : public ::testing::TestWithParam<FollowCase> {};

// A configuration file linked on purpose is read through its link; a link someone else planted
// in a shared directory is not.
TEST_P(FileOpenRegularFollow, FollowsOnlyALinkItsDirectoryTrusts)
{
    const FollowCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "owners can only be given by root";
    TempDir dir;
    WriteFile(dir / "conf", "key=value\n");
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    if (c.sharedDirectory) {
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(chown(shared.c_str(), 1, 1), 0);
    }
    const std::string linkPath = shared + "/link";
    ASSERT_EQ(symlink((dir / "conf").c_str(), linkPath.c_str()), 0);
    ASSERT_EQ(lchown(linkPath.c_str(), c.linkOwner, c.linkOwner), 0);
    ExpectFollowed(linkPath, c.err);
}

INSTANTIATE_TEST_SUITE_P(Links, FileOpenRegularFollow,
                         ::testing::Values(FollowCase{"PlainDirectory", false, kNobody, 0},
                                           FollowCase{"SharedDirectoryLinkOfItsOwner", true, 1, 0},
                                           FollowCase{"SharedDirectoryLinkOfTheCaller", true, 0, 0},
                                           FollowCase{"SharedDirectoryLinkOfAnotherUser", true, kNobody, EACCES}),
                         NameOfCase);

struct ChainCase {
    const char *name;
    const char *szOpened; // relative to the test's directory
    uid_t hopOwner;       // owner of the links in the shared directory
    int err;              // 0: "key=value\n" is read
};

class FileOpenRegularFollowChain : public ::testing::TestWithParam<ChainCase> {};

// Every link on the way is held to the rule, not only the first: a trusted link that leads to
// another user's link in a shared directory, or a path through such a link to a directory, is
// refused as the kernel would refuse it. A ".." after a link to a directory leaves that directory.
TEST_P(FileOpenRegularFollowChain, HoldsEveryHopToTheRule)
{
    const ChainCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "owners can only be given by root";
    TempDir dir;
    WriteFile(dir / "conf", "key=value\n");
    WriteFile(dir / "real/conf", "key=value\n");
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), 1, 1), 0);
    ASSERT_EQ(mkdir((dir / "plain").c_str(), 0755), 0);
    const std::pair<std::string, std::string> links[] = {
        {"shared/hop", dir / "conf"},          {"shared/sub", dir / "real"},
        {"plain/first", "../shared/hop"},      {"plain/via-dir", dir / "shared/sub/conf"},
        {"plain/up", "../shared/sub/../conf"}, {"plain/second", "first"}};
    for (const auto &[link, target] : links) {
        ASSERT_EQ(symlink(target.c_str(), (dir / link).c_str()), 0) << link;
        const uid_t owner = link.rfind("shared/", 0) == 0 ? c.hopOwner : 0;
        ASSERT_EQ(lchown((dir / link).c_str(), owner, owner), 0) << link;
    }
    ExpectFollowed(dir / c.szOpened, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, FileOpenRegularFollowChain,
    ::testing::Values(ChainCase{"SecondHopOfAnotherUser", "plain/first", kNobody, EACCES},
                      ChainCase{"ThirdHopOfAnotherUser", "plain/second", kNobody, EACCES},
                      ChainCase{"SecondHopOfTheDirectorysOwner", "plain/first", 1, 0},
                      ChainCase{"ThirdHopOfTheCaller", "plain/second", 0, 0},
                      ChainCase{"DirectoryLinkOfAnotherUser", "shared/sub/conf", kNobody, EACCES},
                      ChainCase{"DirectoryLinkOfTheDirectorysOwner", "shared/sub/conf", 1, 0},
                      ChainCase{"DirectoryLinkAtTheSecondHopOfAnotherUser", "plain/via-dir", kNobody, EACCES},
                      ChainCase{"DirectoryLinkAtTheSecondHopOfTheCaller", "plain/via-dir", 0, 0},
                      ChainCase{"ParentOfALinkedDirectory", "plain/up", 1, 0},
                      ChainCase{"ParentOfALinkedDirectoryOfAnotherUser", "plain/up", kNobody, EACCES}),
    NameOfCase);

struct LinkCountCase {
    const char *name;
    int links; // in a row, each leading to the next, the last to the file
    int err;   // 0: "key=value\n" is read
};

class FileOpenRegularFollowLinkCount : public ::testing::TestWithParam<LinkCountCase> {};

// As many links as the kernel follows on one path, and not one more.
TEST_P(FileOpenRegularFollowLinkCount, FollowsAsManyLinksAsTheKernel)
{
    const LinkCountCase &c = GetParam();
    TempDir dir;
    WriteFile(dir / "conf", "key=value\n");
    for (int i = 0; i < c.links; ++i) {
        const std::string target = i + 1 < c.links ? "link" + std::to_string(i + 1) : "conf";
        ASSERT_EQ(symlink(target.c_str(), (dir / ("link" + std::to_string(i))).c_str()), 0) << i;
    }
    const std::string first = dir / "link0";
    ExpectFollowed(first, c.err);
    const int fd = open(first.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fd >= 0, c.err == 0) << "the kernel: " << strerror(errno);
    if (fd >= 0)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Chains, FileOpenRegularFollowLinkCount,
                         ::testing::Values(LinkCountCase{"FortyAreFollowed", 40, 0},
                                           LinkCountCase{"FortyOneAreRefused", 41, ELOOP}),
                         NameOfCase);

// Links that lead round in a circle end, as in the kernel, with ELOOP; a relative name is
// walked from the current directory.
TEST(FileOpenRegularFollow, ACircleOfLinksEndsAndARelativeNameIsFound)
{
    TempDir dir;
    ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
    errno = 0;
    EXPECT_EQ(VLIBCFileOpenRegularFollow((dir / "a").c_str(), nullptr), -1);
    EXPECT_EQ(errno, ELOOP);

    WriteFile(dir / "sub/conf", "key=value\n");
    ASSERT_EQ(symlink("sub/./conf", (dir / "link").c_str()), 0);
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct stat st;
    const int fd = VLIBCFileOpenRegularFollow("./sub/../link", &st);
    const int err = errno;
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    ASSERT_GE(fd, 0) << strerror(err);
    EXPECT_EQ(st.st_size, 10);
    close(fd);
    for (const std::string &name : {dir / "sub/conf/x", dir / "sub/conf/", dir / "link/"}) {
        errno = 0;
        EXPECT_EQ(VLIBCFileOpenRegularFollow(name.c_str(), nullptr), -1) << name;
        EXPECT_EQ(errno, ENOTDIR) << name;
    }
    errno = 0;
    EXPECT_EQ(VLIBCFileOpenRegularFollow("", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileOpenRegularFollow, WhatTheLinkLeadsToMustPassTheRule)
{
    const testutil::Watchdog watchdog;
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()), 0);
    ASSERT_EQ(symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
    errno = 0;
    EXPECT_EQ(VLIBCFileOpenRegularFollow((dir / "to-fifo").c_str(), nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(VLIBCFileOpenRegularFollow((dir / "dangling").c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(VLIBCFileOpenRegularFollow((dir / "none").c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A device without end is read no further than asked; a file that ends sooner gives what it has.
TEST(FileReadBounded, ReadsNoMoreThanAsked)
{
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    char buffer[100000];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(VLIBCFileReadBounded(zero, buffer, 70000), 70000);
    EXPECT_EQ(buffer[69999], '\0');
    EXPECT_EQ(buffer[70000], 'x');
    close(zero);

    TempDir dir;
    WriteFile(dir / "short", "12345");
    const int file = open((dir / "short").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(VLIBCFileReadBounded(file, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(VLIBCFileReadBounded(file, buffer, sizeof(buffer)), 0);
    close(file);
    EXPECT_EQ(VLIBCFileReadBounded(-1, buffer, 1), -1);
}

// Every byte goes in, across many writes; a device with no room says so by its errno, which tells
// a full file system from any other failure.
TEST(FileWriteAll, WritesEverythingOrSaysWhyNot)
{
    TempDir dir;
    const std::string text(300000, 'w');
    const int file = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    EXPECT_EQ(VLIBCFileWriteAll(file, text.data(), text.size()), 0);
    close(file);
    EXPECT_EQ(ReadFile(dir / "out"), text);

    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_EQ(VLIBCFileWriteAll(full, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    errno = 0;
    EXPECT_EQ(VLIBCFileWriteAll(-1, "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
