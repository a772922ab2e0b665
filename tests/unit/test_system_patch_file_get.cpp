// The patch directory's own files for the System-Migration copy: regular files only, the
// patch's fixed members left out, names in 64-byte slots that never run past the buffer.
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "cksum_test_util.h"
#include "harness/inside.h"
#include "quor_cksum.h"

using cksum_test::TempDir;
using cksum_test::WriteFile;

namespace {

constexpr int kSlot = 64;

struct Listing {
    int result;
    int count;
    std::vector<std::string> names; // sorted: the directory's order is its own
};

// Lists dir into a buffer of size bytes that lies inside a larger block; bytes after the
// buffer must stay as they were.
Listing List(const std::string &dir, int size)
{
    std::vector<char> block(static_cast<size_t>(size) + 256, '\x5a');
    Listing listing = {0, -1, {}};
    listing.result = QUORSystemPatchFileGet(dir.c_str(), block.data(), size, &listing.count);
    EXPECT_TRUE(std::all_of(block.begin() + size, block.end(), [](char c) { return c == '\x5a'; }))
        << "written past the buffer of " << size;
    for (int i = 0; i < listing.count; ++i)
        listing.names.emplace_back(block.data() + i * kSlot);
    std::sort(listing.names.begin(), listing.names.end());
    return listing;
}

TEST(SystemPatchFileGet, RegularFilesButThePatchMembers)
{
    TempDir dir;
    for (const char *szName : {"hda1.tgz", "indexdb.txz", "quorhdpack_img.txz", "checksum.quor", "Quorith.sig",
                               "RedBoot.msys", "VERSION", "zImage", "HDA1.TGZ", "hda1.tgz.old", "sub/inner"})
        WriteFile(dir / szName, "x");
    ASSERT_EQ(symlink("VERSION", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const Listing listing = List(dir.path, 2048);
    EXPECT_EQ(listing.result, 0);
    EXPECT_EQ(listing.names, (std::vector<std::string>{"HDA1.TGZ", "VERSION", "hda1.tgz.old", "zImage"}));

    TempDir empty;
    EXPECT_EQ(List(empty.path, 64).result, 0);
    EXPECT_EQ(List(empty.path, 64).count, 0);
}

TEST(SystemPatchFileGet, SlotsNeverRunPastTheBuffer)
{
    TempDir dir;
    for (int i = 0; i < 33; ++i) // 63 bytes each: every name fills its slot
        WriteFile(dir / (std::string(60, 'f') + std::to_string(100 + i)), "x");
    const Listing full = List(dir.path, 2048);
    EXPECT_EQ(full.result, -7);
    EXPECT_EQ(full.count, 32);
    EXPECT_EQ(std::adjacent_find(full.names.begin(), full.names.end()), full.names.end());
    EXPECT_EQ(full.names.front().size(), 63u);

    // A size that is not a multiple of 64 holds only its whole slots.
    TempDir two;
    WriteFile(two / std::string(63, 'a'), "x");
    WriteFile(two / std::string(63, 'b'), "x");
    struct Case {
        int size, result, count;
    } cases[] = {{63, -7, 0}, {64, -7, 1}, {100, -7, 1}, {127, -7, 1}, {128, 0, 2}};
    for (const auto &c : cases) {
        const Listing listing = List(two.path, c.size);
        EXPECT_EQ(listing.result, c.result) << c.size;
        EXPECT_EQ(listing.count, c.count) << c.size;
    }
}

// A name of 64 bytes has no room in a slot; a cut name would name another file or none.
TEST(SystemPatchFileGet, NameLongerThanASlotIsReported)
{
    TempDir dir;
    WriteFile(dir / std::string(64, 'l'), "x");
    const Listing listing = List(dir.path, 2048);
    EXPECT_EQ(listing.result, -7);
    EXPECT_EQ(listing.count, 0);
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(run.Logged("system_patch_file_get:")) << run.out;
        EXPECT_TRUE(run.Logged(" parameter cannot be NULL"));
        EXPECT_TRUE(run.Logged(" failed to open /volume1/none directory"));
        EXPECT_TRUE(run.Logged(" not enough space for rgszPathInfo[][]"));
        return;
    }
    char buffer[128];
    int count = 99;
    EXPECT_EQ(QUORSystemPatchFileGet(nullptr, buffer, 128, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1", nullptr, 128, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1", buffer, 128, nullptr), -1);
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1", buffer, 0, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1", buffer, -64, &count), -1);
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1/none", buffer, 128, &count), -5);
    EXPECT_EQ(count, 99);
    WriteFile("/volume1/patch/VERSION", "x");
    EXPECT_EQ(QUORSystemPatchFileGet("/volume1/patch", buffer, 32, &count), -7);
}

// Exit codes of the child that lists a directory of a file system without entry types.
enum UnknownTypeOutcome { kListed = 0, kNoMount = 2, kTypesReported = 3, kWrongListing = 4 };

int ListWithoutEntryTypes(const std::string &image, const std::string &mountPoint)
{
    alarm(60);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kNoMount;
    const std::string command = "/bin/mount -o loop,ro " + image + " " + mountPoint;
    if (system(command.c_str()) != 0)
        return kNoMount;
    DIR *pDir = opendir(mountPoint.c_str());
    bool typesReported = false;
    while (const dirent *pEntry = readdir(pDir))
        typesReported |= pEntry->d_type != DT_UNKNOWN;
    closedir(pDir);
    if (typesReported)
        return kTypesReported;
    const Listing listing = List(mountPoint, 2048);
    return listing.result == 0 && listing.names == std::vector<std::string>{"VERSION", "zImage"} ? kListed
                                                                                                : kWrongListing;
}

// An ext4 file system made without the file type feature reports no entry types: such entries
// are asked about, not skipped. The image is mounted in a mount namespace of a child.
TEST(SystemPatchFileGet, EntriesOfUnknownTypeAreAskedAbout)
{
    TempDir dir;
    for (const char *szName : {"VERSION", "zImage", "hda1.tgz", "sub/inner"})
        WriteFile(dir / ("tree/" + std::string(szName)), "x");
    ASSERT_EQ(symlink("VERSION", (dir / "tree/link").c_str()), 0);
    const std::string mkfs = "/sbin/mkfs.ext4 -q -F -O ^filetype,^has_journal -d " + (dir / "tree") + " " +
                             (dir / "image") + " 1M";
    ASSERT_EQ(system(mkfs.c_str()), 0);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(ListWithoutEntryTypes(dir / "image", dir / "mnt"));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kListed);
}

} // namespace
