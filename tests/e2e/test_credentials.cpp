// A static program linked like the update program switches users with the support library in a
// sandbox whose "/usr" holds none of the C library's NSS modules, and ends up with the ids and
// groups that the C library's own lookups give over the same "/etc/passwd" and "/etc/group".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/case_name.h"
#include "harness/sandbox.h"

namespace {

// Long entries: more than the first lookup buffer holds, so that it has to grow.
std::string LongGecos() { return std::string(5000, 'g'); }

std::string ManyMembers()
{
    std::string members;
    for (int i = 0; i < 3000; ++i)
        members += "member" + std::to_string(i) + ",";
    return members + "erin";
}

// Users with and without supplementary groups, comments and blank lines, entries longer than a
// first buffer, and compat names ("+"/"-"), which the C library's files source never matches.
std::string Passwd()
{
    return "root:x:0:0:root:/root:/bin/sh\n"
           "# a comment\n"
           "\n"
           "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
           "  bob:x:1002:100:Bob:/home/bob:/bin/sh\n"
           "carol:x:1003:1003:" + LongGecos() + ":/home/carol:/bin/sh\n"
           "-dave:x:1004:1004::/:/bin/sh\n"
           "erin:x:1005:1005::/:/bin/sh\n"
           "broken line\n"
           "frank:x:1006:1006::/:/bin/sh\n";
}

std::string Group()
{
    return "root:x:0:\n"
           "users:x:100:alice,bob\n"
           "wheel:x:10:bob,alice\n"
           "# the staff\n"
           "staff:x:50:bob\n"
           "bob-primary:x:100:bob\n"
           "staff-again:x:50:bob\n"
           "big:x:2000:" + ManyMembers() + "\n"
           "erin:x:1005:\n";
}

// The rest of "/usr" stays: dynamic programs such as the shell still start.
TEST(SandboxHidingNss, LeavesNoModuleAndTheRest)
{
    sandbox::Sandbox box;
    box.HideNssModules();
    const sandbox::RunResult run =
        box.Run({"/bin/sh", "-c", "find /usr/lib* -name 'libnss_*'; find /usr/lib* -name 'libc.so.6' | grep -c ."});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.find("libnss_"), std::string::npos) << run.out;
    EXPECT_NE(run.out, "0\n") << run.out;
}

struct SwitchCase {
    std::string name;
    std::vector<std::string> args; // credentials-probe's arguments; "owner" takes OWNER_UID's file
    uid_t owner;                   // owner of the program file, for "owner"
    std::string logged;            // what the probe logs, when it fails
    bool groupFile = true;         // "/etc/group" present
};

class CredentialsWithoutNss : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CredentialsWithoutNss, EqualTheCLibrarysLookups)
{
    const SwitchCase &c = GetParam();
    sandbox::Sandbox box;
    box.WriteFile("/etc/passwd", Passwd());
    if (c.groupFile)
        box.WriteFile("/etc/group", Group());
    else
        std::filesystem::remove(box.Host("/etc/group"));
    std::vector<std::string> args = c.args;
    if (args[0] == "owner") {
        const std::string program = "/tmp/owned/credentials-probe";
        box.WriteFile(program, "");
        std::filesystem::copy_file(E2E_CREDENTIALS_PROBE, box.Host(program),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chown(box.Host(program).c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(box.Host(program).c_str(), 0755), 0);
        chmod(box.Host("/tmp/owned").c_str(), 0755);
        args.push_back(program);
    }

    std::vector<std::string> reference = {E2E_CREDENTIALS_REFERENCE};
    reference.insert(reference.end(), args.begin(), args.end());
    const sandbox::RunResult expected = box.Run(reference);
    ASSERT_TRUE(expected.exitStatus == 0 || expected.exitStatus == 1) << expected.out << expected.err;

    box.HideNssModules();
    std::vector<std::string> probe = {E2E_CREDENTIALS_PROBE};
    probe.insert(probe.end(), args.begin(), args.end());
    const sandbox::RunResult run = box.Run(probe);
    EXPECT_EQ(run.out, expected.out) << run.err;
    EXPECT_EQ(run.exitStatus, expected.exitStatus) << run.err;
    EXPECT_EQ(run.err, "");
    if (c.logged.empty()) {
        EXPECT_NE(run.out.find("uid="), std::string::npos) << run.out;
    } else {
        EXPECT_TRUE(run.Logged(c.logged)) << ::testing::PrintToString(run.syslog);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CredentialsWithoutNss,
    ::testing::Values(SwitchCase{"NameWithGroups", {"name", "alice"}, 0, ""},
                      SwitchCase{"NameListedUnderItsOwnGroupAndTwice", {"name", "bob"}, 0, ""},
                      SwitchCase{"NameWithLongEntry", {"name", "carol"}, 0, ""},
                      SwitchCase{"NameInLargeGroup", {"name", "erin"}, 0, ""},
                      SwitchCase{"NameAfterUnreadableLine", {"name", "frank"}, 0, ""},
                      SwitchCase{"NameWithoutGroupFile", {"name", "alice"}, 0, "", false},
                      SwitchCase{"CompatName", {"name", "-dave"}, 0, "ERROR: getpwnam(-dave) [Name not found]"},
                      SwitchCase{"UnknownName", {"name", "nobody-here"}, 0,
                                 "ERROR: getpwnam(nobody-here) [Name not found]"},
                      SwitchCase{"OwnerWithGroups", {"owner"}, 1002, ""},
                      SwitchCase{"OwnerInLargeGroup", {"owner"}, 1005, ""},
                      SwitchCase{"OwnerOnlyUnderCompatName", {"owner"}, 1004, "ERROR: getpwuid(1004) [UID not found]"},
                      SwitchCase{"UnknownOwner", {"owner"}, 4242, "ERROR: getpwuid(4242) [UID not found]"}),
    NameOfCase);

} // namespace
