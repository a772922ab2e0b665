/*
 * Tests opening a program with pipes through VLIBCProcPopen and VLIBCProcPopenArgv, closing it
 * with VLIBCProcPclose, and the pipe list's lock. The stream tests read the program's output or
 * feed its input, and check the status that closing returns and the error that a rejected call
 * records. Failures that would disturb the test process run in a forked child through RunInChild
 * and report by exit code: a failing fdopen, an exhausted heap, and a fork made while another
 * thread holds the lock. fdopen is replaced in this file and switched by gFailFdopen.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "test_proc_helpers.h"
#include "vlibc.h"

using proctest::Describe;
using proctest::ReadFile;
using proctest::RunInChild;
using proctest::TempDir;
using proctest::Watchdog;

namespace {

// While true, every fdopen call in this process fails with ENOMEM; a test sets it only inside a
// forked child and clears it right after the one open.
std::atomic<bool> gFailFdopen{false};

// Joins what fgets returns until end of file or an error; a line longer than 255 characters
// arrives in pieces, which join unchanged.
std::string ReadAll(FILE *pStream)
{
    std::string text;
    char line[256];
    while (fgets(line, sizeof(line), pStream) != nullptr) {
        text += line;
    }
    return text;
}

// A program killed by a signal never matches, whatever the code.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

} // namespace

// Lets a test make the library's fdopen fail; every other call goes to the C library's.
extern "C" FILE *fdopen(int fd, const char *szMode) noexcept
{
    // The flag is checked before the real function is looked up, so a failing call never touches
    // the descriptor.
    if (gFailFdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    using Fdopen = FILE *(*)(int, const char *);
    // RTLD_NEXT finds the next fdopen in lookup order after this one; the static local makes the
    // lookup happen once.
    static const auto real = reinterpret_cast<Fdopen>(dlsym(RTLD_NEXT, "fdopen"));
    return real(fd, szMode);
}

TEST(PipeRead, ReadsTheProgramsOutputUntilItEnds)
{
    Watchdog watchdog;
    FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "echo hello", nullptr);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), "hello\n");
    EXPECT_EQ(VLIBCProcPclose(pStream), 0);
}

TEST(PipeRead, ModeLettersChooseTheStreamsRead)
{
    Watchdog watchdog;
    const struct {
        const char *mode;
        const char *read;
    } cases[] = {
        {"r", "out\n"},        {"re", "out\n"},      {"rB", "out\nerr\n"}, {"rE", "err\n"},
        {"Er", "err\n"},       {"rBE", "err\n"},     {"rEB", "out\nerr\n"},
    };
    // In these cases E reads the error stream and B reads both; of B and E the later letter wins
    // ("rBE" reads only err, "rEB" both), and "e" leaves the streams as "r" does.
    for (const auto &c : cases) {
        FILE *pStream = VLIBCProcPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
        ASSERT_NE(pStream, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(pStream), c.read) << c.mode;
        EXPECT_EQ(VLIBCProcPclose(pStream), 0) << c.mode;
    }
}

TEST(PipeRead, MissingProgramEndsWith127)
{
    Watchdog watchdog;
    // The open still succeeds because the program is started in the child; the failed exec shows
    // only as status 127 and no output.
    FILE *pStream = VLIBCProcPopen("/nonexistent/program", "r", nullptr);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), "");
    const int status = VLIBCProcPclose(pStream);
    EXPECT_TRUE(ExitedWith(status, 127)) << Describe(status);
}

TEST(PipeRead, ProgramKilledAfterItsOutputReportsTheSignal)
{
    Watchdog watchdog;
    // $$ is the shell's own pid, so the shell kills itself after its output, and closing returns a
    // status with WIFSIGNALED set.
    FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "echo last words; kill -TERM $$", nullptr);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), "last words\n");
    const int status = VLIBCProcPclose(pStream);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << Describe(status);
}

TEST(PipeWrite, FeedsTheProgramsInputAndDiscardsItsOutput)
{
    Watchdog watchdog;
    TempDir dir;
    const std::string script = "cat > " + dir / "in" + "; echo discarded";
    // argv[0] is passed as given, so the program sees "sh" as its name.
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script.c_str()),
                          nullptr};
    FILE *pStream = VLIBCProcPopenArgv("/bin/sh", "w", argv);
    ASSERT_NE(pStream, nullptr);
    fputs("data", pStream);
    // Closing ends cat's input, so the file is complete once the close returns 0.
    EXPECT_EQ(VLIBCProcPclose(pStream), 0);
    EXPECT_EQ(ReadFile(dir / "in"), "data");
}

// If the second child kept the first pipe open, the first program would never see end of file
// and closing its stream would hang.
TEST(PipeWrite, SecondChildDoesNotHoldTheFirstPipe)
{
    Watchdog watchdog;
    TempDir dir;
    const std::string first = "cat > " + dir / "first";
    const std::string second = "cat > " + dir / "second";
    FILE *pFirst = VLIBCProcPopen("/bin/sh", "w", "-c", first.c_str(), nullptr);
    ASSERT_NE(pFirst, nullptr);
    FILE *pSecond = VLIBCProcPopen("/bin/sh", "w", "-c", second.c_str(), nullptr);
    ASSERT_NE(pSecond, nullptr);
    fputs("one", pFirst);
    EXPECT_EQ(VLIBCProcPclose(pFirst), 0);
    EXPECT_EQ(ReadFile(dir / "first"), "one");
    EXPECT_EQ(VLIBCProcPclose(pSecond), 0);
}

TEST(PipeOpen, RejectsBadArguments)
{
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    for (const char *szMode : {"rw", "", "x", "rx", "B", "ep"}) {
        // Cleared so that each check shows the error recorded by this call alone.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenArgv("/bin/true", szMode, argv), nullptr) << szMode;
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER) << szMode;
        EXPECT_STREQ(VLIBCErrorGetFile(), "proc_popen") << szMode;
    }
    EXPECT_EQ(VLIBCProcPopenArgv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(VLIBCProcPopenArgv("/bin/true", nullptr, argv), nullptr);
    EXPECT_EQ(VLIBCProcPopenArgv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCProcPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// The program is still running or a zombie when nobody waits for it.
TEST(PipeOpen, ChildOfAStreamThatCannotBeOpenedIsReaped)
{
    // Runs in a child so that the failing fdopen and any unreaped program stay out of the test
    // process.
    const int status = RunInChild([] {
        gFailFdopen = true;
        FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "echo lost", nullptr);
        gFailFdopen = false;
        if (pStream != nullptr || VLIBCErrorGetCode() != VLIBC_ERR_OPEN) {
            return 1;
        }
        // With no children left, waitpid returns -1 with ECHILD; a program still running or a
        // zombie would make it return 0 or its pid, giving 2.
        return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 2;
    });
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
}

TEST(PipeOpen, FailedAllocationsAreRecorded)
{
    if (proctest::kSanitized) {
        GTEST_SKIP() << "the sanitizer's allocator does not return null";
    }
    char *const argv[] = {const_cast<char *>("true"), nullptr};
    const struct {
        const char *call;
        std::function<FILE *()> open;
    } cases[] = {
        {"argument vector", [] { return VLIBCProcPopen("/bin/true", "r", "x", nullptr); }},
        {"child record", [&] { return VLIBCProcPopenArgv("/bin/true", "r", argv); }},
    };
    for (const auto &c : cases) {
        const int status = RunInChild([&] {
            // Marks the lowest free descriptor: if it is 5 and a pipe end stayed open at 5 after
            // the failed open, the later dup(0) returns 6 and the child exits 2.
            const int nextFd = dup(0);
            close(nextFd);
            // After this the next malloc fails; each case's label names the allocation the call is
            // meant to hit.
            proctest::ExhaustHeap();
            VLIBCErrorSet(0, nullptr, 0);
            if (c.open() != nullptr || VLIBCErrorGetCode() != VLIBC_ERR_OUT_OF_MEMORY) {
                return 1;
            }
            return dup(0) == nextFd ? 0 : 2; // the pipe did not stay open
        });
        EXPECT_TRUE(ExitedWith(status, 0)) << c.call << ": " << Describe(status);
    }
}

TEST(PipeClose, ForeignStreamFailsAndStaysOpen)
{
    TempDir dir;
    FILE *pFile = fopen((dir / "file").c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    // A stream the library did not open fails and is not closed; the write and fclose below prove
    // it is still usable.
    EXPECT_EQ(VLIBCProcPclose(pFile), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_PCLOSE);
    EXPECT_GE(fputs("still open", pFile), 0);
    EXPECT_EQ(fclose(pFile), 0);
    EXPECT_EQ(ReadFile(dir / "file"), "still open");

    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// The list lock is held across fork; a child forked while another thread holds it must find it
// free, or its own pipe would spin for ever.
TEST(PipeLock, ChildForkedWhileAnotherThreadHoldsTheLockCanOpenAStream)
{
    Watchdog watchdog;
    std::mutex mutex;
    std::condition_variable changed;
    // held tells the main thread the lock is taken; release lets the holder give it back.
    bool held = false, release = false;
    std::thread holder([&] {
        VLIBCProcPopenLock();
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        VLIBCProcPopenUnlock();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    // The child keeps only the forking thread, so a lock left held there would never be released;
    // the 10-second alarm turns such a hang into a signal.
    const int status = RunInChild([] {
        FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "echo child", nullptr);
        if (pStream == nullptr) {
            return 1;
        }
        const bool read = ReadAll(pStream) == "child\n";
        return VLIBCProcPclose(pStream) == 0 && read ? 0 : 2;
    }, 10);
    {
        // Released only after RunInChild has reaped the child, so the lock is held for the child's
        // whole life.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_TRUE(ExitedWith(status, 0)) << Describe(status);
}
