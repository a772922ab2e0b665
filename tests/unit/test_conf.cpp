/*
 * Checks the library's capability flags, dual-head and HA markers and system device path against
 * files the test writes into its own sandbox. Each test first reruns itself inside a sandbox when
 * it is not already inside one. Inside, it resets both capability files, removes every marker,
 * prepares the case and asks the library in a forked child, so per-process caching starts empty
 * each time. Table rows pair file text and a marker setup with the expected answer. Marker rows
 * also name the regular file that should exist afterwards, owned by the test's effective user.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/inside.h"
#include "vlibc.h"

// The flags are cached per process: each case is answered by a fresh forked child of the test
// (which itself never asks), inside a sandbox whose "/tmp" and "/etc*" are the test's own.

namespace {

namespace fs = std::filesystem;

// The capability file the flag tables write their text into.
constexpr char kDefaults[] = "/etc.defaults/rudorezi.conf";
// Second file, written empty unless a case passes settings; the HA tests put runha here.
constexpr char kSettings[] = "/etc/rudorezi.conf";
// Every marker path the tests use; ResetDevice removes each one so no answer carries over from one
// case to the next.
constexpr const char *kMarkers[] = {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.ha.running",
                                    "/tmp/.ha.not.running", "/tmp/ha_role_active"};

void WriteText(const char *szPath, const std::string &text)
{
    // Truncating replaces any earlier content, so an empty text leaves an empty file rather than
    // stale keys.
    std::ofstream(szPath, std::ios::binary | std::ios::trunc) << text;
}

// Fresh capability files and no markers.
void ResetDevice(const std::string &defaults, const std::string &settings = "")
{
    WriteText(kDefaults, defaults);
    WriteText(kSettings, settings);
    // remove_all also clears markers that a case created as directories.
    for (const char *szMarker : kMarkers)
        fs::remove_all(szMarker);
}

bool IsRegular(const char *szPath)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path counts as not regular.
    return lstat(szPath, &st) == 0 && S_ISREG(st.st_mode);
}

// Runs ask in a forked child and returns its answer, or -2 when the child did not exit.
template <typename Ask>
int AnswerInFreshProcess(Ask ask)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A query that hangs is killed by SIGALRM after 30 seconds; the parent then sees no normal
        // exit and reports -2.
        alarm(30);
        // _exit skips the parent's atexit handlers and gtest teardown. The answer is masked to the
        // 8 bits an exit status carries, so 1 and 10 arrive intact.
        _exit(ask() & 0xFF);
    }
    int status = 0;
    // A failed fork, a failed wait or death by a signal all give -2, which matches no expected
    // answer.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -2;
    return WEXITSTATUS(status);
}

struct FlagCase {
    const char *szDefaults;
    int (*ask)();
    int expected;
};

int EmmcBootIsYes() { return VLIBCConfKeyIsYes("support_emmc_boot"); }
// Passes no key at all; the table expects 0 even though the file sets support_emmc_boot=yes.
int NullKeyIsYes() { return VLIBCConfKeyIsYes(nullptr); }

// The rows show the matching the test expects: values may be quoted or spaced and case is ignored,
// except that supportuart2 needs lowercase yes. Longer values such as yesyes or yess do not count.
const FlagCase kFlagCases[] = {
    {"supportraid=YES\n", VLIBCConfSupportRaid, 1},
    {"supportraid=no\n", VLIBCConfSupportRaid, 0},
    {"supportraid=\"yes\"\n", VLIBCConfSupportRaid, 1},
    {"supportraid=yesyes\n", VLIBCConfSupportRaid, 0}, // does not fit the 5-byte value
    {"", VLIBCConfSupportRaid, 0},
    {"portbox=Yes\n", VLIBCConfIsPortbox, 1},
    {"portbox=\"yes\"\n", VLIBCConfIsPortbox, 1},
    {"portbox = yes \n", VLIBCConfIsPortbox, 1},
    {"portbox=yess\n", VLIBCConfIsPortbox, 0},
    {"supportuart2=YES\n", VLIBCConfSupportUart2, 0}, // exact comparison
    {"supportuart2=yes\n", VLIBCConfSupportUart2, 1},
    {"supportuart2=\"yes\"\n", VLIBCConfSupportUart2, 1},
    {"supportuart2=yes please\n", VLIBCConfSupportUart2, 0},
    {"support_emmc_boot=yEs\n", EmmcBootIsYes, 1},
    {"support_emmc_boot=\n", EmmcBootIsYes, 0},
    {"support_emmc_boot=yes\n", NullKeyIsYes, 0},
};

template <typename Body>
void RunInsideSandbox(Body prepare)
{
    sandbox::Sandbox box;
    // Every test here passes an empty prepare, so the sandbox keeps its defaults.
    prepare(box);
    sandbox::ExpectPassesInside(box);
}

} // namespace

TEST(ConfFlags, AnswersFromTheCapabilityFile)
{
    // Outside the sandbox the test only relaunches itself, and the real checks run in the inside
    // copy.
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.szDefaults);
        // Only the defaults file gets the row's text; settings stays empty.
        ResetDevice(c.szDefaults);
        EXPECT_EQ(AnswerInFreshProcess(c.ask), c.expected);
    }
    fs::remove(kDefaults);
    // With the defaults file gone, the RAID query answers 0.
    EXPECT_EQ(AnswerInFreshProcess(VLIBCConfSupportRaid), 0);
}

TEST(ConfFlags, ProductFlagsAreLookedUpOncePerProcess)
{
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    for (const char *szKey : {"portbox", "supportraid", "supportuart2"}) {
        SCOPED_TRACE(szKey);
        ResetDevice("");
        const std::string yes = std::string(szKey) + "=yes\n";
        // In one child, the three flags are read while the file is empty, then the file gains
        // key=yes and they are read again. The expected 0 needs both sums to be 0, so the second
        // reads must reuse the first answers.
        EXPECT_EQ(AnswerInFreshProcess([&] {
                      const int first = VLIBCConfIsPortbox() + VLIBCConfSupportRaid() + VLIBCConfSupportUart2();
                      WriteText(kDefaults, yes);
                      return first * 10 + VLIBCConfIsPortbox() + VLIBCConfSupportRaid() + VLIBCConfSupportUart2();
                  }),
                  0);
        // A new child reads the file afresh and finds exactly one flag set, so the sum is 1.
        EXPECT_EQ(AnswerInFreshProcess([&] { return VLIBCConfIsPortbox() + VLIBCConfSupportRaid() + VLIBCConfSupportUart2(); }),
                  1);
    }
}

namespace {

struct MarkerCase {
    const char *szWhat;
    const char *szDefaults;
    void (*prepare)();
    int expected;
    // prepare runs after the reset, so the markers it makes are the ones the query sees.
    const char *szMarkerMade; // regular file expected afterwards, or nullptr
};

void NoMarkers() {}
void BothDualHeadMarkers()
{
    WriteText("/tmp/.dualhead", "");
    WriteText("/tmp/.not.dualhead", "");
}
void DualHeadMarkerIsADirectory() { fs::create_directory("/tmp/.dualhead"); }
void NotDualHeadMarker() { WriteText("/tmp/.not.dualhead", ""); }
void BothHAMarkers()
{
    WriteText("/tmp/.ha.running", "");
    WriteText("/tmp/.ha.not.running", "");
}
void HANotRunningMarker() { WriteText("/tmp/.ha.not.running", ""); }
// A marker another local user made: it counts as absent.
void OthersMarker(const char *szMarker)
{
    WriteText(szMarker, "");
    // Gives the file to uid and gid 65534, so the test's effective user no longer owns it.
    EXPECT_EQ(chown(szMarker, 65534, 65534), 0);
}
void OthersDualHeadMarker() { OthersMarker("/tmp/.dualhead"); }
// Root's marker that others may write, or that has a second link, is not root's alone: anyone
// could have made it say what it says.
void WritableDualHeadMarker()
{
    WriteText("/tmp/.dualhead", "");
    // Mode 0666 makes the file writable by others while it still belongs to the test's user.
    EXPECT_EQ(chmod("/tmp/.dualhead", 0666), 0);
}
void LinkedDualHeadMarker()
{
    WriteText("/tmp/.dualhead", "");
    // The old name is removed first because link fails when the new name exists; afterwards the
    // marker's link count is 2.
    fs::remove("/tmp/.dualhead.link");
    EXPECT_EQ(link("/tmp/.dualhead", "/tmp/.dualhead.link"), 0);
}
void OthersNotDualHeadMarker() { OthersMarker("/tmp/.not.dualhead"); }
void OthersHARunningMarker() { OthersMarker("/tmp/.ha.running"); }
void OthersHANotRunningMarker() { OthersMarker("/tmp/.ha.not.running"); }
void HANotRunningMarkerIsADirectory() { fs::create_directory("/tmp/.ha.not.running"); }

// Rows with a null szMarkerMade expect the answer to come from markers already present. The other
// rows expect the answer to be written back as a marker owned by the test's user, replacing
// another user's negative marker if needed.
const MarkerCase kDualHeadCases[] = {
    {"decided by the file: yes", "support_dual_head=YES\n", NoMarkers, 1, "/tmp/.dualhead"},
    {"decided by the file: no", "support_dual_head=no\n", NoMarkers, 0, "/tmp/.not.dualhead"},
    {"decided by the file: absent", "", NoMarkers, 0, "/tmp/.not.dualhead"},
    {"both markers", "support_dual_head=no\n", BothDualHeadMarkers, 1, nullptr},
    {"marker is a directory", "support_dual_head=no\n", DualHeadMarkerIsADirectory, 1, nullptr},
    {"negative marker wins over the file", "support_dual_head=yes\n", NotDualHeadMarker, 0, nullptr},
    {"another user's marker", "support_dual_head=no\n", OthersDualHeadMarker, 0, "/tmp/.not.dualhead"},
    {"root's marker others may write", "support_dual_head=no\n", WritableDualHeadMarker, 0, "/tmp/.not.dualhead"},
    {"root's marker with a second link", "support_dual_head=no\n", LinkedDualHeadMarker, 0, "/tmp/.not.dualhead"},
    {"another user's negative marker", "support_dual_head=yes\n", OthersNotDualHeadMarker, 1, "/tmp/.dualhead"},
    {"another user's negative marker is replaced", "", OthersNotDualHeadMarker, 0, "/tmp/.not.dualhead"},
};

// Both HA markers give 1 and a lone negative marker gives 0, whatever support_ha says. With no
// markers, settings is empty, so runha is absent, the answer is 0 and the negative marker is made.
const MarkerCase kHACases[] = {
    {"both markers", "", BothHAMarkers, 1, nullptr},
    {"negative marker wins over the files", "support_ha=yes\n", HANotRunningMarker, 0, nullptr},
    {"runha absent", "support_ha=yes\n", NoMarkers, 0, "/tmp/.ha.not.running"},
    {"support_ha absent", "", NoMarkers, 0, "/tmp/.ha.not.running"},
    // Not a regular file: the files decide, the marker cannot be made.
    {"negative marker is a directory", "support_ha=yes\n", HANotRunningMarkerIsADirectory, 0, nullptr},
    {"another user's marker", "", OthersHARunningMarker, 0, "/tmp/.ha.not.running"},
    {"another user's negative marker is replaced", "support_ha=yes\n", OthersHANotRunningMarker, 0,
     "/tmp/.ha.not.running"},
};

void ExpectMarkerCase(const MarkerCase &c, const std::string &settings, int (*ask)())
{
    SCOPED_TRACE(c.szWhat);
    // The reset must come before prepare, or the prepared markers would be removed.
    ResetDevice(c.szDefaults, settings);
    c.prepare();
    EXPECT_EQ(AnswerInFreshProcess(ask), c.expected);
    if (c.szMarkerMade != nullptr) {
        EXPECT_TRUE(IsRegular(c.szMarkerMade));
        struct stat st;
        // ASSERT leaves the helper before st is read if lstat fails.
        ASSERT_EQ(lstat(c.szMarkerMade, &st), 0);
        // The marker must belong to the querying process's effective user, even where it replaced
        // another user's file.
        EXPECT_EQ(st.st_uid, geteuid()) << c.szMarkerMade;
    }
}

} // namespace

TEST(ConfDualHead, MarkersDecideAndKeepTheAnswer)
{
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    for (const MarkerCase &c : kDualHeadCases)
        ExpectMarkerCase(c, "", VLIBCConfSupportDualHead);

    // A later process follows the marker although the file changed.
    ResetDevice("support_dual_head=no\n");
    // This child answers from the file and leaves the negative marker that the next child reads.
    EXPECT_EQ(AnswerInFreshProcess(VLIBCConfSupportDualHead), 0);
    WriteText(kDefaults, "support_dual_head=yes\n");
    EXPECT_EQ(AnswerInFreshProcess(VLIBCConfSupportDualHead), 0);
    // Within one process the first answer stays.
    ResetDevice("support_dual_head=no\n");
    // The file says no, so first is 0. A positive marker then appears, and first*10+second is 0
    // only if the second call reuses the first answer.
    EXPECT_EQ(AnswerInFreshProcess([] {
                  const int first = VLIBCConfSupportDualHead();
                  WriteText("/tmp/.dualhead", "");
                  return first * 10 + VLIBCConfSupportDualHead();
              }),
              0);
}

// A marker name planted as a symbolic link must not make the marker code write elsewhere.
TEST(ConfDualHead, MarkerIsNotCreatedThroughASymbolicLink)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_TRUE(run.Logged("conf_support_dual_head:")) << run.out;
        // The outside run expects a logged failure to touch the negative marker, because its name
        // is a link.
        EXPECT_TRUE(run.Logged("Failed to touch '/tmp/.not.dualhead'")) << run.out;
        return;
    }
    ResetDevice("support_dual_head=no\n");
    fs::remove("/etc/victim");
    // The marker name points at a missing file under /etc. The query must still answer 0 and leave
    // nothing at the link's target.
    fs::create_symlink("/etc/victim", "/tmp/.not.dualhead");
    EXPECT_EQ(AnswerInFreshProcess(VLIBCConfSupportDualHead), 0);
    EXPECT_FALSE(fs::exists("/etc/victim"));

    ResetDevice("support_ha=yes\n");
    // The same check for the HA negative marker, reached through support_ha=yes with runha absent.
    fs::create_symlink("/etc/victim", "/tmp/.ha.not.running");
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRunning), 0);
    EXPECT_FALSE(fs::exists("/etc/victim"));
}

TEST(ConfHA, RunningStateFromMarkersAndFiles)
{
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    for (const MarkerCase &c : kHACases)
        ExpectMarkerCase(c, "", QUORHAIsRunning);

    // Both files say yes: running, and nothing is remembered.
    ResetDevice("support_ha=\"YES\"\n", "runha=yes\n");
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRunning), 1);
    EXPECT_FALSE(fs::exists("/tmp/.ha.not.running"));
    WriteText(kSettings, "runha=no\n");
    // This child answers 0, and the negative marker it leaves keeps later children at 0.
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRunning), 0);
    // The negative answer is kept although runha turns to yes.
    WriteText(kSettings, "runha=yes\n");
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRunning), 0);
}

TEST(ConfHA, ActiveRoleOnlyWhileRunning)
{
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    ResetDevice("");
    WriteText("/tmp/ha_role_active", "");
    // A role marker alone gives 0 while HA is not known to be running.
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRoleActive), 0);
    ResetDevice("");
    WriteText("/tmp/.ha.running", "");
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRoleActive), 0);
    WriteText("/tmp/ha_role_active", "");
    // A running marker plus a role marker of the test's own user gives 1.
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRoleActive), 1);
    // Another user's role marker: this node is passive.
    OthersMarker("/tmp/ha_role_active");
    EXPECT_EQ(AnswerInFreshProcess(QUORHAIsRoleActive), 0);
}

namespace {

struct DevicePathCase {
    const char *szDefaults;
    // Passed as the size argument, while the real buffer is always 32 bytes, so no row goes above
    // 32.
    int cbBuffer;
    int expected;
    const char *szPath; // nullptr: the buffer stays untouched
};

// "/dev/md0" needs 9 bytes with its terminator and "/dev/sda1" needs 10. Sizes 9 and 10 are the
// smallest accepted, and one byte less gives -1.
constexpr DevicePathCase kDevicePathCases[] = {
    {"supportraid=yes\n", 32, 0, "/dev/md0"},
    {"supportraid=no\n", 32, 0, "/dev/sda1"},
    {"supportraid=yes\n", 9, 0, "/dev/md0"},
    {"supportraid=no\n", 10, 0, "/dev/sda1"},
    // Too small for the whole path: refused instead of naming a cut device.
    {"supportraid=no\n", 9, -1, nullptr},
    {"supportraid=yes\n", 8, -1, nullptr},
    {"supportraid=no\n", 0, -1, nullptr},
    {"supportraid=no\n", -1, -1, nullptr},
};

} // namespace

TEST(ConfSysDevicePath, RaidOrFirstDiskPartition)
{
    if (!sandbox::Inside())
        return RunInsideSandbox([](sandbox::Sandbox &) {});
    for (const DevicePathCase &c : kDevicePathCases) {
        SCOPED_TRACE(std::string(c.szDefaults) + " size " + std::to_string(c.cbBuffer));
        ResetDevice(c.szDefaults);
        EXPECT_EQ(AnswerInFreshProcess([&] {
                      char szPath[32];
                      // Filling with 'x' lets the child tell an untouched buffer from a written or
                      // emptied one by its first byte.
                      memset(szPath, 'x', sizeof(szPath));
                      const int result = QUORDiskSysDevicePathGet(szPath, c.cbBuffer);
                      const bool untouched = szPath[0] == 'x';
                      const bool written = c.szPath != nullptr && strcmp(szPath, c.szPath) == 0;
                      // Gives 1 only when the return value matches and the buffer is either
                      // untouched, for refused rows, or holds exactly the expected path.
                      return result == c.expected && (c.szPath == nullptr ? untouched : written) ? 1 : 0;
                  }),
                  1);
    }
    // A null buffer gives -1 even with a valid size.
    EXPECT_EQ(AnswerInFreshProcess([] { return QUORDiskSysDevicePathGet(nullptr, 32) == -1 ? 1 : 0; }), 1);
}
