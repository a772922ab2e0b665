/*
 * Tests directory creation with QUORFSMkdirP, mount-point preparation with QUORFSMountPointMake,
 * mount-table records from FSInfoGet and FSInfoGetAll, path listing with QUORFSPathEnum and
 * free-space queries with QUORFSGetFSAvailSize. The QUORFSMkdirP tests work directly inside a
 * TempDir on the host. Each mount-table test branches on sandbox::Inside(): when it is false, the
 * test describes the volumes and binds in a Sandbox, passes it to sandbox::ExpectPassesInside and
 * returns; when it is true, the test makes its own mounts and checks the records. Records and
 * ListOwner free the library's allocations at the end of their scope, and UmaskSetting puts the
 * process umask back.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/inside.h"
#include "test_util.h"
#include "vlibc.h"
#include "common/case_name.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

using testutil::TempDir;

// The process umask for the length of a test.
struct UmaskSetting {
    // The mask umask returned when this object was built, which is the one in force before it.
    mode_t saved;
    // umask installs the new mask and returns the old one, so one call both sets the mask and
    // remembers what to restore.
    explicit UmaskSetting(mode_t mask) : saved(umask(mask)) {}
    ~UmaskSetting() { umask(saved); }
};

// The result of stat is not checked, so a missing path leaves st zeroed and gives 0; masking with
// 07777 keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string &path)
{
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

void WriteFile(const std::string &path, size_t bytes)
{
    // The temporary stream writes the bytes 'x' and is closed at the end of the full expression,
    // so the file is complete before the next line runs.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The list's entries, in order.
std::vector<std::string> Entries(const VLIBC_LIST *pList)
{
    return std::vector<std::string>(pList->rgszEntry, pList->rgszEntry + pList->count);
}

// pList can be replaced when VLIBCListAppend grows the block, so the destructor frees whatever
// block pList holds at that point.
struct ListOwner {
    VLIBC_LIST *pList = VLIBCListAlloc(1024);
    ~ListOwner() { VLIBCListFree(pList); }
};

// The records of FSInfoGetAll for dirs, released at the end of the scope.
struct Records {
    // One slot per directory asked for; a slot stays null when its directory has no record.
    FS_INFO **rgp = nullptr;
    // The number of directories asked for, used to free every slot; this is not the number of
    // records found.
    int slots = 0;
    // Stays -1 until FSInfoGetAll has run; afterwards it holds the count of non-null records, for
    // example 3 of 5 slots in the first FSInfo test.
    int count = -1;
    explicit Records(const std::vector<std::string> &dirs)
    {
        // The list is needed only for the call, so it is freed when the constructor returns.
        ListOwner list;
        for (const auto &dir : dirs)
            VLIBCListAppend(&list.pList, dir.c_str());
        slots = static_cast<int>(dirs.size());
        count = FSInfoGetAll(list.pList, &rgp);
    }
    ~Records()
    {
        // Empty slots are passed as null, which FSInfoFree accepts, as OutValueIsAlwaysSafeToFree
        // shows.
        for (int i = 0; rgp != nullptr && i < slots; ++i)
            FSInfoFree(rgp[i]);
        free(rgp);
    }
};

void MountTmpfs(const char *szSource, const char *szDir, unsigned long flags, uint64_t bytes)
{
    fs::create_directories(szDir);
    const std::string options = "size=" + std::to_string(bytes);
    // A failed ASSERT inside a void helper only returns from the helper, so the calling test keeps
    // running after recording the failure.
    ASSERT_EQ(mount(szSource, szDir, "tmpfs", flags, options.c_str()), 0) << szDir << ": " << strerror(errno);
}

} // namespace

// ---- Directory creation: host side, inside a temporary directory.

TEST(FSMkdirP, CreatesParentsWithTheModeAppliedExactly)
{
    TempDir dir;
    UmaskSetting mask(077);
    const std::string path = dir.path + "/a/b/c";
    char *pFailedAt = nullptr;
    // A mode of 0751 is applied even under umask 077, which would otherwise strip the group and
    // other bits. On success, pFailedAt is left at the terminating NUL of the path.
    ASSERT_EQ(QUORFSMkdirP(path.c_str(), &pFailedAt, 0, -1, -1, 0751), 0);
    EXPECT_EQ(pFailedAt, path.c_str() + path.size());
    for (const char *szSub : {"/a", "/a/b", "/a/b/c"})
        EXPECT_EQ(ModeOf(dir.path + szSub), 0751u) << szSub;
    // umask returns the mask in force, so this checks that the call left the process umask at 077.
    EXPECT_EQ(umask(077), 077u);
}

TEST(FSMkdirP, DefaultModeGoesThroughTheUmask)
{
    TempDir dir;
    UmaskSetting mask(027);
    // A mode of -1 falls back to the umask: 0777 & ~027 = 0750.
    ASSERT_EQ(QUORFSMkdirP((dir.path + "/a/b").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_EQ(ModeOf(dir.path + "/a/b"), 0750u);
    EXPECT_EQ(umask(027), 027u);
}

TEST(FSMkdirP, TrailingSlashEmptyComponentsAndTheRoot)
{
    TempDir dir;
    // A doubled slash yields an empty component, which is skipped, and the trailing slash adds no
    // directory.
    const std::string path = dir.path + "//a//b/";
    char *pFailedAt = nullptr;
    ASSERT_EQ(QUORFSMkdirP(path.c_str(), &pFailedAt, 0, -1, -1, -1), 0);
    EXPECT_TRUE(fs::is_directory(dir.path + "/a/b"));
    // On success with a trailing slash, pFailedAt stops at that slash, one byte before the end.
    EXPECT_EQ(pFailedAt, path.c_str() + path.size() - 1);
    // Existing directories, and a symbolic link to one, are passed.
    fs::create_directory_symlink(dir.path + "/a", dir.path + "/link");
    EXPECT_EQ(QUORFSMkdirP((dir.path + "/link/b/c").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_TRUE(fs::is_directory(dir.path + "/a/b/c"));
    EXPECT_EQ(QUORFSMkdirP("/", &pFailedAt, 0, -1, -1, -1), 0);
}

namespace {

struct NonDirCase {
    const char *szFile;    // a regular file in the way, below the temporary directory
    const char *szPath;    // the path to create, below the temporary directory
    int expectedErrno;
    int expectedCode;
    const char *szFailedAt; // what the caller's text reads from the failure point
};

// In the second and third cases the file is the target itself; in the third, the trailing slash is
// what remains after the failure point.
constexpr NonDirCase kNonDirCases[] = {
    {"/x", "/x/y", ENOTDIR, VLIBC_ERR_NOT_DIR, "/y"},
    {"/x", "/x", EEXIST, VLIBC_ERR_EXISTS_NOT_DIR, ""},
    {"/x", "/x/", EEXIST, VLIBC_ERR_EXISTS_NOT_DIR, "/"},
};

} // namespace

TEST(FSMkdirP, NonDirectoryInTheWayFailsOrIsReplaced)
{
    for (const NonDirCase &c : kNonDirCases) {
        SCOPED_TRACE(c.szPath);
        TempDir dir;
        WriteFile(dir.path + c.szFile, 1);
        const std::string path = dir.path + c.szPath;
        char *pFailedAt = nullptr;
        // Clearing errno first stops a value left over from an earlier call from passing the
        // check.
        errno = 0;
        // A flag of 0 refuses to touch a file that is in the way; pFailedAt points into the
        // caller's path just after the component that failed.
        EXPECT_EQ(QUORFSMkdirP(path.c_str(), &pFailedAt, 0, -1, -1, -1), -1);
        EXPECT_EQ(errno, c.expectedErrno);
        EXPECT_EQ(VLIBCErrorGetCode(), c.expectedCode);
        EXPECT_STREQ(VLIBCErrorGetFile(), "fs_mkdir_p");
        ASSERT_NE(pFailedAt, nullptr);
        EXPECT_STREQ(pFailedAt, c.szFailedAt);
        // A refused call leaves the file where it was.
        EXPECT_TRUE(fs::is_regular_file(dir.path + c.szFile));

        // A flag of 1 replaces the file with a directory and then finishes the path.
        EXPECT_EQ(QUORFSMkdirP(path.c_str(), nullptr, 1, -1, -1, -1), 0);
        EXPECT_TRUE(fs::is_directory(path));
    }
}

TEST(FSMkdirP, FailedMkdirNamesTheComponent)
{
    TempDir dir;
    // A component one byte longer than NAME_MAX makes mkdir fail with ENAMETOOLONG.
    const std::string tooLong(NAME_MAX + 1, 'n');
    const std::string path = dir.path + "/ok/" + tooLong + "/below";
    char *pFailedAt = nullptr;
    EXPECT_EQ(QUORFSMkdirP(path.c_str(), &pFailedAt, 0, -1, -1, -1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_MKDIR);
    // The failure point lies after the component that could not be made, so the text left is the
    // part never reached.
    EXPECT_STREQ(pFailedAt, "/below");
    EXPECT_TRUE(fs::is_directory(dir.path + "/ok")); // made before the failure, left in place
}

TEST(FSMkdirP, NewDirectoriesGetTheOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving directories away needs root";
    TempDir dir;
    // A uid of 1 with a gid of -1: new directories get uid 1 and keep the caller's group, while
    // the existing temporary directory keeps owner 0.
    ASSERT_EQ(QUORFSMkdirP((dir.path + "/a/b").c_str(), nullptr, 0, 1, -1, -1), 0);
    struct stat existing = {}, made = {};
    stat(dir.path.c_str(), &existing);
    stat((dir.path + "/a/b").c_str(), &made);
    EXPECT_EQ(made.st_uid, 1u);
    EXPECT_EQ(made.st_gid, getegid());
    EXPECT_EQ(existing.st_uid, 0u);
}

TEST(FSMkdirP, MissingPathIsRefused)
{
    // A null path and an empty path are both refused as bad parameters.
    EXPECT_EQ(QUORFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(QUORFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// ---- Mount-table records: inside the sandbox, with real mounts.

// What stands at a mount point's name before it is made, and what is made of it: anything but the
// caller's own directory (a link, a file, another user's directory, with all it holds) gives way to
// a directory of the caller's own; what a link led to stays as it was.
struct MountPointCase {
    const char *name;
    // Puts something at path before the call; elsewhere is a directory holding only "kept", which
    // a link may point at.
    void (*plant)(const std::string &path, const std::string &elsewhere);
    int result;
    // True only when the file "planted" is expected under path after the call.
    bool planted; // what was there is still there
};

class FSMountPointMake : public ::testing::TestWithParam<MountPointCase> {};

TEST_P(FSMountPointMake, LeavesADirectoryOfTheCallersOwnOrRefuses)
{
    const MountPointCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "directories of other users can only be made by root";
    TempDir dir;
    const std::string path = dir.path + "/mnt";
    const std::string elsewhere = dir.path + "/elsewhere";
    testutil::WriteFile(elsewhere + "/kept", "x");
    c.plant(path, elsewhere);
    EXPECT_EQ(QUORFSMountPointMake(path.c_str()), c.result);
    struct stat st = {};
    // lstat sees a link that was left in place as a link, not as its target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.result == 0) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
    }
    EXPECT_EQ(fs::exists(path + "/planted"), c.planted);
    // Nothing was removed or added through a link: the directory a link pointed at still holds
    // only "kept".
    EXPECT_EQ(testutil::Names(elsewhere), std::vector<std::string>{"kept"});
}

void OthersDirectory(const std::string &path, bool withContent)
{
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    if (withContent)
        testutil::WriteFile(path + "/planted", "x");
    // The ownership change comes after the file is written, so only the directory gets the other
    // user id.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
}

// Every case expects success, and only the caller's own directory keeps its contents; any other
// link, file, fifo or directory gives way to a new directory.
INSTANTIATE_TEST_SUITE_P(
    Plants, FSMountPointMake,
    ::testing::Values(
        MountPointCase{"Absent", [](const std::string &, const std::string &) {}, 0, false},
        MountPointCase{"OwnDirectoryIsKept",
                       [](const std::string &path, const std::string &) {
                           testutil::WriteFile(path + "/planted", "mine");
                       },
                       0, true},
        MountPointCase{"LinkToADirectory",
                       [](const std::string &path, const std::string &elsewhere) {
                           ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
                       },
                       0, false},
        MountPointCase{"EmptyDirectoryOfAnotherUser",
                       [](const std::string &path, const std::string &) { OthersDirectory(path, false); }, 0, false},
        MountPointCase{"FullDirectoryOfAnotherUser",
                       [](const std::string &path, const std::string &) { OthersDirectory(path, true); }, 0, false},
        MountPointCase{"RegularFile",
                       [](const std::string &path, const std::string &) { testutil::WriteFile(path, "x"); }, 0,
                       false},
        MountPointCase{"FifoOfAnotherUser",
                       [](const std::string &path, const std::string &) {
                           ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
                           ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
                       },
                       0, false},
        MountPointCase{"DirectoryOfAnotherUserWithALinkOut",
                       [](const std::string &path, const std::string &elsewhere) {
                           OthersDirectory(path, false);
                           ASSERT_EQ(symlink(elsewhere.c_str(), (path + "/out").c_str()), 0);
                       },
                       0, false}),
    NameOfCase);

TEST(FSInfo, RecordsOfTmpfsVolumesAndReadOnlyBinds)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetVolumeSize(16 * kMiB);
        box.AddVolume("/volume2", 8 * kMiB);
        // The host directory of /volume2 is bound read-only at /volume5, so both names share one
        // file system.
        box.Bind(box.Host("/volume2"), "/volume5", true);
        sandbox::ExpectPassesInside(box);
        return;
    }
    // Writing 1 MiB leaves 7 of the 8 MiB on /volume2, a value that both /volume2 and its bind
    // /volume5 should report.
    WriteFile("/volume2/data", kMiB);
    fs::create_directories("/tmp/plain");
    // Not in mount-table order, with a directory that is no mount point and one whose magic
    // number names no known file system.
    Records records({"/volume5", "/tmp/plain", "/volume1", "/proc", "/volume2"});
    ASSERT_EQ(records.count, 3);
    ASSERT_NE(records.rgp, nullptr);
    EXPECT_EQ(records.rgp[1], nullptr);
    EXPECT_EQ(records.rgp[3], nullptr);

    const FS_INFO *pVolume1 = records.rgp[2];
    ASSERT_NE(pVolume1, nullptr);
    EXPECT_STREQ(pVolume1->szName, "/volume1");
    EXPECT_STREQ(pVolume1->szDevice, "tmpfs");
    // A tmpfs volume is expected to be typed FS_TYPE_EXT3.
    EXPECT_EQ(pVolume1->type, FS_TYPE_EXT3);
    EXPECT_EQ(pVolume1->state, FS_STATE_READ_WRITE);
    EXPECT_EQ(pVolume1->cbTotal, 16 * kMiB);
    EXPECT_EQ(pVolume1->cbAvail, 16 * kMiB);
    EXPECT_GT(pVolume1->totalInodes, 0u);
    // A fresh volume uses exactly one inode, for its root directory.
    EXPECT_EQ(pVolume1->freeInodes + 1, pVolume1->totalInodes); // the root directory

    const FS_INFO *pVolume2 = records.rgp[4];
    ASSERT_NE(pVolume2, nullptr);
    EXPECT_EQ(pVolume2->cbTotal, 8 * kMiB);
    EXPECT_EQ(pVolume2->cbAvail, 7 * kMiB);
    EXPECT_EQ(pVolume2->state, FS_STATE_READ_WRITE);

    const FS_INFO *pReadOnly = records.rgp[0];
    ASSERT_NE(pReadOnly, nullptr);
    EXPECT_STREQ(pReadOnly->szName, "/volume5");
    EXPECT_EQ(pReadOnly->state, FS_STATE_READ_ONLY);
    EXPECT_EQ(pReadOnly->type, FS_TYPE_EXT3);
    EXPECT_EQ(pReadOnly->cbAvail, 7 * kMiB);

    // A read-only tmpfs mounted directly, not through a bind; FSInfoGet returns 1 when it finds a
    // record.
    MountTmpfs("tmpfs", "/tmp/ro", MS_RDONLY, kMiB);
    FS_INFO *pInfo = nullptr;
    EXPECT_EQ(FSInfoGet("/tmp/ro", &pInfo), 1);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->state, FS_STATE_READ_ONLY);
    FSInfoFree(pInfo);
}

// ext4 reports the magic number of ext2 and ext3: its mount type decides. Of several mounts on
// one directory the last line wins, type included.
TEST(FSInfo, TypeFromEachLinesMountTypeAndTheLastMountWins)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        if (!box.AddLoopVolume("/volume3", {"mkfs.ext4", "-q", "-F"}, 32 * kMiB))
            GTEST_SKIP() << "no loop-mounted ext4 image can be made here";
        if (!box.AddLoopVolume("/volume4", {"mkfs.btrfs", "-q", "-f"}, 128 * kMiB))
            GTEST_SKIP() << "no loop-mounted btrfs image can be made here";
        sandbox::ExpectPassesInside(box);
        return;
    }
    {
        Records records({"/volume3", "/volume4"});
        ASSERT_EQ(records.count, 2);
        EXPECT_EQ(records.rgp[0]->type, FS_TYPE_EXT4);
        // rfind with position 0 can only match at the start, so this is a prefix check on the
        // device name.
        EXPECT_EQ(std::string(records.rgp[0]->szDevice).rfind("/dev/loop", 0), 0u) << records.rgp[0]->szDevice;
        EXPECT_EQ(records.rgp[1]->type, FS_TYPE_BTRFS); // a magic number with the high bit set
    }
    // Stacks a tmpfs and then a bind of the ext4 volume on one directory; the bind's line comes
    // last, so its type and loop device are the ones reported.
    MountTmpfs("first", "/tmp/stack", 0, kMiB);
    ASSERT_EQ(mount("/volume3", "/tmp/stack", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    {
        Records records({"/tmp/stack"});
        ASSERT_EQ(records.count, 1);
        EXPECT_EQ(records.rgp[0]->type, FS_TYPE_EXT4);
        EXPECT_EQ(std::string(records.rgp[0]->szDevice).rfind("/dev/loop", 0), 0u);
    }
    // A third mount on top becomes the last line: device "third", the tmpfs type and its 2 MiB
    // size replace the bind's values.
    MountTmpfs("third", "/tmp/stack", 0, 2 * kMiB);
    Records records({"/tmp/stack"});
    ASSERT_EQ(records.count, 1);
    EXPECT_STREQ(records.rgp[0]->szDevice, "third");
    EXPECT_EQ(records.rgp[0]->type, FS_TYPE_EXT3);
    EXPECT_EQ(records.rgp[0]->cbTotal, 2 * kMiB);
}

TEST(FSInfo, OutValueIsAlwaysSafeToFree)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    FS_INFO garbage;
    // A non-null value beforehand proves that the failing call writes null into the out pointer.
    FS_INFO *pInfo = &garbage;
    EXPECT_EQ(FSInfoGet(nullptr, &pInfo), -1);
    EXPECT_EQ(pInfo, nullptr);
    EXPECT_EQ(FSInfoGet("/volume1", nullptr), -1);
    pInfo = &garbage;
    EXPECT_EQ(FSInfoGet("/tmp", &pInfo), 1); // a bind of a host directory
    ASSERT_NE(pInfo, nullptr);
    FSInfoFree(pInfo);
    pInfo = &garbage;
    fs::create_directories("/tmp/plain");
    // A directory that is not a mount point gives 0 and a null record.
    EXPECT_EQ(FSInfoGet("/tmp/plain", &pInfo), 0);
    EXPECT_EQ(pInfo, nullptr);
    FSInfoFree(nullptr);

    // An empty list still yields an array of its own.
    Records none({});
    EXPECT_EQ(none.count, 0);
    EXPECT_NE(none.rgp, nullptr);
    // Set to a non-null value so that the check below proves the failing call reset the out array.
    FS_INFO **rgp = &pInfo;
    EXPECT_EQ(FSInfoGetAll(nullptr, &rgp), -1);
    EXPECT_EQ(rgp, nullptr);
}

TEST(FSPathEnum, FiltersByPrefixAndMode)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.AddVolume("/volume2", 4 * kMiB);
        box.Bind(box.Host("/volume2"), "/volume5", true);
        box.AddVolume("/volumeUSB1");
        sandbox::ExpectPassesInside(box);
        return;
    }
    MountTmpfs("usb", "/volumeUSB1/usbshare", 0, kMiB);
    // A second tmpfs over /volume2 adds a second table line for the same directory.
    MountTmpfs("again", "/volume2", 0, kMiB);
    ListOwner all;
    ASSERT_EQ(QUORFSPathEnum(nullptr, &all.pList), 0);
    std::vector<std::string> every = Entries(all.pList);
    EXPECT_EQ(every.front(), "/");
    // One entry per mount-table line, so a directory mounted twice appears twice.
    EXPECT_EQ(std::count(every.begin(), every.end(), "/volume2"), 2); // once per line
    EXPECT_EQ(every.back(), "/volume2");                              // table order
    EXPECT_NE(std::find(every.begin(), every.end(), "/proc"), every.end());

    const FS_PATH_FILTER readWrite = {"/volume", FS_PATH_FILTER_RW};
    ListOwner rw;
    ASSERT_EQ(QUORFSPathEnum(&readWrite, &rw.pList), 0);
    std::vector<std::string> rwVolumes = Entries(rw.pList);
    for (const char *szDir : {"/volume1", "/volume2", "/volumeUSB1/usbshare"})
        EXPECT_NE(std::find(rwVolumes.begin(), rwVolumes.end(), szDir), rwVolumes.end()) << szDir;
    // The read-only bind is left out by the read-write filter.
    EXPECT_EQ(std::find(rwVolumes.begin(), rwVolumes.end(), "/volume5"), rwVolumes.end());
    for (const auto &dir : rwVolumes)
        EXPECT_EQ(dir.rfind("/volume", 0), 0u) << dir;

    const FS_PATH_FILTER readOnly = {"/volume", FS_PATH_FILTER_RO};
    ListOwner ro;
    ASSERT_EQ(QUORFSPathEnum(&readOnly, &ro.pList), 0);
    EXPECT_EQ(Entries(ro.pList), std::vector<std::string>{"/volume5"});

    VLIBC_LIST *pNone = nullptr;
    // The list must already exist: the address of a null list is refused.
    EXPECT_EQ(QUORFSPathEnum(nullptr, &pNone), -1);
    EXPECT_EQ(QUORFSPathEnum(nullptr, nullptr), -1);
}

TEST(FSAvailSize, BytesLeftOnTheFileSystemOfAPath)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetVolumeSize(16 * kMiB);
        sandbox::ExpectPassesInside(box);
        return;
    }
    fs::create_directories("/volume1/share");
    // Free bytes of the file system holding the path: 16 MiB at first, 16 - 3 = 13 MiB after the
    // write; a missing or null path gives 0.
    EXPECT_EQ(QUORFSGetFSAvailSize("/volume1/share"), 16 * kMiB);
    WriteFile("/volume1/share/data", 3 * kMiB);
    EXPECT_EQ(QUORFSGetFSAvailSize("/volume1"), 13 * kMiB);
    EXPECT_EQ(QUORFSGetFSAvailSize("/volume1/missing"), 0u);
    EXPECT_EQ(QUORFSGetFSAvailSize(nullptr), 0u);
}
