// The command line of the update program, run as the sim build inside the sandbox.
#include <gtest/gtest.h>

#include "e2e/e2e.h"

using e2e::Updater;

namespace {

const char *const kUsage =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to QuorUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n";

// "yyyy/mm/dd hh:mm:ss<TAB>text<LF>"
void ExpectStampedLine(const std::string &line, const std::string &text)
{
    ASSERT_EQ(line.size(), 19 + 1 + text.size() + 1) << line;
    const std::string shape = "dddd/dd/dd dd:dd:dd";
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i]) << line;
    EXPECT_EQ(line.substr(19), "\t" + text + "\n");
}

} // namespace

TEST(CommandLine, HelpPrintsTheUsageAndLogsTheStart)
{
    sandbox::Sandbox box;
    auto run = box.Run({Updater(), "-h", "-z"});
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_GE(run.out.size(), strlen(kUsage));
    EXPECT_EQ(run.out.substr(run.out.size() - strlen(kUsage)), kUsage);
    EXPECT_TRUE(run.Logged("updater:") && run.Logged("Start of the updater..."));
    EXPECT_FALSE(run.Logged("invalid option")); // nothing after -h is parsed
    EXPECT_FALSE(box.Exists("/tmp/update.progress"));
    std::string log;
    ASSERT_TRUE(box.ReadFile("/var/log/quorupdate.log", log));
    ExpectStampedLine(log, "Start of the update...");
}

struct OptionErrorCase {
    std::vector<std::string> args;
    std::string logged;
};

void PrintTo(const OptionErrorCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.args); }

class OptionError : public ::testing::TestWithParam<OptionErrorCase> {};

TEST_P(OptionError, WritesProgressAndExits255)
{
    sandbox::Sandbox box;
    std::vector<std::string> argv = {Updater()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto run = box.Run(argv);
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_TRUE(run.Logged(GetParam().logged)) << ::testing::PrintToString(run.syslog);
    std::string progress;
    ASSERT_TRUE(box.ReadFile("/tmp/update.progress", progress));
    EXPECT_EQ(progress, "A:-21:      ");
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionError,
    ::testing::Values(OptionErrorCase{{"-f", "x"}, "updater: invalid option [f]"},
                      OptionErrorCase{{"-b", "y"}, "updater: invalid option [b]"},
                      OptionErrorCase{{"-z"}, "updater: invalid option [?]"},
                      OptionErrorCase{{"-v"}, "updater: invalid option [?]"},
                      OptionErrorCase{{"-k", "Pre"}, "updater: invalid option for -k [pre/post]"},
                      // Too long for its buffer, or empty: refused instead of cut into another path.
                      OptionErrorCase{{"-v", "/volume1/" + std::string(23, 'a')}, "updater: invalid option [v]"},
                      OptionErrorCase{{"-r", "/" + std::string(31, 'r')}, "updater: invalid option [r]"},
                      OptionErrorCase{{"-d", "/" + std::string(31, 'd')}, "updater: invalid option [d]"},
                      OptionErrorCase{{"-a", "/" + std::string(31, 'a')}, "updater: invalid option [a]"},
                      OptionErrorCase{{"-v", ""}, "updater: invalid option [v]"},
                      OptionErrorCase{{"-r", ""}, "updater: invalid option [r]"},
                      // A control character would let the command line forge a log line.
                      OptionErrorCase{{"-v", "/volume1\nupdater: forged"}, "updater: invalid option [v]"},
                      OptionErrorCase{{"-r", "/volume1/\x1b[2J"}, "updater: invalid option [r]"},
                      OptionErrorCase{{"-d", "/volume1/upd@te\r"}, "updater: invalid option [d]"},
                      OptionErrorCase{{"-a", "/tmpRoot\t"}, "updater: invalid option [a]"}),
    [](const ::testing::TestParamInfo<OptionErrorCase> &info) { return e2e::CaseName("", info.param.args); });

TEST(CommandLine, ProgressRecordOverwritesInPlace)
{
    sandbox::Sandbox box;
    box.WriteFile("/tmp/update.progress", "C:100:      ");
    auto run = box.Run({Updater(), "-f", "x"});
    EXPECT_EQ(run.exitStatus, 255);
    std::string progress;
    ASSERT_TRUE(box.ReadFile("/tmp/update.progress", progress));
    EXPECT_EQ(progress, "A:-21:      "); // same length: nothing of the old record is left
}

TEST(CommandLine, ProgressFileIsNotFollowedThroughALink)
{
    sandbox::Sandbox box;
    box.WriteFile("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", box.Host("/tmp/update.progress").c_str()), 0);
    auto run = box.Run({Updater(), "-z"});
    EXPECT_EQ(run.exitStatus, 255);
    std::string victim;
    ASSERT_TRUE(box.ReadFile("/tmp/victim", victim));
    EXPECT_EQ(victim, "keep");
}

TEST(CommandLine, AVolumeOfExactly31CharactersIsAccepted)
{
    sandbox::Sandbox box;
    auto run = box.Run({Updater(), "-v", "/volume1/" + std::string(22, 'a'), "-k", "post"});
    EXPECT_EQ(run.exitStatus, 0) << ::testing::PrintToString(run.syslog);
    EXPECT_FALSE(run.Logged("invalid option"));
    EXPECT_FALSE(box.Exists("/tmp/update.progress"));
}

// Which mode runs: with "/initrd" the first of -d, -a, -p, -k decides; without it (a network
// install) only -d and -a do, and everything else is a full run.
struct ModeCase {
    bool initrd;
    std::vector<std::string> args;
    std::string mode; // the mode's log text
    int status = 255;
    std::string progress = {}; // the progress record the mode leaves, or empty for none
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << (c.initrd ? "with /initrd " : "network install ") << ::testing::PrintToString(c.args);
}

class Mode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Mode, PrecedenceDecides)
{
    sandbox::Sandbox box;
    box.SetInitrd(GetParam().initrd);
    std::vector<std::string> argv = {Updater()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto run = box.Run(argv);
    EXPECT_EQ(run.exitStatus, GetParam().status);
    EXPECT_TRUE(run.Logged(GetParam().mode)) << ::testing::PrintToString(run.syslog);
    std::string progress;
    box.ReadFile("/tmp/update.progress", progress);
    EXPECT_EQ(progress, GetParam().progress);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Mode,
    ::testing::Values(ModeCase{true, {"-d", "/volume1/upd@te"}, "Bad parameters: is network install: 0"},
                      ModeCase{true, {"-p", "-a", "/tmpRoot"}, "fail to verify recover patch at /tmpRoot/.quor/patch"},
                      ModeCase{true, {"-x"}, "fail to analyze, error = 7", 7, "A:-7:      "},
                      ModeCase{false, {"-a", "/x", "-d", "/volume1/upd@te"}, "fail to mount root partition at /tmpRoot", 5},
                      ModeCase{false, {"-a", "/tmpRoot", "-p"}, "fail to verify recover patch at /tmpRoot/.quor/patch"},
                      ModeCase{false, {"-p", "-k", "pre"}, "fail to analyze, error = 7", 7, "A:-7:      "}),
    [](const ::testing::TestParamInfo<ModeCase> &info) {
        return e2e::CaseName(info.param.initrd ? "Initrd" : "NetworkInstall", info.param.args);
    });

TEST(CommandLine, NetworkInstallRunsTheNcqScript)
{
    sandbox::Sandbox box;
    box.SetInitrd(false);
    box.WriteFile("/usr/quor/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran > /tmp/ncq\n", 0755);
    auto run = box.Run({Updater()});
    EXPECT_TRUE(box.Exists("/tmp/ncq"));
    EXPECT_TRUE(run.Logged("Disable NCQ done"));

    sandbox::Sandbox withInitrd;
    withInitrd.WriteFile("/usr/quor/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran > /tmp/ncq\n", 0755);
    withInitrd.Run({Updater()});
    EXPECT_FALSE(withInitrd.Exists("/tmp/ncq"));
}

// With SIGCHLD ignored by whoever started the program, no child's exit status could be read:
// the program restores the default, so the NCQ script's status is seen as it is.
TEST(CommandLine, InheritedSigchldIgnoreIsReset)
{
    for (int status : {0, 3}) {
        sandbox::Sandbox box;
        box.SetInitrd(false);
        box.WriteFile("/usr/quor/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit " + std::to_string(status) + "\n", 0755);
        e2e::BindUpdaterDirectory(box);
        auto run = box.Run({e2e::ExecHelper(), "--ignore-sigchld", Updater()});
        EXPECT_TRUE(run.Logged("Start of the updater..."));
        EXPECT_EQ(run.Logged("Disable NCQ done"), status == 0) << "script status " << status;
    }
}

TEST(CommandLine, StartsWithAnEmptyArgumentVector)
{
    sandbox::Sandbox box;
    e2e::BindUpdaterDirectory(box);
    // Without a program path the patch is taken from "VOLUME/upd@te": a full run that finds it
    // empty.
    std::filesystem::create_directories(box.Host("/volume1/upd@te"));
    auto run = box.Run({e2e::ExecHelper(), "--no-argv", Updater()});
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_TRUE(run.Logged("Start of the updater..."));
    EXPECT_EQ(run.exitStatus, 7) << ::testing::PrintToString(run.syslog);
    EXPECT_TRUE(run.Logged("the file [/volume1/upd@te/VERSION]")) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(e2e::ProgressRecord(box), "A:-7:");
}

// -g moves the volume to "/tmp" on a device that boots from its eMMC, at the point where it is
// parsed; a later -v replaces it.
struct GroupCase {
    bool emmc;
    std::vector<std::string> args;
    std::string volume;
};

void PrintTo(const GroupCase &c, std::ostream *os)
{
    *os << (c.emmc ? "eMMC boot " : "") << ::testing::PrintToString(c.args);
}

class GroupVolume : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupVolume, FollowsTheOrderOfOptions)
{
    sandbox::Sandbox box;
    // A patch for this system, so that the run gets past its check to the patch's own program,
    // which is given the volume.
    const std::string unique = "unique=\"quor_kestrel\"\n";
    box.WriteFile("/etc.defaults/rudorezi.conf", unique + (GetParam().emmc ? "support_emmc_boot=\"yes\"\n" : ""));
    box.WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7400\"\n");
    box.WriteFile("/tmp/patch/VERSION", unique);
    box.WriteFile("/tmp/patch/updater_manutil", "#!/bin/sh\necho \"$2\" > /tmp/manutil.volume\n", 0755);
    std::vector<std::string> argv = {e2e::InstallUpdater(box, "/tmp/patch")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto run = box.Run(argv);
    std::string volume;
    EXPECT_TRUE(box.ReadFile("/tmp/manutil.volume", volume)) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(volume, GetParam().volume + "\n");
}

INSTANTIATE_TEST_SUITE_P(Options, GroupVolume,
                         ::testing::Values(GroupCase{true, {"-g", "-v", "/volume2"}, "/volume2"},
                                           GroupCase{true, {"-v", "/volume2", "-g"}, "/tmp"},
                                           GroupCase{false, {"-v", "/volume2", "-g"}, "/volume2"},
                                           GroupCase{false, {"-g"}, "/volume1"},
                                           GroupCase{false, {"-r", "/volume3/x", "-l", ""}, "/volume3/x"},
                                           // Still a small update: only the volume is replaced.
                                           GroupCase{false, {"-r", "/volume3/x", "-v", "/volume2"}, "/volume2"}),
                         [](const ::testing::TestParamInfo<GroupCase> &info) {
                             return e2e::CaseName(info.param.emmc ? "Emmc" : "NoEmmc", info.param.args);
                         });
