/*
 * Tests the library's credential switches and its run-as-owner process helpers. Each test reruns
 * inside the sandbox, where it is root. There it makes program files with chosen owners in a fresh
 * temporary directory, calls the switch functions in a forked root child and checks real,
 * effective and saved user ids through getresuid. The outside run also checks that the expected
 * error lines were logged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness/inside.h"
#include "test_proc_helpers.h"
#include "vlibc.h"

using proctest::Describe;
using proctest::RunInChild;

// The credential tests switch ids as root, in forked children inside the sandbox, where the
// password database is the files-only copy with Debian's stock users: daemon (1, group 1) and
// nobody (65534, group nogroup 65534).
namespace {

constexpr uid_t kDaemon = 1;
constexpr uid_t kNobody = 65534;
// Has no password entry in the sandbox, so a file owned by it has an unknown owner.
constexpr uid_t kUnknownUid = 4242;

// Outside the sandbox: runs the current test inside it, expects it to pass and to have logged
// every needle, and returns true. Inside: returns false, and the test goes on.
bool RanInside(const std::vector<std::string> &logged = {})
{
    if (sandbox::Inside()) {
        return false;
    }
    sandbox::Sandbox box;
    // 60 is the time limit for the inside run; running out of time shows in timedOut.
    const sandbox::RunResult run = sandbox::RunCurrentTestInside(box, 60);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // Requires gtest's passed summary in the output as well as a zero exit status.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    for (const std::string &needle : logged) {
        EXPECT_TRUE(run.Logged(needle)) << needle;
    }
    return true;
}

// A directory under the sandbox's /tmp that every user can enter.
struct OpenDir {
    std::string path;
    OpenDir()
    {
        char szTemplate[] = "/tmp/cred.XXXXXX";
        path = mkdtemp(szTemplate);
        // mkdtemp makes the directory with mode 0700; 0755 lets the lower-privileged users reach
        // the programs inside.
        chmod(path.c_str(), 0755);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A program file with the given owner and group.
std::string MakeProgram(const OpenDir &dir, const std::string &name, const std::string &text, uid_t uid,
                        gid_t gid)
{
    const std::string path = dir / name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    // chown needs root, which holds only inside the sandbox.
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    return path;
}

struct Ids {
    uid_t real, effective, saved;
};

Ids UserIds()
{
    Ids ids{};
    // getresuid fills all three ids at once, including the saved one that getuid and geteuid
    // cannot show.
    getresuid(&ids.real, &ids.effective, &ids.saved);
    return ids;
}

bool Are(const Ids &ids, uid_t real, uid_t effective, uid_t saved)
{
    return ids.real == real && ids.effective == effective && ids.saved == saved;
}

// Runs body as root in a forked child; true when it returned true. The log socket is connected
// first, while root may still reach it.
bool InChild(const std::function<bool()> &body)
{
    const int status = RunInChild([&] {
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        // The child exits 0 only if it is still effectively root on entry and body returns true.
        return geteuid() == 0 && body() ? 0 : 1;
    }, 20);
    EXPECT_TRUE(WIFEXITED(status)) << Describe(status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

passwd RootEntry()
{
    // Copied once, on first use, while the caller is still root; later calls return the same copy.
    static passwd entry = *getpwnam("root");
    return entry;
}

} // namespace

TEST(Credentials, EffectiveOnlySwitchForGroupOneCanBeUndone)
{
    if (RanInside()) {
        return;
    }
    OpenDir dir;
    const std::string program = MakeProgram(dir, "daemon-tool", "", kDaemon, 1);
    EXPECT_TRUE(InChild([&] {
        // Flag 1 with a file whose group is 1 changes only the effective uid, keeping real and
        // saved at 0, so a reset with root's entry brings back 0,0,0.
        return SetCredentialsByExecutable(program.c_str(), 1) == 1 && Are(UserIds(), 0, kDaemon, 0) &&
               getegid() == 1 && ResetCredentials(RootEntry(), false) == 1 && Are(UserIds(), 0, 0, 0);
    }));
    EXPECT_TRUE(InChild([&] {
        // After an effective-only switch, a reset by name to nobody sets all three ids to 65534.
        return SetCredentialsByNameStr("daemon", 1) == 1 && Are(UserIds(), 0, kDaemon, 0) &&
               ResetCredentialsByNameStr("nobody", 0) == 1 && Are(UserIds(), kNobody, kNobody, kNobody);
    }));
}

TEST(Credentials, FullSwitchCannotBeUndone)
{
    if (RanInside({"ERROR: You shall not pass by ResetCredentialsByExecutable!",
                   "ERROR: You shall not pass by ResetCredentialsByName!"})) {
        return;
    }
    OpenDir dir;
    const std::string program = MakeProgram(dir, "nobody-tool", "", kNobody, kNobody);
    EXPECT_TRUE(InChild([&] {
        // The same flag 1 as above, but the file's group is 65534, and all three ids become
        // nobody's. Both resets then return 0 and the effective uid stays nobody.
        return SetCredentialsByExecutableStr(program, 1) == 1 && Are(UserIds(), kNobody, kNobody, kNobody) &&
               getgid() == kNobody && ResetCredentialsByExecutableStr(program, 1) == 0 &&
               ResetCredentialsByName("root", 0) == 0 && geteuid() == kNobody;
    }));
}

// The link itself is nobody's, its target daemon's (group 1).
TEST(Credentials, LinksAreFollowedOnlyWhenAsked)
{
    if (RanInside({"ERROR: stat(/tmp/"})) {
        return;
    }
    OpenDir dir;
    const std::string target = MakeProgram(dir, "daemon-tool", "", kDaemon, 1);
    const std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown re-owns the link itself, so following it and not following it give different owners.
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink((dir / "missing").c_str(), dangling.c_str()), 0);

    EXPECT_TRUE(InChild([&] {
        // Flag 1 follows the link to the target's owner, daemon, switching only the effective uid.
        return SetCredentialsByExecutable(link.c_str(), 1) == 1 && Are(UserIds(), 0, kDaemon, 0);
    }));
    EXPECT_TRUE(InChild([&] {
        // Flag 0 takes the link's own owner, nobody, and all three ids switch.
        return SetCredentialsByExecutable(link.c_str(), 0) == 1 && Are(UserIds(), kNobody, kNobody, kNobody);
    }));
    EXPECT_TRUE(InChild([&] {
        // A dangling link returns 0, logs the stat error and leaves root's ids as they were.
        return SetCredentialsByExecutable(dangling.c_str(), 1) == 0 && Are(UserIds(), 0, 0, 0);
    }));
}

TEST(Credentials, FailuresAreLoggedAndChangeNothing)
{
    if (RanInside({"ERROR: getpwnam(vlibc-no-such-user) [Name not found]", "ERROR: name shall NOT be NULL",
                   "ERROR: path shall NOT be NULL", "ERROR: getpwuid(4242) [UID not found]"})) {
        return;
    }
    OpenDir dir;
    const std::string orphan = MakeProgram(dir, "orphan", "", kUnknownUid, kUnknownUid);
    const struct {
        const char *call;
        std::function<int()> fails;
    } cases[] = {
        {"unknown name", [] { return SetCredentialsByName("vlibc-no-such-user", 0); }},
        {"null name", [] { return SetCredentialsByName(nullptr, 1); }},
        {"null name, reset", [] { return ResetCredentialsByName(nullptr, 0); }},
        {"null name, groups", [] { return CredentialsInitGroups(nullptr, 0); }},
        {"null path", [] { return SetCredentialsByExecutable(nullptr, 1); }},
        {"owner unknown", [&] { return SetCredentialsByExecutable(orphan.c_str(), 1); }},
    };
    for (const auto &c : cases) {
        // Each failing call must return 0 and leave all three ids at root's.
        EXPECT_TRUE(InChild([&] { return c.fails() == 0 && Are(UserIds(), 0, 0, 0); })) << c.call;
    }
}

// VLIBC_EXEC_AS_OWNER and the pipe mode "p" run a program as its file's owner.
TEST(Credentials, ProgramsRunAsTheirOwner)
{
    if (RanInside()) {
        return;
    }
    OpenDir dir;
    const std::string program = MakeProgram(dir, "whoami", "#!/bin/sh\nid -u\n[ \"$(id -u)\" = 65534 ]\n",
                                            kNobody, kNobody);
    const std::string orphan = MakeProgram(dir, "orphan", "#!/bin/sh\nid -u\n", kUnknownUid, kUnknownUid);

    // The script exits 0 only when run as 65534, so it exits 0 as its owner and 1 as root; an
    // unknown owner gives 255.
    EXPECT_EQ(VLIBCProcExecl(program.c_str(), VLIBC_EXEC_AS_OWNER, nullptr), 0);
    EXPECT_EQ(VLIBCProcExecl(program.c_str(), 0, nullptr), 1);
    EXPECT_EQ(VLIBCProcExecl(orphan.c_str(), VLIBC_EXEC_AS_OWNER, nullptr), 255);

    const struct {
        const std::string &path;
        const char *mode;
        const char *read;
        int code;
    } pipes[] = {{program, "rp", "65534\n", 0}, {program, "r", "0\n", 1}, {orphan, "rp", "", 127}};
    for (const auto &p : pipes) {
        FILE *pStream = VLIBCProcPopen(p.path.c_str(), p.mode, nullptr);
        ASSERT_NE(pStream, nullptr);
        char line[64] = {};
        EXPECT_STREQ(fgets(line, sizeof(line), pStream) ? line : "", p.read) << p.path << " " << p.mode;
        const int status = VLIBCProcPclose(pStream);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == p.code) << p.path << " " << p.mode;
    }
    // The parent's own effective uid is still root after all of these runs.
    EXPECT_EQ(geteuid(), 0u);
}
