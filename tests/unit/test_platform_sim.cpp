// The simulated platform that the end-to-end tests drive: it answers from files in the sandbox,
// journals every request and fails exactly the calls its fault table names.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "harness/inside.h"
#include "platform.h"
#include "test_util.h"

TEST(PlatformSim, FlashBufferCallsFailAsTheFaultTableSays)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // Each fault line gives the request, the device field (here the call's argument), which
        // call (nth, or * for every one) and the errno by name or number. So the second SYSCALL405
        // with 1 fails with ENOSYS, and every SYSCALL405 with 0 fails with errno 5.
        box.WriteFile("/sim/faults", "# request device nth errno\nSYSCALL405 1 2 ENOSYS\nSYSCALL405 0 * 5\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(PlatFlashBuffer(1), 0);
    errno = 0;
    EXPECT_EQ(PlatFlashBuffer(1), -1); // the second allocation
    EXPECT_EQ(errno, ENOSYS);
    // Only the second allocation is faulted, so the third succeeds again.
    EXPECT_EQ(PlatFlashBuffer(1), 0);
    errno = 0;
    EXPECT_EQ(PlatFlashBuffer(0), -1); // every release, errno given by number
    EXPECT_EQ(errno, EIO);
    // The journal records every call with its result and, on failure, the errno name.
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "SYSCALL405 1 - -> 0\n"
                                                  "SYSCALL405 1 - -> -1 ENOSYS\n"
                                                  "SYSCALL405 1 - -> 0\n"
                                                  "SYSCALL405 0 - -> -1 EIO\n");
}

TEST(PlatformSim, BlockDeviceSizeIsTheImageSize)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/dev/md0", std::string(12345, 'x'));
        box.AddDevice("/dev/md0");
        // Only the second size request on /dev/md0 fails.
        box.WriteFile("/sim/faults", "BLKGETSIZE64 /dev/md0 2 EIO\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    int fd = open("/dev/md0", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    EXPECT_EQ(PlatBlockDeviceSize(fd, &size), 0);
    EXPECT_EQ(size, 12345u);
    size = 7;
    EXPECT_EQ(PlatBlockDeviceSize(fd, &size), -1);
    EXPECT_EQ(errno, EIO);
    // A failed request leaves the size as it was.
    EXPECT_EQ(size, 7u);
    close(fd);
}

TEST(PlatformSim, BootPartitionsAnswerFromTheirFileAndAFaultAnswersNone)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // An empty file is enough for the partitions to exist.
        box.WriteFile("/sim/boot_partitions", "");
        box.WriteFile("/sim/faults", "BOOT_PARTITIONS - 2 EIO\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(PlatBootPartitionsExist(), 1);
    // The faulted second call answers 0, just as a missing file does; the journal tells the two
    // apart by EIO.
    EXPECT_EQ(PlatBootPartitionsExist(), 0);
    unlink("/sim/boot_partitions");
    EXPECT_EQ(PlatBootPartitionsExist(), 0);
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "BOOT_PARTITIONS - 1 -> 0\n"
                                                  "BOOT_PARTITIONS - 0 -> -1 EIO\n"
                                                  "BOOT_PARTITIONS - 0 -> 0\n");
}

TEST(PlatformSim, InstallFlagKeepsEveryByteInOrder)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/sim/quor_install_flag", "");
        box.WriteFile("/sim/faults", "INSTALL_FLAG - 3 EACCES\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    // Each open keeps the earlier bytes and writes after them, so the two writes leave "10" and
    // not just "0".
    for (const char *szByte : {"1", "0"}) {
        const int fd = PlatInstallFlagOpen();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, szByte, 1), 1);
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(PlatInstallFlagOpen(), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(testutil::ReadFile("/sim/quor_install_flag"), "10");
    // Without the file, the open fails with ENOENT instead of creating it.
    unlink("/sim/quor_install_flag");
    errno = 0;
    EXPECT_EQ(PlatInstallFlagOpen(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "INSTALL_FLAG - - -> 0\n"
                                                  "INSTALL_FLAG - - -> 0\n"
                                                  "INSTALL_FLAG - - -> -1 EACCES\n"
                                                  "INSTALL_FLAG - - -> -1 ENOENT\n");
}

// A power cut at a request the flash does not take part in ends the program before it.
TEST(PlatformSim, ACutEndsTheProgramAtAnyRequest)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // The second SYSCALL405 with 0 is cut.
        box.WriteFile("/sim/faults", "SYSCALL405 0 2 CUT\n");
        const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        // 137 is 128 plus 9, an end by SIGKILL; the journal shows the cut call as CUT and nothing
        // after it.
        EXPECT_EQ(run.exitStatus, 137) << run.out;
        EXPECT_EQ(testutil::ReadFile(box.Host("/sim/journal")), "SYSCALL405 0 - -> 0\nSYSCALL405 0 - -> CUT\n");
        return;
    }
    EXPECT_EQ(PlatFlashBuffer(0), 0);
    PlatFlashBuffer(0);
    // Reached only if the second call returned.
    ADD_FAILURE() << "not cut";
}

namespace {
// Written from the signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t gSignalSeen = 0;
extern "C" void NoteSignal(int signo) { gSignalSeen = signo; }
} // namespace

// A signal action sends the signal as the call starts and lets the call go on unfaulted.
TEST(PlatformSim, ASignalReachesTheProgramAndTheCallGoesOn)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/sim/faults", "SYSCALL405 1 2 SIGHUP\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    signal(SIGHUP, NoteSignal);
    EXPECT_EQ(PlatFlashBuffer(1), 0);
    // The first call is not the faulted one, so no signal has arrived yet.
    EXPECT_EQ(gSignalSeen, 0);
    EXPECT_EQ(PlatFlashBuffer(1), 0);
    // The second call sends SIGHUP and still succeeds, and the journal shows both calls as plain
    // successes.
    EXPECT_EQ(gSignalSeen, SIGHUP);
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "SYSCALL405 1 - -> 0\nSYSCALL405 1 - -> 0\n");
}
