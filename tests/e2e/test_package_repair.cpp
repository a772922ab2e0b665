// After a failed update on an installed build "7135", the package services' "custom" item
// loses "kro-upgrade" before the run reports its failure; any other build is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/version_files.h"
#include "e2e/e2e.h"

namespace {

using namespace versionfiles;

constexpr const char *kProgram = "/volume1/upd@te/updater";
constexpr const char *kBaseDir = "/usr/quor/etc/quorservice.d";
constexpr const char *kRunDir = "/run/quorservice/service";

constexpr const char *kPackageBase =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "is_package": "yes"})";
constexpr const char *kPlainBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";
// Only "yes" makes a package.
constexpr const char *kUpperCasePackageBase =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "is_package": "YES"})";
constexpr const char *kInvalidPackageBase = R"({"auto_start": "yes", "is_package": "yes"})";
// Package services whose base file alone holds the entry, beside another one or alone.
constexpr const char *kBaseWithEntryAndOther = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
                                                 "is_package": "yes", "custom": ["kro-upgrade", "keep"]})";
constexpr const char *kBaseWithEntryAlone = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
                                              "is_package": "yes", "custom": ["kro-upgrade"]})";

struct Service {
    std::string name;
    std::string base;
    std::string runLayer;     // as written before the run; "" for none
    std::string repairedLayer; // as expected after a repair; the same text: not rewritten
};

// Pretty-printed as the store writes it, a replaced member last.
const std::vector<Service> kServices = {
    {"both", kPackageBase, R"({"custom": ["kro-upgrade", "keep"], "other": "x"})",
     "{\n  \"other\":\"x\",\n  \"custom\":[\n    \"keep\"\n  ]\n}"},
    {"only", kPackageBase, R"({"other": "x", "custom": ["kro-upgrade"]})", "{\n  \"other\":\"x\"\n}"},
    {"none", kPackageBase, R"({"custom": ["keep"]})", R"({"custom": ["keep"]})"},
    {"plain", kPlainBase, R"({"custom": ["kro-upgrade"]})", R"({"custom": ["kro-upgrade"]})"},
    {"upper", kUpperCasePackageBase, R"({"custom": ["kro-upgrade"]})", R"({"custom": ["kro-upgrade"]})"},
    // The run layer replaces the base's item as a whole: the other entry alone, or an empty item.
    {"base_both", kBaseWithEntryAndOther, "", "{\n  \"custom\":[\n    \"keep\"\n  ]\n}"},
    {"base_only", kBaseWithEntryAlone, "", "{\n  \"custom\":[\n  ]\n}"},
    // The run layer's other members stay as they were.
    {"base_both_run_other", kBaseWithEntryAndOther, R"({"auto_start": "no"})",
     "{\n  \"auto_start\":\"no\",\n  \"custom\":[\n    \"keep\"\n  ]\n}"},
    {"base_only_run_other", kBaseWithEntryAlone, R"({"auto_start": "no"})",
     "{\n  \"auto_start\":\"no\",\n  \"custom\":[\n  ]\n}"},
};

// A full run that fails in its analysis (no patch "VERSION": 7) on a system of this build.
sandbox::RunResult FailRun(sandbox::Sandbox &box, const std::string &build)
{
    const Keys sys = With([&](Keys &k) { k.build = build; });
    e2e::InstallSystem(box, sys);
    for (const Service &service : kServices) {
        box.WriteFile(std::string(kBaseDir) + "/" + service.name + ".cfg", service.base);
        if (!service.runLayer.empty())
            box.WriteFile(std::string(kRunDir) + "/" + service.name + ".cfg", service.runLayer);
    }
    box.WriteFile(std::string(kBaseDir) + "/invalid.cfg", kInvalidPackageBase);
    e2e::InstallUpdaterAt(box, kProgram);
    return box.Run({kProgram});
}

std::string Read(const sandbox::Sandbox &box, const std::string &path)
{
    std::string text;
    EXPECT_TRUE(box.ReadFile(path, text)) << path;
    return text;
}

size_t LogIndex(const sandbox::RunResult &run, const std::string &needle)
{
    for (size_t i = 0; i < run.syslog.size(); ++i) {
        if (run.syslog[i].find(needle) != std::string::npos)
            return i;
    }
    return run.syslog.size();
}

TEST(PackageRepair, AFailedRunOnBuild7135TakesKroUpgradeOutOfPackageServices)
{
    sandbox::Sandbox box;
    const sandbox::RunResult run = FailRun(box, "7135");
    EXPECT_EQ(run.exitStatus, 7) << ::testing::PrintToString(run.syslog);
    const size_t start = LogIndex(run, "Start reset reason for v.7135 ");
    const size_t failed = LogIndex(run, "Failed to accomplish the update! (errno = 7)");
    EXPECT_LT(start, failed) << ::testing::PrintToString(run.syslog);
    EXPECT_LT(failed, run.syslog.size());
    for (const Service &service : kServices)
        EXPECT_EQ(Read(box, std::string(kRunDir) + "/" + service.name + ".cfg"), service.repairedLayer)
            << service.name;
    EXPECT_EQ(Read(box, std::string(kBaseDir) + "/error/invalid.cfg"), kInvalidPackageBase);
    EXPECT_FALSE(box.Exists(std::string(kBaseDir) + "/invalid.cfg"));
    EXPECT_FALSE(box.Exists(std::string(kRunDir) + "/invalid.cfg"));
    EXPECT_EQ(Read(box, std::string(kBaseDir) + "/both.cfg"), kPackageBase);
    EXPECT_EQ(Read(box, std::string(kBaseDir) + "/base_both.cfg"), kBaseWithEntryAndOther);
    EXPECT_EQ(Read(box, std::string(kBaseDir) + "/base_only.cfg"), kBaseWithEntryAlone);
    std::string progress;
    ASSERT_TRUE(box.ReadFile("/tmp/update.progress", progress));
    EXPECT_EQ(progress.substr(0, 5), "A:-7:");
}

TEST(PackageRepair, AnyOtherBuildIsLeftAlone)
{
    sandbox::Sandbox box;
    const sandbox::RunResult run = FailRun(box, "7136");
    EXPECT_EQ(run.exitStatus, 7);
    EXPECT_TRUE(run.Logged("No need to reset reason for v.7136 ")) << ::testing::PrintToString(run.syslog);
    for (const Service &service : kServices) {
        const std::string runLayer = std::string(kRunDir) + "/" + service.name + ".cfg";
        if (service.runLayer.empty())
            EXPECT_FALSE(box.Exists(runLayer)) << service.name;
        else
            EXPECT_EQ(Read(box, runLayer), service.runLayer) << service.name;
    }
    EXPECT_TRUE(box.Exists(std::string(kBaseDir) + "/invalid.cfg"));
    EXPECT_FALSE(box.Exists(std::string(kBaseDir) + "/error"));
}

} // namespace
