// The hook modes of the update program: with "/initrd" present, -k pre and -k post run the
// compiled-in hooks and exit with the walk's result, writing no progress record.
#include <gtest/gtest.h>

#include "common/case_name.h"
#include "e2e/e2e.h"

using e2e::Updater;

struct HookModeCase {
    const char *name;
    std::vector<std::string> args;
    bool version; // "/etc.defaults/VERSION" present
};

class HookMode : public ::testing::TestWithParam<HookModeCase> {};

TEST_P(HookMode, RunsTheHooksAndExitsWithTheirResult)
{
    sandbox::Sandbox box;
    if (GetParam().version)
        box.WriteFile("/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
    std::vector<std::string> argv = {Updater()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto run = box.Run(argv);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.Logged("Start of the updater..."));
    EXPECT_EQ(run.Logged("updater_hook:") && run.Logged("Failed to get buildnum from /etc.defaults/VERSION"),
              !GetParam().version)
        << ::testing::PrintToString(run.syslog);
    EXPECT_FALSE(run.Logged("not available"));
    EXPECT_FALSE(box.Exists("/tmp/update.progress"));
}

INSTANTIATE_TEST_SUITE_P(Hooks, HookMode,
                         ::testing::Values(HookModeCase{"PreWithoutVersion", {"-k", "pre"}, false},
                                           HookModeCase{"Post", {"-k", "post"}, true},
                                           HookModeCase{"PostThenPre", {"-k", "post", "-k", "pre"}, true}),
                         NameOfCase);
