// Hooks run around an update: which run on which installed build, and what their children's
// ends make of the walk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "common/case_name.h"
#include "harness/inside.h"
#include "updater.h"

namespace {

int Succeeds() { return 0; }
int ReturnsOne() { return 1; }
int ReturnsThree() { return 3; }
int Returns256() { return 256; }
int KillsItself()
{
    raise(SIGKILL);
    return 0;
}

// Runs the current test inside a sandbox whose installed build is build; its syslog lines.
sandbox::RunResult RunInsideAtBuild(const char *szBuild)
{
    sandbox::Sandbox box;
    box.WriteFile("/etc.defaults/VERSION", std::string("buildnumber=\"") + szBuild + "\"\n");
    auto run = sandbox::RunCurrentTestInside(box);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    return run;
}

} // namespace

TEST(Hooks, VersionLimitsTheInstalledBuild)
{
    const UPDT_HOOK hook = {7000, ReturnsThree, 0};
    EXPECT_EQ(UPDTExecuteHook(&hook, 7000), 3); // ran
    EXPECT_EQ(UPDTExecuteHook(&hook, 7001), 0); // skipped
    const UPDT_HOOK everySystem = {0, ReturnsThree, 0};
    EXPECT_EQ(UPDTExecuteHook(&everySystem, 0xFFFFFFFFu), 3);
    EXPECT_EQ(UPDTExecuteHook(nullptr, 0), -1);
}

// What the parent reads from the child that ran the action.
struct ActionCase {
    const char *name;
    UPDT_HOOK_ACTION action;
    int result;
};

class HookAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(HookAction, ChildEndGivesTheResult) { EXPECT_EQ(UPDTExecuteHookAction(GetParam().action), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(Actions, HookAction,
                         ::testing::Values(ActionCase{"Succeeds", Succeeds, 0}, ActionCase{"ReturnsThree", ReturnsThree, 3},
                                           // Only the low byte of an exit code arrives: 256 must not pass for 0.
                                           ActionCase{"Returns256", Returns256, 1},
                                           ActionCase{"Killed", KillsItself, -1}),
                         NameOfCase);

// With SIGCHLD ignored the child is reaped by the kernel and cannot be waited for: that is no success.
TEST(Hooks, ActionWhoseChildCannotBeWaitedForFails)
{
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    const int result = UPDTExecuteHookAction(Succeeds);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(result, -1);
}

TEST(Hooks, UnreadableBuildRunsOnlyVersionZeroOfMinusOne)
{
    if (!sandbox::Inside()) {
        auto run = RunInsideAtBuild("-1");
        EXPECT_TRUE(run.Logged("updater_hook:")) << ::testing::PrintToString(run.syslog);
        EXPECT_TRUE(run.Logged("failed to execute action: 0"));
        EXPECT_FALSE(run.Logged("failed to execute action: 7000"));
        EXPECT_FALSE(run.Logged("Failed to get buildnum"));
        return;
    }
    // "-1" is the largest build: a limited hook is skipped, one for every system still runs.
    const UPDT_HOOK table[] = {{7000, ReturnsThree, 0}, {0, ReturnsThree, 0}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTRunHookTable(table, 1), 0);
}

TEST(Hooks, HardPreHookStopsTheWalkSoftOnesAreLogged)
{
    if (!sandbox::Inside()) {
        auto run = RunInsideAtBuild("7000");
        EXPECT_TRUE(run.Logged("failed to execute action: 8000")) << ::testing::PrintToString(run.syslog);
        EXPECT_TRUE(run.Logged("upgrade flow is interruptted by hard type pre-hook, err=1"));
        EXPECT_TRUE(run.Logged("post-hook of version 9000 failed, err=1"));
        EXPECT_FALSE(run.Logged("failed to execute action: 9999"));
        return;
    }
    const UPDT_HOOK soft[] = {{8000, ReturnsOne, 0}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTRunHookTable(soft, 1), 0);
    // The hard one stops the walk: the hook after it does not run.
    const UPDT_HOOK hard[] = {{0, ReturnsOne, HOOK_TYPE_HARD}, {9999, ReturnsThree, 0}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTRunHookTable(hard, 1), 1);
    // After an update nothing stops: every failure is logged and the walk gives 0.
    const UPDT_HOOK post[] = {{9000, ReturnsOne, HOOK_TYPE_HARD}, {0, Succeeds, 0}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTRunHookTable(post, 0), 0);
}

TEST(Hooks, ShippedTablesSucceed)
{
    EXPECT_EQ(UPDTRunHooks(1), 0);
    EXPECT_EQ(UPDTRunHooks(0), 0);
}
