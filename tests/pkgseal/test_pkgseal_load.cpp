// Loading a signature file into a context, including reloads and files that do not fit.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkgseal_test_support.h"

namespace {

using namespace pkgseal_test;

void MakeSparseFile(const std::string &path, uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

class Load : public testing::Test {
protected:
    void SetUp() override
    {
        Capture().Reset();
        WriteFile(dir_ / "a", "listed file\n");
        ASSERT_TRUE(RunSigner({"sign", dir_ / "valid.sig", dir_ / "a"}));
        ASSERT_TRUE(RunSigner({"sign", "--variant", "version_zero", dir_ / "bad.sig", dir_ / "a"}));
    }
    off_t SizeOf(const std::string &path) const
    {
        struct stat status {};
        stat(path.c_str(), &status);
        return status.st_size;
    }

    TempDir dir_;
};

TEST_F(Load, NullContextOrUnreadablePathsFailWithoutCode)
{
    EXPECT_EQ(pkgseal_load_signature(nullptr, (dir_ / "valid.sig").c_str()), 0);
    pkgseal_free(nullptr);

    Context ctx(pkgseal_init());
    for (const std::string &path : {dir_.path(), dir_ / "absent.sig"}) {
        EXPECT_EQ(pkgseal_load_signature(ctx.get(), path.c_str()), 0) << path;
        EXPECT_EQ(ctx->data, nullptr) << path;
        EXPECT_EQ(ctx->error, PKGSEAL_OK) << path;
    }
}

// A second load replaces the first signature, and the context holds exactly the new file.
TEST_F(Load, SecondLoadReplacesTheFirstSignature)
{
    Context ctx = LoadedContext(dir_ / "bad.sig");
    EXPECT_EQ(pkgseal_check(ctx.get()), 0);
    ASSERT_EQ(pkgseal_load_signature(ctx.get(), (dir_ / "valid.sig").c_str()), 1);
    EXPECT_EQ(ctx->len, static_cast<uint32_t>(SizeOf(dir_ / "valid.sig")));
    EXPECT_EQ(pkgseal_check(ctx.get()), 1);
    EXPECT_EQ(ctx->error, PKGSEAL_OK);
}

// The guarded buffers are mappings of their own, out of a leak checker's sight: a second load
// of a large file must not leave the first buffer's address space behind.
TEST_F(Load, SecondLoadReleasesTheFirstBuffer)
{
    constexpr uint64_t size = 64ull << 20;
    MakeSparseFile(dir_ / "large.sig", size);
    Context ctx = LoadedContext(dir_ / "large.sig");
    ASSERT_EQ(ctx->len, size);
    const uint64_t before = AddressSpaceInUse();
    ASSERT_EQ(pkgseal_load_signature(ctx.get(), (dir_ / "large.sig").c_str()), 1);
    EXPECT_LT(AddressSpaceInUse(), before + size / 2);
}

struct Observed {
    int result;
    int32_t error;
    bool hasData;
    uint32_t len;
    int checkAfter;
};

// Loads valid.sig, then a sparse file of the given size with 1 GiB of address space to spare,
// so that no buffer for it fits, in a child process so that the limit stays there.
Observed LoadLargeAfterValid(const TempDir &dir, uint64_t size)
{
    const std::string large = dir / "large.sig";
    MakeSparseFile(large, size);

    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        Context ctx = LoadedContext(dir / "valid.sig");
        const rlim_t available = AddressSpaceInUse() + (1ull << 30);
        const rlimit limit = {available, available};
        setrlimit(RLIMIT_AS, &limit);
        Observed seen{};
        seen.result = pkgseal_load_signature(ctx.get(), large.c_str());
        seen.error = ctx->error;
        seen.hasData = ctx->data != nullptr;
        seen.len = ctx->len;
        seen.checkAfter = pkgseal_check(ctx.get());
        _exit(write(channel[1], &seen, sizeof(seen)) == sizeof(seen) ? 0 : 1);
    }
    close(channel[1]);
    Observed seen{-1, -1, false, 0, -1};
    EXPECT_EQ(read(channel[0], &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seen;
}

// A failed allocation leaves no buffer and no length of the earlier signature behind it.
TEST_F(Load, FailedAllocationLeavesNeitherBufferNorLength)
{
    const Observed seen = LoadLargeAfterValid(dir_, 3ull << 30);
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.error, PKGSEAL_ERR_NO_MEMORY);
    EXPECT_FALSE(seen.hasData);
    EXPECT_EQ(seen.len, 0u);
    EXPECT_EQ(seen.checkAfter, 0);
}

// The length field is 32 bits: a larger file is refused before anything is replaced.
TEST_F(Load, FileLargerThanTheLengthFieldIsRefused)
{
    const Observed seen = LoadLargeAfterValid(dir_, (uint64_t{UINT32_MAX} + 1) + 16);
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.error, PKGSEAL_OK);
    EXPECT_TRUE(seen.hasData);
    EXPECT_EQ(seen.len, static_cast<uint32_t>(SizeOf(dir_ / "valid.sig")));
    EXPECT_EQ(seen.checkAfter, 1);
}

} // namespace
