// The simulator's state files after the program is killed at any moment: "/sim/flash/geometry" and
// the other files it rewrites hold either what they held or what was being written, whole, and a
// window file cut in the middle of its rewrite is shown from the chip again, never absorbed as
// another program's write. The moments are the entries of every system call the writer makes,
// each in a child killed there by its tracer; no timing is involved.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "flash_test_util.h"
#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Where a child ran to: killed entering a system call (its number), or ended first.
struct Kill {
    bool traced = true;
    bool killed = false;
    long call = -1; // the system call it was killed entering
};

// Runs action in a child that is killed (SIGKILL) as it enters its nth system call (from 1).
Kill KillAtSystemCall(const std::function<void()> &action, int nth)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(2);
        raise(SIGSTOP);
        action();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return {false};
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int entered = 0;
    int signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || waitpid(pid, &status, 0) != pid)
            return {false};
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return {WIFEXITED(status) && WEXITSTATUS(status) != 2};
        signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        __ptrace_syscall_info info{};
        if (signal == 0 && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) > 0 &&
            info.op == PTRACE_SYSCALL_INFO_ENTRY && ++entered == nth) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {true, true, static_cast<long>(info.entry.nr)};
        }
    }
}

// Kills action at each of its system calls in turn, from a state prepare makes, calling check
// after each kill, and once more after a run that was not killed. False when this machine cannot
// trace a child (under an emulator, for one).
bool KillAtEverySystemCall(const std::function<void()> &prepare, const std::function<void()> &action,
                           const std::function<void(int nth, const Kill &kill)> &check)
{
    for (int nth = 1;; ++nth) {
        prepare();
        const Kill kill = KillAtSystemCall(action, nth);
        if (!kill.traced)
            return false;
        check(nth, kill);
        if (!kill.killed || ::testing::Test::HasFailure())
            return true;
    }
}

// A chip of the generated layout, made once and copied into each sandbox directory.
class GeneratedChip {
public:
    explicit GeneratedChip(bool unlocked) { flashchip::Make(made_.path, unlocked); }
    void CopyTo(const std::string &root) const
    {
        fs::create_directories(root + "/sim/flash");
        for (const char *szName : {"chip", "geometry"})
            fs::copy_file(made_ / szName, root + "/sim/flash/" + szName, fs::copy_options::overwrite_existing);
    }

private:
    testutil::TempDir made_;
};

TEST(SimStateFiles, AKillAtAnyMomentLeavesTheOldFileOrTheNewWhole)
{
    const testutil::TempDir dir;
    const std::string path = dir / "state";
    const std::string before(5000, 'o');
    const std::string after = "the new state\n";
    const bool traced = KillAtEverySystemCall([&] { testutil::WriteFile(path, before); },
                                              [&] { sim::ReplaceStateFile(path, after); },
                                              [&](int nth, const Kill &kill) {
                                                  const std::string text = testutil::ReadFile(path);
                                                  EXPECT_TRUE(text == before || text == after) << "killed at call " << nth;
                                                  if (!kill.killed) {
                                                      EXPECT_EQ(text, after);
                                                  }
                                              });
    if (!traced)
        GTEST_SKIP() << "no child can be traced here";
}

// The file the fault was seen with: the geometry, rewritten when a lock changes, always describes
// the chip.
TEST(SimStateFiles, TheGeometryAlwaysDescribesTheChip)
{
    const testutil::TempDir root;
    const GeneratedChip generated(false);
    const bool traced = KillAtEverySystemCall([&] { generated.CopyTo(root.path); },
                                              [&] {
                                                  sim::Flash flash(root.path);
                                                  if (!flash.Load())
                                                      return;
                                                  flash.SetLock(0, flash.Geometry().chipSize, false);
                                                  flash.StoreGeometry();
                                              },
                                              [&](int nth, const Kill &) {
                                                  sim::Flash flash(root.path);
                                                  std::string problem;
                                                  EXPECT_TRUE(flash.Load(&problem)) << problem << " after call " << nth;
                                              });
    if (!traced)
        GTEST_SKIP() << "no child can be traced here";
}

// The eight-partition driver's re-partitioning of "/dev/mtd0" into these block counts; 0, or -1.
int SetMsysPartitions(uint32_t (&counts)[8])
{
    const int fd = open("/dev/mtd0", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = PlatMtdRequest(fd, MTD_IOC_MSYS_SET_PARTITIONS, counts);
    close(fd);
    return result;
}

// The driver's table "/sim/msys", rewritten by each re-partitioning, holds the table before it or
// the one after it, whole: a table cut short would fail every later request of the driver.
TEST(SimStateFiles, TheMsysTableIsTheOldOrTheNewWhole)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        flashtest::AddMsysFlash(box);
        return sandbox::ExpectPassesInside(box);
    }
    uint32_t before[8] = {64, 256, 320, 128, 64, 64, 39, 32};
    uint32_t after[8] = {60, 260, 320, 128, 64, 64, 39, 30};
    ASSERT_EQ(SetMsysPartitions(after), 0);
    const std::string afterText = testutil::ReadFile("/sim/msys");
    std::string beforeText;
    const bool traced = KillAtEverySystemCall(
        [&] {
            ASSERT_EQ(SetMsysPartitions(before), 0);
            beforeText = testutil::ReadFile("/sim/msys");
        },
        [&] { SetMsysPartitions(after); },
        [&](int nth, const Kill &kill) {
            const std::string text = testutil::ReadFile("/sim/msys");
            EXPECT_TRUE(text == beforeText || text == afterText) << "killed at call " << nth << ":\n" << text;
            if (!kill.killed) {
                EXPECT_EQ(text, afterText);
            }
        });
    if (!traced)
        GTEST_SKIP() << "no child can be traced here";
}

// A window rewritten after an erase of zImage's first block. A kill inside the write itself (the
// kernel stops a write to a file between pages when a fatal signal comes) leaves the window with a
// new time and only the first pages of its new bytes: modelled, for a kill as the write starts,
// by writing its first page. Whatever the moment, absorbing the windows afterwards, as every sim
// call and the sandbox do, leaves the chip as the erase made it, journals nothing, and shows the
// chip in the window.
TEST(SimStateFiles, AWindowCutInItsRewriteIsNotTakenForAnotherProgramsWrite)
{
    const testutil::TempDir root;
    const std::string window = root / "sim/dev/mtd1";
    const GeneratedChip generated(true);
    const auto prepare = [&] {
        generated.CopyTo(root.path);
        fs::remove(root / "sim/journal");
        fs::remove_all(root / "sim/dev");
        fs::create_directories(root / "sim/dev");
        sim::Flash flash(root.path);
        ASSERT_TRUE(flash.Load());
        for (const sim::FlashWindow &each : flash.Geometry().windows)
            flash.RewriteWindow(each);
    };
    const auto eraseFirstBlock = [&] {
        sim::Flash flash(root.path);
        if (!flash.Load())
            return;
        memset(flash.Chip() + flashtest::kMtd1Offset, 0xff, flashtest::kEraseSize);
        flash.Refresh(flashtest::kMtd1Offset, flashtest::kEraseSize);
    };
    const auto check = [&](int nth, const Kill &kill) {
        const std::string chip = testutil::ReadFile(root / "sim/flash/chip");
        if (kill.call == SYS_pwrite64) {
            const int fd = open(window.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, chip.data() + flashtest::kMtd1Offset, 4096, 0), 4096);
            close(fd);
        }
        sim::Flash flash(root.path);
        ASSERT_TRUE(flash.Load());
        flash.Absorb();
        EXPECT_TRUE(testutil::ReadFile(root / "sim/flash/chip") == chip) << "killed at call " << nth;
        EXPECT_EQ(testutil::ReadFile(root / "sim/journal"), "") << "killed at call " << nth;
        const std::string shown = testutil::ReadFile(window);
        // A window the kill left before its rewrite began shows the chip from the next rewrite on.
        if (kill.killed && shown.substr(0, 4096) != chip.substr(flashtest::kMtd1Offset, 4096))
            return;
        EXPECT_TRUE(shown == chip.substr(flashtest::kMtd1Offset, flashtest::kMtd1Size)) << "killed at call " << nth;
    };
    if (!KillAtEverySystemCall(prepare, eraseFirstBlock, check))
        GTEST_SKIP() << "no child can be traced here";
}

} // namespace
