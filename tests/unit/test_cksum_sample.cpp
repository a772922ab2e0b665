// The byte sample of a checksum-list line: fixed values for files without content, the offset
// rule, and each way the sample can fail.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cksum_test_util.h"
#include "harness/inside.h"
#include "quor_cksum.h"
#include "vlibc_error.h"

using cksum_test::TempDir;
using cksum_test::WriteFile;

namespace {

struct Sample {
    int result;
    int position, sum, size;
};

// Outputs start at values that no sample produces, so that untouched outputs show.
constexpr int kUntouched = -777;

Sample Take(const std::string &path, int position)
{
    Sample sample = {0, position, kUntouched, kUntouched};
    sample.result = QUORCksumSampleGet(path.c_str(), &sample.position, &sample.sum, &sample.size);
    return sample;
}

void ExpectSample(const Sample &sample, const Sample &expected)
{
    EXPECT_EQ(sample.result, expected.result);
    EXPECT_EQ(sample.position, expected.position);
    EXPECT_EQ(sample.sum, expected.sum);
    EXPECT_EQ(sample.size, expected.size);
}

struct SampleCase {
    const char *what;
    std::string content; // regular file
    int position;        // stored position: offset plus size
    Sample expected;
};

TEST(CksumSample, RegularFilesSampleUpToFourBytesInsideTheFile)
{
    const SampleCase cases[] = {
        {"offset kept when four bytes follow", "0123456789", 10, {0, 0, '0' + '1' + '2' + '3', 10}},
        {"offset 7 of 10 moves four back", "0123456789", 17, {0, 3, '3' + '4' + '5' + '6', 10}},
        {"offset 6 of 10 is the last four", "0123456789", 16, {0, 6, '6' + '7' + '8' + '9', 10}},
        {"offset 9 of 10 moves four back", "0123456789", 19, {0, 5, '5' + '6' + '7' + '8', 10}},
        {"two-byte file from its start", "ab", 2, {0, 0, 'a' + 'b', 2}},
        {"two-byte file, small offset past it", "ab", 5, {0, 0, 'a' + 'b', 2}},
        {"four-byte file, offset 2", "wxyz", 6, {0, 0, 'w' + 'x' + 'y' + 'z', 4}},
        {"bytes add as unsigned", "\xff\xfe\x80\x01", 4, {0, 0, 0xff + 0xfe + 0x80 + 0x01, 4}},
        {"empty file has a fixed sample", "", 55, {0, 0, 2767, 0}},
        {"position below the size", "0123456789", 9, {VLIBC_ERR_SAMPLE_POSITION, 9, kUntouched, kUntouched}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "file", c.content);
        ExpectSample(Take(dir / "file", c.position), c.expected);
    }
}

TEST(CksumSample, LinksDevicesAndFifosAreNotRead)
{
    TempDir dir;
    ASSERT_EQ(symlink("123456789", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((dir / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    struct Case {
        const char *name;
        int position;
        Sample expected;
    } cases[] = {
        {"link", 15, {0, 6, 6, 9}}, // the sum of a link is its offset
        {"link", 8, {VLIBC_ERR_SAMPLE_POSITION, 8, kUntouched, kUntouched}},
        {"fifo", 0, {0, 51, 1824, 0}},
        {"fifo", -1, {0, 51, 1824, 0}},
        {"chr", 4711, {0, 130, 1814, 0}},
        {"blk", 3, {0, 117, 2552, 0}},
        {"missing", 3, {VLIBC_ERR_STAT, 3, kUntouched, kUntouched}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.position));
        ExpectSample(Take(dir / c.name, c.position), c.expected);
    }
}

TEST(CksumSample, NegativePositionSamplesARandomOffsetInside)
{
    TempDir dir;
    std::string content;
    for (int i = 0; i < 100; ++i)
        content += static_cast<char>(i);
    WriteFile(dir / "file", content);
    ASSERT_EQ(symlink("0123456789", (dir / "link").c_str()), 0);
    for (int round = 0; round < 20; ++round) {
        const Sample file = Take(dir / "file", -1);
        ASSERT_EQ(file.result, 0);
        ASSERT_GE(file.position, 0);
        ASSERT_LE(file.position, 96);
        EXPECT_EQ(file.sum, 4 * file.position + 6); // bytes p, p+1, p+2, p+3
        EXPECT_EQ(file.size, 100);
        // Stored as offset plus size, the sample is taken again at the same bytes.
        const Sample again = Take(dir / "file", file.position + file.size);
        EXPECT_EQ(again.position, file.position);
        EXPECT_EQ(again.sum, file.sum);

        const Sample link = Take(dir / "link", -7);
        ASSERT_EQ(link.result, 0);
        EXPECT_EQ(link.sum, link.position);
        EXPECT_LT(link.position, 10);
        EXPECT_EQ(link.size, 10);
    }
}

TEST(CksumSample, ContentThatCannotBeReadGivesItsCode)
{
    TempDir dir;
    // A directory opens but cannot be read.
    WriteFile(dir / "dir/entry", "x");
    struct stat st;
    ASSERT_EQ(lstat((dir / "dir").c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0);
    Sample sample = Take(dir / "dir", static_cast<int>(st.st_size));
    EXPECT_EQ(sample.result, VLIBC_ERR_READ);
    EXPECT_EQ(sample.sum, kUntouched);

    // A file that the caller may not open.
    WriteFile(dir / "secret", "0123456789");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(seteuid(65534), 0);
    sample = Take(dir / "secret", 10);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(sample.result, VLIBC_ERR_OPEN);
    EXPECT_EQ(sample.sum, kUntouched);
}

// The list carries 32-bit sizes; a file beyond them is refused, not sampled with a cut size.
TEST(CksumSample, FileBeyondThirtyTwoBitSizesIsRefused)
{
    TempDir dir;
    const int fd = open((dir / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{3} << 30) + 10), 0); // sparse: 3 GiB and 10 bytes
    close(fd);
    for (int position : {-1, 10, 20}) {
        const Sample sample = Take(dir / "big", position);
        EXPECT_EQ(sample.result, VLIBC_ERR_STAT) << position;
        EXPECT_EQ(sample.size, kUntouched);
    }
}

// No real file refuses a seek to an offset inside it, so the kernel is told to refuse seeks
// to this one offset for this process (and its children).
constexpr uint32_t kRefusedOffset = 24300;

void RefuseSeeksTo(uint32_t offset)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lseek, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])), // low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, offset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ESPIPE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

// Inside the sandbox: the filter stays with the process, and the list writes "/tmp/cksum.tmp".
TEST(CksumSample, FailedSeekGivesSeekError)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        cksum_test::MakeFixture(box.Host("/volume1/seek"),
                                {"size:big=30000@" + std::to_string(kRefusedOffset), "--trailer"});
        sandbox::ExpectPassesInside(box);
        return;
    }
    ASSERT_EQ(QUORCksumVerifyList("/volume1/seek", 1), 0);
#if !defined(__x86_64__) && !defined(__aarch64__)
    GTEST_SKIP() << "the filter is written for the lseek call of 64-bit machines";
#endif
    RefuseSeeksTo(kRefusedOffset);
    const Sample sample = Take("/volume1/seek/big", 30000 + kRefusedOffset);
    EXPECT_EQ(sample.result, VLIBC_ERR_SEEK);
    EXPECT_EQ(sample.sum, kUntouched);
    EXPECT_EQ(QUORCksumVerifyList("/volume1/seek", 1), VLIBC_ERR_SEEK);
}

} // namespace
