// Verification of a directory against its checksum list. The fixtures come from the generator
// tests/tools/cksum_fixture.py, which computes the lines on its own; a case may then edit the list.
// Verification writes the fixed "/tmp/cksum.tmp", so the cases run inside the sandbox.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cksum_test_util.h"
#include "harness/inside.h"
#include "quor_cksum.h"
#include "vlibc_error.h"

using cksum_test::ReadFile;
using cksum_test::ReplaceOnce;
using cksum_test::WriteFile;

namespace {

constexpr int kOk = 0;
constexpr int kMismatch = VLIBC_ERR_CHECKSUM_MISMATCH;

using Edit = void (*)(std::string &list);

struct ListCase {
    const char *dir; // under "/volume1"
    std::vector<std::string> fixture;
    Edit edit;
    int lenient; // QUORCksumVerify and QUORCksumVerifyList(dir, 0)
    int strict;  // QUORCksumVerifyList(dir, 1)
    void (*prepare)(const std::string &hostDir) = nullptr;
};

const std::vector<std::string> kAllKinds = {
    "file:empty=",     "file:one=x",          "file:ten=0123456789@7", "size:sub/big=1000",
    "link:link=123456789@6", "fifo:fifo",     "chr:chr=1,3",           "blk:blk=7,0"};

std::vector<std::string> With(std::vector<std::string> entries, std::initializer_list<const char *> more)
{
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// "ten" is "0123456789" stored with offset 7 (position 17), sampled at bytes 3 to 6.
const std::vector<std::string> kTen = {"file:ten=0123456789@7", "--trailer"};
const char *const kTenTotals = "10 17 210";

// Pads the first line with blanks after its fifth field to width characters.
void PadFirstLine(std::string &list, size_t width)
{
    const size_t end = list.find('\n');
    list.insert(end, width - end, ' ');
}

// A 16-character first field: its last character becomes the second field.
void WidenFirstField(std::string &list)
{
    const size_t end = list.find(' ');
    list.insert(0, 16 - end, '0');
}

void ChangeFirstDigit(std::string &list) { list[0] = list[0] == '9' ? '1' : static_cast<char>(list[0] + 1); }

void BindSocket(const std::string &hostDir)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s/sock", hostDir.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << address.sun_path;
    close(fd);
}

// Names for the path-length boundary: "/volume1/cutA/" is 14 characters, the path buffer holds 255.
const std::string kName241(241, 'n');

const ListCase kCases[] = {
    {"kinds", kAllKinds, nullptr, kOk, kMismatch},
    {"kinds-trailer", With(kAllKinds, {"--trailer"}), nullptr, kOk, kOk},
    {"kinds-last-line-open", With(kAllKinds, {"--no-final-newline"}), nullptr, kOk, kMismatch},
    {"trailer-last-line-open", With(kAllKinds, {"--trailer", "--no-final-newline"}), nullptr, kOk, kOk},
    {"only-trailer", {"--trailer"}, nullptr, kMismatch, kMismatch},
    {"empty-list", {}, nullptr, kMismatch, kMismatch},
    {"trailer-tight", kTen, [](std::string &l) { ReplaceOnce(l, "# Quorcksum", "#Quorcksum"); }, kOk, kOk},
    {"trailer-tabs", kTen, [](std::string &l) { ReplaceOnce(l, "# Quorcksum 10 ", "#\t Quorcksum\t10\t"); }, kOk, kOk},
    {"trailer-other-word", kTen, [](std::string &l) { ReplaceOnce(l, "Quorcksum", "Quorcksumm"); }, kMismatch, kMismatch},
    {"comment-line", kTen, [](std::string &l) { l.insert(0, "# made by hand\n"); }, kMismatch, kMismatch},
    {"trailer-sizes-off", kTen, [](std::string &l) { ReplaceOnce(l, kTenTotals, "11 17 210"); }, kMismatch, kMismatch},
    {"trailer-positions-off", kTen, [](std::string &l) { ReplaceOnce(l, kTenTotals, "10 18 210"); }, kMismatch, kMismatch},
    {"trailer-sums-off", kTen, [](std::string &l) { ReplaceOnce(l, kTenTotals, "10 17 211"); }, kMismatch, kMismatch},
    {"trailer-total-missing", kTen, [](std::string &l) { ReplaceOnce(l, kTenTotals, "10 17"); }, kMismatch, kMismatch},
    {"blank-line", With(kAllKinds, {"--trailer"}), [](std::string &l) { ReplaceOnce(l, "\n", "\n\n"); }, kMismatch, kMismatch},
    {"line-of-510", kTen, [](std::string &l) { PadFirstLine(l, 510); }, kOk, kOk},
    {"line-of-511", kTen, [](std::string &l) { PadFirstLine(l, 511); }, kMismatch, kMismatch},
    {"chr-any-position", {"chr:chr=1,3@99999", "--trailer"}, nullptr, kOk, kOk},
    {"chr-checksum-not-0", {"chr:chr=1,3"}, [](std::string &l) { ReplaceOnce(l, "0 0 chr", "1 0 chr"); }, kMismatch, kMismatch},
    {"chr-wrong-sum", {"chr:chr=1,3"}, [](std::string &l) { ReplaceOnce(l, "1814", "1815"); }, kMismatch, kMismatch},
    {"link-wrong-sum", {"link:link=123456789@6"}, [](std::string &l) { ReplaceOnce(l, "0 9 link 15 6", "0 9 link 15 7"); }, kMismatch, kMismatch},
    {"size-leading-zero", {"size:h=100@0"}, [](std::string &l) { ReplaceOnce(l, " 100 h ", " 0100 h "); }, kMismatch, kMismatch},
    {"size-wrong", kTen, [](std::string &l) { ReplaceOnce(l, " 10 ten", " 11 ten"); }, kMismatch, kMismatch},
    {"checksum-wrong", kTen, ChangeFirstDigit, kMismatch, kMismatch},
    {"first-field-16", kTen, WidenFirstField, VLIBC_ERR_STAT, VLIBC_ERR_STAT},
    {"four-fields", kTen, [](std::string &l) { ReplaceOnce(l, "ten 17 210", "ten 17"); }, kMismatch, kMismatch},
    {"missing-file", kTen, [](std::string &l) { ReplaceOnce(l, " ten ", " gone "); }, VLIBC_ERR_STAT, VLIBC_ERR_STAT},
    {"position-below-size", kTen, [](std::string &l) { ReplaceOnce(l, " ten 17 ", " ten 9 "); },
     VLIBC_ERR_SAMPLE_POSITION, VLIBC_ERR_SAMPLE_POSITION},
    // cksum cannot read a socket and fails.
    {"socket-listed", kTen, [](std::string &l) { l.insert(0, "1 1 sock 1 1\n"); }, VLIBC_ERR_ACCESS,
     VLIBC_ERR_ACCESS, BindSocket},
    // Eight equal bytes: whatever offset a fresh sample draws, its sum is 4 * 'a'.
    {"fresh-sample", {"file:a=aaaaaaaa@0"}, [](std::string &l) { ReplaceOnce(l, " 8 a 8 ", " 8 a -1 "); }, kOk, kMismatch},
    {"cutA", {"file:" + kName241 + "=x"}, nullptr, kOk, kMismatch},
    // One character more does not fit; the cut path would name the file above's twin.
    {"cutB", {"file:" + kName241 + "=x"}, [](std::string &l) { ReplaceOnce(l, kName241, kName241 + "y"); },
     VLIBC_ERR_STAT, VLIBC_ERR_STAT},
    // Totals beyond 32 bits do not wrap round to a trailer that holds their 32-bit remainders.
    {"totals-wrap", {"link:l1=123456789@1999999991", "link:l2=123456789@1999999991", "--trailer"},
     [](std::string &l) { ReplaceOnce(l, "18 4000000000 3999999982", "18 -294967296 -294967314"); }, kMismatch, kMismatch},
    {"totals-beyond", {"link:l1=123456789@1999999991", "link:l2=123456789@1999999991", "--trailer"}, nullptr,
     kMismatch, kMismatch},
};

void MakeCases(sandbox::Sandbox &box)
{
    for (const auto &c : kCases) {
        const std::string dir = box.Host(std::string("/volume1/") + c.dir);
        cksum_test::MakeFixture(dir, c.fixture);
        if (c.prepare != nullptr)
            c.prepare(dir);
        if (c.edit != nullptr) {
            std::string list = ReadFile(dir + "/checksum.quor");
            c.edit(list);
            WriteFile(dir + "/checksum.quor", list);
        }
    }
}

TEST(CksumVerify, ListsOfEveryKind)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        MakeCases(box);
        sandbox::ExpectPassesInside(box);
        return;
    }
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = std::string("/volume1/") + c.dir;
        EXPECT_EQ(QUORCksumVerify(dir.c_str()), c.lenient);
        EXPECT_EQ(QUORCksumVerifyList(dir.c_str(), 0), c.lenient);
        EXPECT_EQ(QUORCksumVerifyList(dir.c_str(), 1), c.strict);
    }
    // The temporary stays, with the last file's substitute line or cksum output.
    ASSERT_EQ(QUORCksumVerify("/volume1/kinds"), kOk);
    EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), "0 0\n");
    ASSERT_EQ(QUORCksumVerify("/volume1/cutA"), kOk);
    const std::string line = ReadFile("/volume1/cutA/checksum.quor");
    const std::string crcAndSize = line.substr(0, line.find(' ', line.find(' ') + 1) + 1);
    EXPECT_EQ(ReadFile("/tmp/cksum.tmp"), crcAndSize + "/volume1/cutA/" + kName241 + "\n");
    EXPECT_EQ(QUORCksumVerify("/volume1/no-such-dir"), VLIBC_ERR_OPEN);
}

TEST(CksumVerify, DirectoryArgument)
{
    EXPECT_EQ(QUORCksumVerify(nullptr), VLIBC_ERR_EMPTY_DIR);
    EXPECT_EQ(QUORCksumVerify(""), VLIBC_ERR_EMPTY_DIR);
    EXPECT_EQ(QUORCksumVerifyList(nullptr, 0), VLIBC_ERR_OPEN);
    // The list's path would not fit; a cut path would name another file.
    EXPECT_EQ(QUORCksumVerifyList(("/" + std::string(250, 'd')).c_str(), 0), VLIBC_ERR_OPEN);
}

// "/tmp" is writable by everyone: whatever someone put at the temporary's name (a link, a FIFO, a
// directory with something in it) is replaced by the program's own file, never written through
// or waited on, and the verification answers as it would without it.
TEST(CksumVerify, WhateverStandsAtTheTemporaryNameIsReplacedNeverFollowed)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        cksum_test::MakeFixture(box.Host("/volume1/patch"), {"file:one=x"});
        sandbox::ExpectPassesInside(box);
        return;
    }
    alarm(60);
    WriteFile("/tmp/victim", "precious");
    const std::vector<std::function<void()>> plants = {
        [] { ASSERT_EQ(symlink("/tmp/victim", "/tmp/cksum.tmp"), 0); },
        [] { ASSERT_EQ(symlink("/tmp/nowhere", "/tmp/cksum.tmp"), 0); },
        [] { ASSERT_EQ(mkfifo("/tmp/cksum.tmp", 0666), 0); },
        [] { WriteFile("/tmp/cksum.tmp/deeper/file", "x"); },
    };
    for (const auto &plant : plants) {
        plant();
        EXPECT_EQ(QUORCksumVerify("/volume1/patch"), kOk);
        EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
        struct stat st;
        ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(unlink("/tmp/cksum.tmp"), 0);
    }
}

// The comparison by name takes only the program's own temporary: another user's file there says
// nothing, whatever it holds.
TEST(CksumVerify, AnotherUsersTemporaryIsNotCompared)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file can only be made by root";
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    WriteFile("/tmp/cksum.tmp", "0 0\n");
    EXPECT_EQ(QUORCksumTmpCompare("0", "0"), kOk);
    ASSERT_EQ(chown("/tmp/cksum.tmp", 65534, 65534), 0);
    EXPECT_EQ(QUORCksumTmpCompare("0", "0"), VLIBC_ERR_OPEN);
}

// A file size limit makes the writes of the temporary fall short.
TEST(CksumVerify, ShortWriteOfTheTemporary)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        cksum_test::MakeFixture(box.Host("/volume1/file"), {"file:one=x"});
        cksum_test::MakeFixture(box.Host("/volume1/fifo"), {"fifo:fifo"});
        sandbox::ExpectPassesInside(box);
        return;
    }
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit original = limit;
    limit.rlim_cur = 6; // "CRC SIZE NAME" does not fit, "0 0\n" does
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(QUORCksumVerify("/volume1/file"), VLIBC_ERR_WRITE);
    EXPECT_EQ(QUORCksumVerify("/volume1/fifo"), kOk);
    limit.rlim_cur = 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(QUORCksumVerify("/volume1/fifo"), VLIBC_ERR_ACCESS);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_EQ(QUORCksumVerify("/volume1/file"), kOk);
}

// SIGUSR1 without SA_RESTART: a read blocked when it arrives fails with EINTR.
int InterruptReadsOnSigusr1()
{
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    return sigaction(SIGUSR1, &action, nullptr);
}

// A list that cannot be read is no list: a read that fails is not its end, which would pass
// the lines read so far. The kernel's memory file of the process fails its first read (EIO).
TEST(CksumVerify, ReadErrorIsNotTheEndOfTheList)
{
    const std::string dir = "/volume1/unreadable";
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        cksum_test::MakeFixture(box.Host(dir), {"file:one=x"});
        sandbox::ExpectPassesInside(box);
        return;
    }
    const std::string list = dir + "/checksum.quor";
    ASSERT_EQ(mount("/proc/self/mem", list.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(QUORCksumVerifyList(dir.c_str(), 0), VLIBC_ERR_READ);
    umount(list.c_str());
}

// A FIFO in the list's place is refused as a list that cannot be opened, without waiting for a
// writer that never comes.
TEST(CksumVerify, FifoListIsRefusedWithoutWaiting)
{
    const testutil::Watchdog watchdog;
    testutil::TempDir dir;
    ASSERT_EQ(mkfifo((dir.path + "/checksum.quor").c_str(), 0644), 0);
    EXPECT_EQ(QUORCksumVerifyList(dir.path.c_str(), 0), VLIBC_ERR_OPEN);
    EXPECT_EQ(QUORCksumVerify(dir.path.c_str()), VLIBC_ERR_OPEN);
}

// cksum answers late: a signal while the verification waits on its pipe cuts nothing off.
TEST(CksumVerify, SignalWhileWaitingForCksumOutput)
{
    const std::string dir = "/volume1/slow";
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        cksum_test::MakeFixture(box.Host(dir), {"file:one=x", "--trailer"});
        box.WriteFile("/sim/cksum", "#!/bin/sh\nsleep 1\nshift 2\nexec /harness/cksum.real \"$@\"\n", 0755);
        box.Bind(box.Host("/sim/cksum"), "/usr/bin/cksum");
        sandbox::ExpectPassesInside(box);
        return;
    }
    alarm(60);
    ASSERT_EQ(InterruptReadsOnSigusr1(), 0);
    const pthread_t reader = pthread_self();
    std::thread signaller([reader] {
        usleep(300000); // well inside cksum's second
        pthread_kill(reader, SIGUSR1);
    });
    EXPECT_EQ(QUORCksumVerify(dir.c_str()), kOk);
    signaller.join();
}

// One file against the lines of its list that name it: "ten" is "0123456789" stored with offset 7
// (its sample, bytes 3 to 6, sums to 210); "one" is listed before it.
struct FileCase {
    const char *dir; // under "/volume1/file"
    Edit edit;
    int result;
    QUOR_CKSUM_FILE_CHECK check; // lines, differs, lineSize, fileSize, lineSum, fileSum, badLine, tmpErrno
};

const std::vector<std::string> kOneAndTen = {"file:one=x@0", "file:ten=0123456789@7"};

const FileCase kFileCases[] = {
    {"whole", nullptr, kOk, {1, QUOR_CKSUM_SAME, 10, 10, 210, 210, 0, 0}},
    {"not-named", [](std::string &l) { ReplaceOnce(l, " ten ", " ten.old "); }, kOk, {0, QUOR_CKSUM_SAME, 0, 0, 0, 0, 0, 0}},
    {"other-line-wrong", ChangeFirstDigit, kOk, {1, QUOR_CKSUM_SAME, 10, 10, 210, 210, 0, 0}},
    // The list itself fails, whatever file the failing line is for.
    {"other-line-blank", [](std::string &l) { l.insert(0, "\n"); }, kMismatch, {0, QUOR_CKSUM_SAME, 0, 0, 0, 0, 1, 0}},
    {"comment-first", [](std::string &l) { l.insert(0, "# a comment\n"); }, kMismatch,
     {0, QUOR_CKSUM_SAME, 0, 0, 0, 0, 1, 0}},
    {"comment-before-a-wrong-line", [](std::string &l) { l += "# a comment\n1 10 ten 17 210\n"; }, kMismatch,
     {1, QUOR_CKSUM_SAME, 10, 10, 210, 210, 3, 0}},
    {"other-line-short", [](std::string &l) { ReplaceOnce(l, " one 1 ", " one "); }, kMismatch,
     {0, QUOR_CKSUM_SAME, 0, 0, 0, 0, 1, 0}},
    {"trailer-totals-wrong", [](std::string &l) { l += "# Quorcksum 11 18 331\n"; }, kMismatch,
     {1, QUOR_CKSUM_SAME, 10, 10, 210, 210, 3, 0}},
    {"trailer-only", [](std::string &l) { l = "# Quorcksum 0 0 0\n"; }, kMismatch, {0, QUOR_CKSUM_SAME, 0, 0, 0, 0, 1, 0}},
    {"after-the-trailer", [](std::string &l) { l += "# Quorcksum 11 18 330\n1 2 ten 3 4\n"; }, kOk,
     {1, QUOR_CKSUM_SAME, 10, 10, 210, 210, 0, 0}},
    {"size-wrong", [](std::string &l) { ReplaceOnce(l, " 10 ten", " 11 ten"); }, kMismatch,
     {1, QUOR_CKSUM_DIFF_SIZE, 11, 10, 210, 210, 0, 0}},
    {"sum-wrong", [](std::string &l) { ReplaceOnce(l, " ten 17 210", " ten 17 211"); }, kMismatch,
     {1, QUOR_CKSUM_DIFF_SAMPLE, 10, 10, 211, 210, 0, 0}},
    {"checksum-wrong", [](std::string &l) { ReplaceOnce(l, "\n", "\n1"); }, kMismatch,
     {1, QUOR_CKSUM_DIFF_CKSUM, 10, 10, 210, 210, 0, 0}},
    {"four-fields", [](std::string &l) { ReplaceOnce(l, "ten 17 210", "ten 17"); }, kMismatch,
     {1, QUOR_CKSUM_DIFF_LINE, 0, 0, 0, 0, 0, 0}},
    {"position-below-size", [](std::string &l) { ReplaceOnce(l, " ten 17 ", " ten 9 "); }, VLIBC_ERR_SAMPLE_POSITION,
     {1, QUOR_CKSUM_DIFF_SAMPLE, 10, 10, 210, 0, 0, 0}},
    // The file is longer than its line says: the stored position lies before its end.
    {"file-longer", [](std::string &l) { ReplaceOnce(l, " 10 ten 17 ", " 7 ten 8 "); }, VLIBC_ERR_SAMPLE_POSITION,
     {1, QUOR_CKSUM_DIFF_SIZE, 7, 10, 210, 0, 0, 0}},
    // A second line that names the file is compared too.
    {"second-line-wrong", [](std::string &l) { l += "1 10 ten 17 210\n"; }, kMismatch,
     {2, QUOR_CKSUM_DIFF_CKSUM, 10, 10, 210, 210, 0, 0}},
};

// Fills the file system of dir: a file written until no byte is left, then, with names, empty
// files until no inode is left either.
void UseUp(const std::string &dir, bool names)
{
    std::ofstream space(dir + "/space", std::ios::binary);
    const std::string block(65536, 'x');
    while (space.write(block.data(), static_cast<std::streamsize>(block.size())) && space.flush())
        ;
    for (int serial = 0; names && std::ofstream(dir + "/n" + std::to_string(serial)); ++serial)
        ;
}

// A "/tmp" without room for the temporary, with inodes left (false) or without (true): the file
// is not compared, and the check says why, never that the file differs.
class CksumVerifyFileInAFullTmp : public ::testing::TestWithParam<bool> {};

TEST_P(CksumVerifyFileInAFullTmp, SaysWhyAndNeverThatTheFileDiffers)
{
    const bool names = GetParam();
    const std::string dir = "/volume1/file/whole";
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetTmpSize(64 << 10, names ? 16 : 0);
        cksum_test::MakeFixture(box.Host(dir), kOneAndTen);
        sandbox::ExpectPassesInside(box);
        return;
    }
    UseUp("/tmp", names);
    QUOR_CKSUM_FILE_CHECK check;
    EXPECT_EQ(QUORCksumVerifyFile(dir.c_str(), "ten", &check), names ? VLIBC_ERR_ACCESS : VLIBC_ERR_WRITE);
    EXPECT_EQ(check.tmpErrno, ENOSPC);
    EXPECT_EQ(check.differs, QUOR_CKSUM_SAME);
}

INSTANTIATE_TEST_SUITE_P(Fillings, CksumVerifyFileInAFullTmp, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "SpaceAndNames" : "SpaceOnly"); });

TEST(CksumVerifyFile, OnlyTheLinesNamingTheFileCount)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        for (const auto &c : kFileCases) {
            const std::string dir = box.Host(std::string("/volume1/file/") + c.dir);
            cksum_test::MakeFixture(dir, kOneAndTen);
            if (c.edit != nullptr) {
                std::string list = ReadFile(dir + "/checksum.quor");
                c.edit(list);
                WriteFile(dir + "/checksum.quor", list);
            }
        }
        sandbox::ExpectPassesInside(box);
        return;
    }
    for (const auto &c : kFileCases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = std::string("/volume1/file/") + c.dir;
        QUOR_CKSUM_FILE_CHECK check;
        memset(&check, 0x55, sizeof(check));
        EXPECT_EQ(QUORCksumVerifyFile(dir.c_str(), "ten", &check), c.result);
        EXPECT_EQ(check.lines, c.check.lines);
        EXPECT_EQ(check.differs, c.check.differs);
        EXPECT_EQ(check.badLine, c.check.badLine);
        EXPECT_EQ(check.tmpErrno, c.check.tmpErrno);
        if (c.check.differs == QUOR_CKSUM_DIFF_LINE || c.check.lines == 0)
            continue;
        EXPECT_EQ(check.lineSize, c.check.lineSize);
        EXPECT_EQ(check.fileSize, c.check.fileSize);
        EXPECT_EQ(check.lineSum, c.check.lineSum);
        EXPECT_EQ(check.fileSum, c.check.fileSum);
    }
    QUOR_CKSUM_FILE_CHECK check;
    memset(&check, 0x55, sizeof(check));
    EXPECT_EQ(QUORCksumVerifyFile("/volume1/file/no-such-dir", "ten", &check), VLIBC_ERR_OPEN);
    EXPECT_EQ(check.lines, 0);
    EXPECT_EQ(check.differs, QUOR_CKSUM_SAME);
    EXPECT_EQ(QUORCksumVerifyFile(nullptr, "ten", nullptr), VLIBC_ERR_OPEN);
    EXPECT_EQ(QUORCksumVerifyFile("/volume1/file/whole", nullptr, nullptr), VLIBC_ERR_OPEN);
    EXPECT_EQ(QUORCksumVerifyFile("/volume1/file/size-wrong", "ten", nullptr), kMismatch);
}

// The temporary's first two words against the list's texts.
TEST(CksumTmpCompare, FirstTwoWordsOfTheTemporary)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(QUORCksumTmpCompare("1", "2"), VLIBC_ERR_OPEN);
    struct Case {
        const char *content, *cksum, *size;
        int expected;
    } cases[] = {
        {"123 45 /volume1/a\n", "123", "45", kOk},
        {" \t123\t\t45", "123", "45", kOk},
        {"0 9\n", "0", "9", kOk},
        {"123 45 x\n", "123", "045", kMismatch},
        {"123 45 x\n", "124", "45", kMismatch},
        {"123\n", "123", "", kMismatch},
        {"123\n45\n", "123", "45", kMismatch},
        {"\n123 45\n", "123", "45", kMismatch},
        {"", "", "", kMismatch},
        // A word ends after 15 characters; the 16th begins the next word.
        {"1234567890123456 45\n", "123456789012345", "6", kOk},
        {"ABC 45\n", "abc", "45", kMismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile("/tmp/cksum.tmp", c.content);
        EXPECT_EQ(QUORCksumTmpCompare(c.cksum, c.size), c.expected);
    }
    EXPECT_EQ(QUORCksumTmpCompare(nullptr, "45"), kMismatch);
}

} // namespace
