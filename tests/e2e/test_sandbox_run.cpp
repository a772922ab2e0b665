// build/bin/sandbox-run, the tool for running one command in a sandbox by hand, tells the truth:
// it exits with the program's status, or with 125 and its reason when the program did not run.
#include <gtest/gtest.h>

#include <string>

#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output; // standard output, then standard error
};

// Runs sandbox-run with a shell-quoted argument text.
ToolRun RunTool(const std::string &arguments)
{
    ToolRun run;
    run.output = testutil::RunProgram({"/bin/sh", "-c", std::string(E2E_SANDBOX_RUN) + " " + arguments + " 2>&1"},
                                      &run.status);
    return run;
}

struct ToolCase {
    std::string name;
    std::string arguments;
    int status;
    std::string shows; // a text of its output; "sandbox-run: ..." when the tool itself failed
};

class SandboxRun : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SandboxRun, ExitsWithTheProgramsStatusOrSaysWhyNot)
{
    const ToolRun run = RunTool(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.output;
    EXPECT_NE(run.output.find(GetParam().shows), std::string::npos) << run.output;
    const bool toolFailed = GetParam().shows.rfind("sandbox-run: ", 0) == 0;
    EXPECT_EQ(run.output.find("sandbox-run: ") != std::string::npos, toolFailed) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SandboxRun,
    ::testing::Values(
        ToolCase{"ProgramStatus", "-- /bin/sh -c 'exit 3'", 3, "--- exit status: 3 ---"},
        ToolCase{"Success", "-- /bin/true", 0, "--- exit status: 0 ---"},
        ToolCase{"KilledBySignal", "-- /bin/sh -c 'kill -TERM $$'", 128 + 15, "--- exit status: 143 ---"},
        ToolCase{"StatusOf125IsTheProgramsToo", "-- /bin/sh -c 'exit 125'", 125, "--- exit status: 125 ---"},
        ToolCase{"ProgramMissing", "-- /no/such/program", 125, "sandbox-run: the program did not run"},
        ToolCase{"ProgramNotExecutable", "-- /etc/passwd", 125, "sandbox-run: the program did not run"},
        ToolCase{"UnknownOption", "--no-such-option -- /bin/true", 125,
                 "sandbox-run: unknown option or missing value: --no-such-option"},
        ToolCase{"NoProgram", "--", 125, "sandbox-run: no program given"},
        ToolCase{"BlockImageMissing", "--block /dev/sda4=/no/such/image -- /bin/true", 125,
                 "sandbox-run: cannot attach /dev/sda4=/no/such/image to a loop device"},
        ToolCase{"HostFileMissing", "--file /tmp/x=/no/such/file -- /bin/true", 125,
                 "sandbox-run: cannot read the host file of --file /tmp/x=/no/such/file"},
        // Run again after a reboot, with the status of the last run.
        ToolCase{"RebootRunsAgain", "--reboot -- /bin/sh -c 'exit 4'", 4,
                 "--- reboot ---\n$ /bin/sh -c 'exit 4'\n--- exit status: 4 ---\n"},
        // The echo of the command shows empty arguments, quotes and control characters.
        ToolCase{"EchoQuotes", "-- /bin/echo '' 'a b' \"it's\" \"$(printf 'x\\ny\\033')\" plain/arg-1", 0,
                 "$ /bin/echo '' 'a b' 'it'\\''s' $'x\\ny\\x1b' plain/arg-1\n"}),
    [](const ::testing::TestParamInfo<ToolCase> &info) { return info.param.name; });

// With a simulated flash, the reboot lays its windows out from the FIS directory: the journal,
// printed once after the last run, shows it between the runs.
TEST(SandboxRunReboot, RebootsTheSimulatedDeviceBetweenRuns)
{
    const testutil::TempDir flash;
    flashchip::Make(flash.path, true);
    const ToolRun run = RunTool("--file /sim/flash/chip=" + flash.path + "/chip --file /sim/flash/geometry=" +
                                flash.path + "/geometry --reboot -- /bin/true");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("--- exit status: 0 ---\n--- syslog ---\n--- reboot ---\n$ /bin/true\n"
                              "--- exit status: 0 ---\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("--- /sim/journal ---\nREBOOT - 6 -> 0\n"), std::string::npos) << run.output;
}

} // namespace
