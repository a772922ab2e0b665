// The run record beside each half's backup (the flash's in the patch directory, the boot images'
// on the volume): what a run is about to change and which backup holds that half's last whole
// state, written before the change and cleared when it is done; and what a later run reads from
// a file someone else may have put at its name.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "unit/test_util.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;

// One step on the record: a change recorded (backup not empty) or a half done (backup empty).
struct Step {
    UpdtHalf half;
    std::string backup;
    int result = 0;
};

struct RecordCase {
    std::string name;
    std::vector<Step> steps;
    std::string text;     // the flash's record afterwards; "-" when there is no file
    std::string bootText; // the boot images' record afterwards
    std::string flash;    // what a later run reads for each half
    std::string boot;
};

// The record file in dir holds text ("-": there is none), and nothing else is left there: no
// temporary file of its writing.
void ExpectRecord(const std::string &dir, const char *szName, const std::string &text)
{
    const std::string path = dir + "/" + szName;
    if (text == "-") {
        EXPECT_FALSE(fs::exists(path));
    } else {
        EXPECT_EQ(testutil::ReadFile(path), text);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(testutil::Names(dir), text == "-" ? std::vector<std::string>{} : std::vector<std::string>{szName});
}

class RunRecord : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override
    {
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir_.path.c_str());
        snprintf(gszVolume, sizeof(gszVolume), "%s", volume_.path.c_str());
    }

    testutil::TempDir dir_;
    testutil::TempDir volume_;
};

TEST_P(RunRecord, HoldsWhatTheStepsLeft)
{
    const RecordCase &c = GetParam();
    for (const Step &step : c.steps) {
        const int result =
            step.backup.empty() ? UPDTRecordDone(step.half) : UPDTRecordChange(step.half, step.backup);
        EXPECT_EQ(result, step.result) << step.backup;
    }
    ExpectRecord(dir_.path, kRunRecordFile, c.text);
    ExpectRecord(volume_.path, kBootRunRecordFile, c.bootText);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), c.flash);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot), c.boot);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RunRecord,
    ::testing::Values(
        RecordCase{"Nothing", {}, "-", "-", "", ""},
        RecordCase{"FlashChange", {{UpdtHalf::Flash, "/p/b@ckup"}}, "flash /p/b@ckup\n", "-", "/p/b@ckup", ""},
        RecordCase{"BothHalves",
                   {{UpdtHalf::Boot, "/v/quorb@ckup"}, {UpdtHalf::Flash, "/p/b@ckup"}},
                   "flash /p/b@ckup\n",
                   "boot /v/quorb@ckup\n",
                   "/p/b@ckup",
                   "/v/quorb@ckup"},
        // The backup moved aside: the half's line follows it.
        RecordCase{"ChangeReplacesTheHalfsLine",
                   {{UpdtHalf::Flash, "/p/b@ckup"}, {UpdtHalf::Flash, "/p/b@ckup.earlier"}},
                   "flash /p/b@ckup.earlier\n",
                   "-",
                   "/p/b@ckup.earlier",
                   ""},
        RecordCase{"DoneClearsOnlyItsHalf",
                   {{UpdtHalf::Flash, "/p/b@ckup"}, {UpdtHalf::Boot, "/v/quorb@ckup"}, {UpdtHalf::Flash, ""}},
                   "-",
                   "boot /v/quorb@ckup\n",
                   "",
                   "/v/quorb@ckup"},
        RecordCase{"LastDoneRemovesTheFile",
                   {{UpdtHalf::Flash, "/p/b@ckup"}, {UpdtHalf::Flash, ""}},
                   "-",
                   "-",
                   "",
                   ""},
        RecordCase{"DoneWithoutARecord", {{UpdtHalf::Boot, ""}}, "-", "-", "", ""},
        // A name with a line break would be read back as two lines.
        RecordCase{"BackupWithALineBreak", {{UpdtHalf::Flash, "/p/b@ckup\nboot /x", -1}}, "-", "-", "", ""}),
    NameOfCase);

// What is at the record's name before the run: only the program's own regular file counts.
struct PlantedCase {
    std::string name;
    void (*plant)(const std::string &path);
};

void OwnFile(const std::string &path) { testutil::WriteFile(path, "flash /p/b@ckup\n"); }

void WritableByOthers(const std::string &path)
{
    OwnFile(path);
    chmod(path.c_str(), 0666);
}

void SymbolicLink(const std::string &path)
{
    testutil::WriteFile(path + ".target", "flash /p/b@ckup\n");
    symlink((path + ".target").c_str(), path.c_str());
}

void SecondLink(const std::string &path)
{
    OwnFile(path);
    link(path.c_str(), (path + ".other").c_str());
}

void TooLong(const std::string &path) { testutil::WriteFile(path, "flash /p/b@ckup\n" + std::string(4096, 'x')); }

void Directory(const std::string &path) { fs::create_directory(path); }

class PlantedRecord : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedRecord, IsNoRecordAndIsReplaced)
{
    const testutil::TempDir dir;
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.path.c_str());
    const std::string path = dir / kRunRecordFile;
    chmod(dir.path.c_str(), 0755);
    GetParam().plant(path);
    const bool own = GetParam().plant == OwnFile;
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), own ? "/p/b@ckup" : "");
    // The run's own record takes the name, whatever was there.
    ASSERT_EQ(UPDTRecordChange(UpdtHalf::Flash, "/p/b@ckup.earlier"), 0);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "/p/b@ckup.earlier");
    EXPECT_EQ(testutil::ReadFile(path), "flash /p/b@ckup.earlier\n");
}

// A line of the boot images in the flash's record is not where their record is kept: it is no
// record of theirs.
TEST(RunRecordPlace, EachHalfIsReadFromBesideItsBackup)
{
    const testutil::TempDir patch;
    const testutil::TempDir volume;
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", patch.path.c_str());
    snprintf(gszVolume, sizeof(gszVolume), "%s", volume.path.c_str());
    testutil::WriteFile(patch / kRunRecordFile, "boot /v/quorb@ckup\n");
    chmod((patch / kRunRecordFile).c_str(), 0600);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot), "");
    ASSERT_EQ(UPDTRecordChange(UpdtHalf::Boot, "/v/quorb@ckup"), 0);
    EXPECT_EQ(testutil::ReadFile(volume / kBootRunRecordFile), "boot /v/quorb@ckup\n");
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "");
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedRecord,
                         ::testing::Values(PlantedCase{"OwnFile", OwnFile},
                                           PlantedCase{"WritableByOthers", WritableByOthers},
                                           PlantedCase{"SymbolicLink", SymbolicLink},
                                           PlantedCase{"SecondLink", SecondLink}, PlantedCase{"TooLong", TooLong},
                                           PlantedCase{"Directory", Directory}),
                         NameOfCase);

} // namespace
