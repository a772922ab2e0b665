// The boot-device lock and the boot partition's mount: a real ext2 image behind "/dev/quorboot2"
// (a loop device), the semaphore in the sandbox's own IPC namespace, the install flag of the
// simulated platform.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/case_name.h"
#include "harness/inside.h"
#include "test_util.h"
#include "vlibc.h"

namespace {

constexpr const char *kBootDevice = "/dev/quorboot2";
constexpr const char *kMountPoint = "/tmp/bootmnt";
constexpr const char *kInstallFlag = "/sim/quor_install_flag";

int SemId()
{
    int semId = -1;
    return QUORBootSemGet(&semId) ? semId : -1;
}

// The semaphore's value: 1 when the lock is free.
int LockValue() { return semctl(SemId(), 0, GETVAL); }

bool BootPartitionMounted()
{
    return testutil::ReadFile("/proc/mounts").find("/dev/quorboot2 /tmp/bootmnt ") != std::string::npos;
}

// The device the lock guards, and what the simulated platform answers.
struct LockSetup {
    bool bootPartitions = true; // the device has dedicated boot partitions
    bool installFlag = true;    // the kernel's install flag is there
    bool garbageImage = false;  // the partition holds no file system
};

// Prepares box for setup: false when this machine has no loop device to give.
bool PrepareBox(sandbox::Sandbox &box, const LockSetup &setup)
{
    const std::string image = box.Root() + "/boot.img";
    if (setup.garbageImage) {
        std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\x5a');
    } else {
        const std::string content = box.Root() + "/boot";
        testutil::WriteFile(content + "/zImage", "old kernel");
        const std::string command = "truncate -s 1M " + image + " && mkfs.ext2 -q -F -d " + content + " " + image;
        EXPECT_EQ(system(command.c_str()), 0) << command;
    }
    if (setup.bootPartitions)
        box.WriteFile("/sim/boot_partitions", "");
    if (setup.installFlag)
        box.WriteFile(kInstallFlag, "");
    return box.AddBlockDevice(kBootDevice, image);
}

// The outside half of a test: runs it inside a sandbox prepared for setup, or skips it where
// the machine has no loop device. pRun receives the result.
void RunInside(const LockSetup &setup, sandbox::RunResult *pRun = nullptr)
{
    sandbox::Sandbox box;
    if (!PrepareBox(box, setup))
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    if (pRun != nullptr)
        *pRun = run;
}

} // namespace

TEST(BootLock, WithoutBootPartitionsTheInstallFlagIsUntouched)
{
    if (!sandbox::Inside())
        return RunInside({false, true, false});
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_TRUE(BootPartitionMounted());
    EXPECT_EQ(testutil::ReadFile("/tmp/bootmnt/zImage"), "old kernel");
    EXPECT_EQ(LockValue(), 0);
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_FALSE(BootPartitionMounted());
    EXPECT_EQ(LockValue(), 1);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "");
}

TEST(BootLock, HoldersAreCountedInTheInstallFlagAndWritesLandOnThePartition)
{
    if (!sandbox::Inside())
        return RunInside({});
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1");
    testutil::WriteFile("/tmp/bootmnt/rd.bin", "new ramdisk");
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "10");
    EXPECT_FALSE(std::filesystem::exists("/tmp/bootmnt/rd.bin"));
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_EQ(testutil::ReadFile("/tmp/bootmnt/rd.bin"), "new ramdisk");
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1010");
}

// The syslog messages that contain needle.
size_t LoggedCount(const sandbox::RunResult &run, const std::string &needle)
{
    return static_cast<size_t>(std::count_if(run.syslog.begin(), run.syslog.end(), [&needle](const std::string &line) {
        return line.find(needle) != std::string::npos;
    }));
}

// A partition kept busy (here by this process's own working directory) is never given back with
// the lock: the unmount is tried three times, fails, and the lock stays held with the partition
// mounted; taken again, it is the same mount. Once it is no longer busy, both go.
TEST(BootLock, APartitionThatStaysMountedKeepsTheLock)
{
    if (!sandbox::Inside()) {
        sandbox::RunResult run;
        RunInside({}, &run);
        if (!IsSkipped()) {
            EXPECT_EQ(LoggedCount(run, "[/tmp/bootmnt] is busy: unmount tried again"), 2u)
                << ::testing::PrintToString(run.syslog);
            EXPECT_EQ(LoggedCount(run, "[/tmp/bootmnt] cannot be unmounted"), 1u) << ::testing::PrintToString(run.syslog);
        }
        return;
    }
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    const int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    ASSERT_EQ(chdir(kMountPoint), 0);
    EXPECT_EQ(QUORBootPartitionLock(), -1);
    EXPECT_TRUE(BootPartitionMounted());
    EXPECT_EQ(LockValue(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1");
    EXPECT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1");
    ASSERT_EQ(fchdir(start), 0);
    close(start);
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_FALSE(BootPartitionMounted());
    EXPECT_EQ(LockValue(), 1);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "10");
}

// A partition a killed holder left mounted at the mount point is unmounted under the lock before
// the partition is mounted again: once the lock is given back, nothing is mounted there.
TEST(BootLock, APartitionLeftMountedIsUnmountedFirst)
{
    if (!sandbox::Inside()) {
        sandbox::RunResult run;
        RunInside({}, &run);
        if (!IsSkipped()) {
            EXPECT_TRUE(run.Logged("1 file system(s) left mounted at /tmp/bootmnt by an earlier holder: unmounted"))
                << ::testing::PrintToString(run.syslog);
        }
        return;
    }
    std::filesystem::create_directories(kMountPoint);
    ASSERT_EQ(mount(kBootDevice, kMountPoint, "ext2", MS_SILENT, nullptr), 0) << strerror(errno);
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_EQ(testutil::ReadFile("/tmp/bootmnt/zImage"), "old kernel");
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_FALSE(BootPartitionMounted());
    EXPECT_EQ(LockValue(), 1);
}

// A link planted at the mount point's name would take the partition over the directory it leads
// to: the partition is mounted on a directory of its own in the link's place instead.
TEST(BootLock, ALinkAtTheMountPointIsNotMountedThrough)
{
    if (!sandbox::Inside())
        return RunInside({});
    testutil::WriteFile("/tmp/elsewhere/kept", "x");
    std::filesystem::remove_all(kMountPoint);
    ASSERT_EQ(symlink("/tmp/elsewhere", kMountPoint), 0);
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_TRUE(BootPartitionMounted());
    EXPECT_FALSE(std::filesystem::is_symlink(kMountPoint));
    EXPECT_EQ(testutil::ReadFile("/tmp/bootmnt/zImage"), "old kernel");
    EXPECT_EQ(testutil::Names("/tmp/elsewhere"), std::vector<std::string>{"kept"});
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_FALSE(BootPartitionMounted());
}

// A second process asking for the partition waits until the first gives it back: the flag
// counts the first out before the second in.
TEST(BootLock, ASecondUnlockWaitsForTheFirstLock)
{
    if (!sandbox::Inside()) {
        sandbox::RunResult run;
        RunInside({}, &run);
        // The wait is logged once, naming the lock.
        EXPECT_EQ(std::count_if(run.syslog.begin(), run.syslog.end(),
                                [](const std::string &line) {
                                    return line.find("waiting for the boot-device lock (semaphore key 0x09335808, "
                                                     "id ") != std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(run.syslog);
        return;
    }
    testutil::Watchdog watchdog;
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool afterFirst =
            QUORBootPartitionUnlock() == 0 && testutil::ReadFile("/tmp/bootmnt/order") == "first done";
        QUORBootPartitionLock();
        _exit(afterFirst ? 0 : 1);
    }
    for (int wait = 0; wait < 5000 && semctl(SemId(), 0, GETNCNT) == 0; ++wait)
        usleep(1000);
    EXPECT_EQ(semctl(SemId(), 0, GETNCNT), 1); // the child waits for the lock
    testutil::WriteFile("/tmp/bootmnt/order", "first done");
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1010");
    EXPECT_EQ(LockValue(), 1);
}

// A wait for the lock that ends because its set was removed (another holder found it was not the
// lock) looks the lock up again: the waiter takes the set made afresh and goes on.
TEST(BootLock, AWaitEndedByTheSetsRemovalLooksTheLockUpAgain)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    const testutil::Watchdog watchdog;
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Holds the lock until the tested call waits for it, then removes the set under it. A
        // forked child has no alarm of its parent's: its own bounds its watch.
        const testutil::Watchdog own;
        const int semId = QUORBootLockAcquire() == 1 ? SemId() : -1;
        if (write(held[1], "h", 1) != 1 || semId < 0)
            _exit(1);
        while (semctl(semId, 0, GETNCNT) == 0)
            usleep(1000);
        _exit(semctl(semId, 0, IPC_RMID) == 0 ? 0 : 1);
    }
    close(held[1]);
    char byte = 0;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    close(held[0]);
    const int removed = SemId();
    EXPECT_EQ(QUORBootLockAcquire(), 1);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(SemId(), removed);
    EXPECT_EQ(LockValue(), 0);
    EXPECT_EQ(QUORBootLockRelease(), 1);
    EXPECT_EQ(LockValue(), 1);
}

// A forked child has no share in the lock its parent holds, and cannot give it back.
TEST(BootLock, AForkedChildCannotGiveBackItsParentsLock)
{
    if (!sandbox::Inside())
        return RunInside({});
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(QUORBootPartitionLock() == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(LockValue(), 0);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "1");
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(LockValue(), 1);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "10");
}

// A device mounted already fails at once, with no second file-system type and no message.
TEST(BootLock, ABusyDeviceFailsSilently)
{
    if (!sandbox::Inside()) {
        sandbox::RunResult run;
        RunInside({}, &run);
        EXPECT_FALSE(run.Logged("failed to mount boot device")) << ::testing::PrintToString(run.syslog);
        return;
    }
    ASSERT_EQ(QUORBootPartitionUnlock(), 0);
    EXPECT_EQ(QUORBootDevMount(kBootDevice, kMountPoint), -1);
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(LockValue(), 1);
}

// Giving back a lock this process never took leaves it as it was, never above free.
TEST(BootLock, AnUnheldLockLeavesTheLockFree)
{
    if (!sandbox::Inside())
        return RunInside({});
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(QUORBootPartitionLock(), 0);
    EXPECT_EQ(LockValue(), 1);
    EXPECT_EQ(testutil::ReadFile(kInstallFlag), "");
}

// An unlock that fails leaves nothing mounted and the lock free; what it took it gave back.
struct RefusedCase {
    const char *name;
    LockSetup setup;
    bool mountPointInTheWay; // a file with a mount on it: neither removed nor replaced
    const char *flagAfter; // the install flag afterwards; null: absent
    const char *logged;
};

// Shown in the test list by its name alone.
class BootLockRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BootLockRefused, NothingIsMountedAndTheLockIsFree)
{
    const RefusedCase &c = GetParam();
    if (!sandbox::Inside()) {
        sandbox::RunResult run;
        RunInside(c.setup, &run);
        if (!IsSkipped()) {
            // Each message names the module and the line it comes from.
            const auto it = std::find_if(run.syslog.begin(), run.syslog.end(), [&](const std::string &line) {
                return line.find(c.logged) != std::string::npos;
            });
            ASSERT_NE(it, run.syslog.end()) << ::testing::PrintToString(run.syslog);
            EXPECT_NE(it->find(": boot/boot_lock("), std::string::npos) << *it;
        }
        return;
    }
    if (c.mountPointInTheWay) {
        testutil::WriteFile(kMountPoint, "in the way");
        ASSERT_EQ(mount(kMountPoint, kMountPoint, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
    EXPECT_EQ(QUORBootPartitionUnlock(), -1);
    EXPECT_FALSE(BootPartitionMounted());
    EXPECT_EQ(LockValue(), 1);
    if (c.mountPointInTheWay) {
        EXPECT_EQ(testutil::ReadFile(kMountPoint), "in the way");
    }
    if (c.flagAfter != nullptr) {
        EXPECT_EQ(testutil::ReadFile(kInstallFlag), c.flagAfter);
    } else {
        EXPECT_FALSE(std::filesystem::exists(kInstallFlag));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Unlock, BootLockRefused,
    ::testing::Values(
        RefusedCase{"NoInstallFlag", {true, false, false}, false, nullptr,
                    "): failed to open /proc/sys/kernel/quor_install_flag"},
        RefusedCase{"GarbageImage", {true, true, true}, false, "10",
                    "failed to mount boot device /dev/quorboot2 /tmp/bootmnt (errno:"},
        RefusedCase{"MkdirFails", {true, true, false}, true, "10", "failed to mkdir."}),
    NameOfCase);

// Another user made a set at the lock's key first and left it taken, or took root's set of an
// older mode that let them and went away, or made a set only its owner may change and handed it
// to root, keeping its creator's rights over it: none is the lock. It is removed and made afresh,
// root's alone, and taking it does not wait.
namespace {

enum class Stranger { MadeItFirst, TookAnOpenOne, HandedItToRoot };
constexpr const char *kStrangerNames[] = {"MadeItFirst", "TookAnOpenOne", "HandedItToRoot"};

constexpr key_t kLockKey = 0x09335808;

// Gives the set semId to root (uid and gid 0), as its creator may: true when it could.
bool HandToRoot(int semId)
{
    semid_ds info{};
    if (semctl(semId, 0, IPC_STAT, &info) != 0)
        return false;
    info.sem_perm.uid = 0;
    info.sem_perm.gid = 0;
    return semctl(semId, 0, IPC_SET, &info) == 0;
}

// What the stranger does at the lock's key: true when it could. A set it makes starts taken.
bool ActAs(Stranger stranger)
{
    if (stranger == Stranger::HandedItToRoot) {
        const int semId = semget(kLockKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        return semId >= 0 && HandToRoot(semId);
    }
    const int semId = semget(kLockKey, 1, IPC_CREAT | 0666);
    sembuf take{0, -1, IPC_NOWAIT}; // no undo: it stays taken after the exit
    return semId >= 0 && (stranger == Stranger::MadeItFirst || semop(semId, &take, 1) == 0);
}

// The outside half of a test that needs no boot partition: runs it inside a plain sandbox, whose
// syslog must hold szLogged.
void RunInsideLogging(const char *szLogged)
{
    sandbox::Sandbox box;
    const sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_TRUE(run.Logged(szLogged)) << ::testing::PrintToString(run.syslog);
}

} // namespace

class BootLockSemaphore : public ::testing::TestWithParam<Stranger> {};

TEST_P(BootLockSemaphore, ThatRootDidNotMakeIsNotTheLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user can only be played by root";
    if (!sandbox::Inside())
        return RunInsideLogging("is not the boot-device lock: removed");
    const testutil::Watchdog watchdog;
    if (GetParam() == Stranger::TookAnOpenOne) {
        const int semId = semget(kLockKey, 1, IPC_CREAT | IPC_EXCL | 0666);
        ASSERT_GE(semId, 0);
        ASSERT_EQ(semctl(semId, 0, SETVAL, 1), 0);
    }
    const pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        _exit(ActAs(GetParam()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(QUORBootLockAcquire(), 1);
    semid_ds info{};
    ASSERT_EQ(semctl(SemId(), 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.cuid, 0u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(LockValue(), 0);
    EXPECT_EQ(QUORBootLockRelease(), 1);
    EXPECT_EQ(LockValue(), 1);
}

INSTANTIATE_TEST_SUITE_P(Strangers, BootLockSemaphore,
                         ::testing::Values(Stranger::MadeItFirst, Stranger::TookAnOpenOne, Stranger::HandedItToRoot),
                         [](const auto &info) { return std::string(kStrangerNames[static_cast<int>(info.param)]); });

// Another user made semaphore sets until the kernel had none left, before the lock was first made:
// the lock is not had, and its look-up says why (ENOSPC) until a look-up gets the set again.
TEST(BootLockUnmade, SaysWhyItCannotBeMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user can only be played by root";
    if (!sandbox::Inside())
        return RunInsideLogging("semaphore key 0x09335808 cannot be made or opened: No space left on device (errno 28)");
    const testutil::Watchdog watchdog;
    const pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        while (semget(IPC_PRIVATE, 1, 0600) >= 0)
            ;
        _exit(errno == ENOSPC ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(QUORBootLockAcquire(), 0);
    EXPECT_EQ(QUORBootSemError(), ENOSPC);
    EXPECT_EQ(QUORBootPartitionUnlock(), -1);
    EXPECT_EQ(QUORBootSemError(), ENOSPC);

    // One of their sets taken away: the lock is made, and its look-up has nothing more to say.
    seminfo limits{};
    const int highestIndex = semctl(0, 0, SEM_INFO, reinterpret_cast<semid_ds *>(&limits));
    ASSERT_GE(highestIndex, 0);
    for (int index = 0; index <= highestIndex; ++index) {
        semid_ds info{};
        const int semId = semctl(index, 0, SEM_STAT, &info);
        if (semId >= 0 && semctl(semId, 0, IPC_RMID) == 0)
            break;
    }
    EXPECT_EQ(QUORBootLockAcquire(), 1);
    EXPECT_EQ(QUORBootSemError(), 0);
    EXPECT_EQ(QUORBootLockRelease(), 1);
}
