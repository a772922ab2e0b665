// The run records of both halves on the records' volume, whatever the run's volume and patch
// directory: what a run is about to change and which backup, if any, holds that half's last whole
// state, written before the change and cleared when it is done; what a later run reads from a
// file someone else may have put at their names; and what a run killed while it wrote one left.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/case_name.h"
#include "unit/test_util.h"
#include "updater.h"

namespace {

namespace fs = std::filesystem;

// One step on the record.
enum class Op { Change, Unbacked, Lost, Done, PutBack, KeepDirectoryCopy };
struct Step {
    UpdtHalf half;
    Op op;
    std::string backup = ""; // Change's and Lost's; KeepDirectoryCopy's line
    int result = 0;
    std::vector<std::string> partitions = {}; // KeepDirectoryCopy's
};

struct RecordCase {
    std::string name;
    std::vector<Step> steps;
    std::string text;     // the flash's record afterwards; "-" when there is no file
    std::string bootText; // the boot images' record afterwards
    std::string flash;    // the backup a later run reads for each half
    std::string boot;
    bool flashTorn = false; // a change recorded without a backup
    bool bootTorn = false;
    bool copyKept = false; // the copy of the FIS directory lies beside the records
};

int Apply(const Step &step)
{
    switch (step.op) {
    case Op::Change:
        return UPDTRecordChange(step.half, step.backup);
    case Op::Unbacked:
        return UPDTRecordUnbackedChange(step.half);
    case Op::Lost:
        return UPDTRecordBackupLost(step.half, step.backup);
    case Op::Done:
        return UPDTRecordDone(step.half);
    case Op::PutBack:
        return UPDTRecordPutBack(step.half);
    case Op::KeepDirectoryCopy:
        return UPDTKeepDirectoryCopy(std::string("FIS\0directory", 13), step.backup, step.partitions);
    }
    return -2;
}

// The records' volume holds the two files with these texts ("-": none), the copy of the FIS
// directory when it is kept, all of mode 0600, and nothing else: no temporary file of their
// writing.
void ExpectRecords(const std::string &dir, const std::string &text, const std::string &bootText, bool copyKept)
{
    std::vector<std::string> names;
    if (copyKept) {
        names.push_back(kDirectoryCopyFile);
        EXPECT_EQ(testutil::ReadFile(dir + "/" + kDirectoryCopyFile), std::string("FIS\0directory", 13));
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + kDirectoryCopyFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    for (const auto &[szName, expected] : {std::pair{kBootRunRecordFile, bootText}, std::pair{kRunRecordFile, text}}) {
        const std::string path = dir + "/" + szName;
        if (expected == "-") {
            EXPECT_FALSE(fs::exists(path)) << szName;
            continue;
        }
        names.push_back(szName);
        EXPECT_EQ(testutil::ReadFile(path), expected);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(testutil::Names(dir), names);
}

// The records' two places for a test: its default volume, and their directory on a root file
// system of the test's own (absent until a run makes it).
struct RecordPlaces {
    explicit RecordPlaces(const std::string &volume)
    {
        snprintf(gszRecordVolume, sizeof(gszRecordVolume), "%s", volume.c_str());
        snprintf(gszRecordRootDir, sizeof(gszRecordRootDir), "%s", RootDir().c_str());
    }
    std::string RootDir() const { return rootFs / "quorupdate"; }

    testutil::TempDir rootFs;
};

// The records lie on their own volume, never on the run's volume or in its patch directory.
class RunRecord : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override
    {
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", patch_.path.c_str());
        snprintf(gszVolume, sizeof(gszVolume), "%s", volume_.path.c_str());
    }

    testutil::TempDir patch_;
    testutil::TempDir volume_;
    testutil::TempDir records_;
    RecordPlaces places_{records_.path};
};

TEST_P(RunRecord, HoldsWhatTheStepsLeft)
{
    const RecordCase &c = GetParam();
    for (const Step &step : c.steps)
        EXPECT_EQ(Apply(step), step.result) << step.backup;
    ExpectRecords(records_.path, c.text, c.bootText, c.copyKept);
    EXPECT_EQ(testutil::Names(patch_.path), std::vector<std::string>{});
    EXPECT_EQ(testutil::Names(volume_.path), std::vector<std::string>{});
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), c.flash);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot), c.boot);
    EXPECT_EQ(UPDTChangeRecorded(UpdtHalf::Flash), c.text != "-");
    EXPECT_EQ(UPDTChangeRecorded(UpdtHalf::Boot), c.bootText != "-");
    EXPECT_EQ(UPDTHalfMayBeTorn(UpdtHalf::Flash), c.flashTorn);
    EXPECT_EQ(UPDTHalfMayBeTorn(UpdtHalf::Boot), c.bootTorn);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RunRecord,
    ::testing::Values(
        RecordCase{"Nothing", {}, "-", "-", "", ""},
        RecordCase{"FlashChange", {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"}}, "flash /p/b@ckup\n", "-",
                   "/p/b@ckup", ""},
        RecordCase{"BothHalves",
                   {{UpdtHalf::Boot, Op::Change, "/v/quorb@ckup"}, {UpdtHalf::Flash, Op::Change, "/p/b@ckup"}},
                   "flash /p/b@ckup\n",
                   "boot /v/quorb@ckup\n",
                   "/p/b@ckup",
                   "/v/quorb@ckup"},
        // The backup moved aside: the half's line follows it.
        RecordCase{"ChangeReplacesTheHalfsLine",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"}, {UpdtHalf::Flash, Op::Change, "/p/b@ckup.earlier"}},
                   "flash /p/b@ckup.earlier\n",
                   "-",
                   "/p/b@ckup.earlier",
                   ""},
        RecordCase{"DoneClearsOnlyItsHalf",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"},
                    {UpdtHalf::Boot, Op::Change, "/v/quorb@ckup"},
                    {UpdtHalf::Flash, Op::Done}},
                   "-",
                   "boot /v/quorb@ckup\n",
                   "",
                   "/v/quorb@ckup"},
        RecordCase{"LastDoneRemovesTheFile",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"}, {UpdtHalf::Flash, Op::Done}},
                   "-",
                   "-",
                   "",
                   ""},
        RecordCase{"DoneWithoutARecord", {{UpdtHalf::Boot, Op::Done}}, "-", "-", "", ""},
        // A name with a line break would be read back as two lines; "-" is the line of no backup.
        RecordCase{"BackupWithALineBreak",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup\nboot /x", -1}}, "-", "-", "", ""},
        RecordCase{"BackupNamedLikeNoBackup", {{UpdtHalf::Flash, Op::Change, "-", -1}}, "-", "-", "", ""},
        // A group update's change: under way, with no backup.
        RecordCase{"UnbackedChange", {{UpdtHalf::Boot, Op::Unbacked}}, "-", "boot -\n", "", "", false, true},
        // An interrupted change's line still says which backup holds the last whole state.
        RecordCase{"UnbackedChangeKeepsARecordedBackup",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"}, {UpdtHalf::Flash, Op::Unbacked}},
                   "flash /p/b@ckup\n",
                   "-",
                   "/p/b@ckup",
                   ""},
        RecordCase{"LostBackup",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"}, {UpdtHalf::Flash, Op::Lost, "/p/b@ckup"}},
                   "flash -\n",
                   "-",
                   "",
                   "",
                   true},
        RecordCase{"DoneClearsAnUnbackedChange",
                   {{UpdtHalf::Flash, Op::Unbacked}, {UpdtHalf::Flash, Op::Done}},
                   "-",
                   "-",
                   "",
                   ""},
        // Put back from the recorded backup: whole again. Put back as a run found it after a
        // change without backup: maybe torn still.
        RecordCase{"PutBackFromTheRecordedBackup",
                   {{UpdtHalf::Boot, Op::Change, "/v/quorb@ckup"}, {UpdtHalf::Boot, Op::PutBack}},
                   "-",
                   "-",
                   "",
                   ""},
        RecordCase{"PutBackAfterAnUnbackedChange",
                   {{UpdtHalf::Flash, Op::Unbacked}, {UpdtHalf::Flash, Op::PutBack}},
                   "flash -\n",
                   "-",
                   "",
                   "",
                   true},
        // The copy of the FIS directory and the partitions about to be written are named beside the
        // flash's line, which changes without them; each run's partitions are added to those an
        // interrupted run named.
        RecordCase{"DirectoryCopyBesideTheChange",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"},
                    {UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13 0a1b2c3d", 0, {"zImage", "rd.gz"}},
                    {UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13 4e5f6071", 0, {"rd.gz", "vendor"}},
                    {UpdtHalf::Flash, Op::Lost, "/p/b@ckup"}},
                   "flash -\ndirectory /r/update.fis 13 4e5f6071\npartition zImage\npartition rd.gz\npartition vendor\n",
                   "-",
                   "",
                   "",
                   true,
                   false,
                   true},
        RecordCase{"PutBackOfATornChangeKeepsTheCopy",
                   {{UpdtHalf::Flash, Op::Unbacked},
                    {UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13 0a1b2c3d", 0, {"zImage"}},
                    {UpdtHalf::Flash, Op::PutBack}},
                   "flash -\ndirectory /r/update.fis 13 0a1b2c3d\npartition zImage\n",
                   "-",
                   "",
                   "",
                   true,
                   false,
                   true},
        RecordCase{"DoneRemovesTheCopyAndItsLines",
                   {{UpdtHalf::Flash, Op::Change, "/p/b@ckup"},
                    {UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13 0a1b2c3d", 0, {"zImage"}},
                    {UpdtHalf::Flash, Op::Done}},
                   "-",
                   "-",
                   "",
                   ""},
        // A line break in the line or a name would be read back as another line.
        RecordCase{"DirectoryCopyLineWithALineBreak",
                   {{UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13\nflash /x", -1, {"zImage"}}},
                   "-",
                   "-",
                   "",
                   ""},
        RecordCase{"PartitionNameWithALineBreak",
                   {{UpdtHalf::Flash, Op::KeepDirectoryCopy, "/r/update.fis 13 0a1b2c3d", -1, {"zImage\nflash /x"}}},
                   "-",
                   "-",
                   "",
                   ""}),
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
    const RecordPlaces places(dir.path);
    const std::string path = dir / kRunRecordFile;
    chmod(dir.path.c_str(), 0755);
    GetParam().plant(path);
    const bool own = GetParam().plant == OwnFile;
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), own ? "/p/b@ckup" : "");
    EXPECT_EQ(UPDTChangeRecorded(UpdtHalf::Flash), own);
    // The run's own record takes the name, whatever was there.
    ASSERT_EQ(UPDTRecordChange(UpdtHalf::Flash, "/p/b@ckup.earlier"), 0);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "/p/b@ckup.earlier");
    EXPECT_EQ(testutil::ReadFile(path), "flash /p/b@ckup.earlier\n");
}

// A line of the boot images in the flash's record file is no record of theirs.
TEST(RunRecordPlace, EachHalfIsReadFromItsOwnFile)
{
    const testutil::TempDir records;
    const RecordPlaces places(records.path);
    testutil::WriteFile(records / kRunRecordFile, "boot /v/quorb@ckup\n");
    chmod((records / kRunRecordFile).c_str(), 0600);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Boot), "");
    EXPECT_FALSE(UPDTChangeRecorded(UpdtHalf::Boot));
    ASSERT_EQ(UPDTRecordChange(UpdtHalf::Boot, "/v/quorb@ckup"), 0);
    EXPECT_EQ(testutil::ReadFile(records / kBootRunRecordFile), "boot /v/quorb@ckup\n");
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "");
}

// A device without a data volume keeps the records on its root file system, which outlives a
// reboot, never in a directory made at the volume's name (a volume mounted there later would
// hide them).
TEST(RunRecordPlace, WithoutTheVolumeTheyLieOnTheRootFileSystem)
{
    const testutil::TempDir root;
    const std::string volume = root / "volume1";
    const RecordPlaces places(volume);
    EXPECT_EQ(UPDTRecordDir(), places.RootDir());
    ASSERT_EQ(UPDTRecordUnbackedChange(UpdtHalf::Flash), 0);
    EXPECT_EQ(testutil::ReadFile(places.RootDir() + "/" + kRunRecordFile), "flash -\n");
    EXPECT_FALSE(fs::exists(volume));
    EXPECT_TRUE(UPDTHalfMayBeTorn(UpdtHalf::Flash));
}

// Records on the root file system are the last written: once the volume can be written again,
// they replace what it holds (a stale line of either half included), and their directory goes.
TEST(RunRecordPlace, RecordsOnTheRootFileSystemGoBackOntoAWritableVolume)
{
    const testutil::TempDir volume;
    const RecordPlaces places(volume.path);
    testutil::WriteFile(volume / kRunRecordFile, "flash /p/b@ckup.earlier\n");
    testutil::WriteFile(volume / kBootRunRecordFile, "boot /v/quorb@ckup\n");
    testutil::WriteFile(places.RootDir() + "/" + kRunRecordFile, "flash /p/b@ckup\n");
    for (const std::string &path : {volume / kRunRecordFile, volume / kBootRunRecordFile,
                                    places.RootDir() + "/" + kRunRecordFile})
        chmod(path.c_str(), 0600);
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "/p/b@ckup");
    EXPECT_FALSE(UPDTChangeRecorded(UpdtHalf::Boot));
    EXPECT_EQ(UPDTRecordDir(), volume.path);
    EXPECT_EQ(testutil::Names(volume.path), std::vector<std::string>{kRunRecordFile});
    EXPECT_EQ(testutil::ReadFile(volume / kRunRecordFile), "flash /p/b@ckup\n");
    EXPECT_EQ(testutil::Names(places.rootFs.path), std::vector<std::string>{});
}

// What a cut left beside the records' directory on the root file system while it was made or
// taken away goes; the directory's own records stay.
TEST(RunRecordPlace, LeftoversBesideTheRootDirectoryGo)
{
    const testutil::TempDir root;
    const RecordPlaces places(root / "volume1");
    testutil::WriteFile(places.RootDir() + ".Ab12Cd/" + kRunRecordFile, "flash /p/b@ckup\n");
    testutil::WriteFile(places.RootDir() + "/" + kRunRecordFile, "flash /p/b@ckup.earlier\n");
    chmod((places.RootDir() + "/" + kRunRecordFile).c_str(), 0600);
    testutil::WriteFile(places.rootFs / "quorupdate.old", "");
    EXPECT_EQ(UPDTRecordedBackup(UpdtHalf::Flash), "/p/b@ckup.earlier");
    EXPECT_EQ(testutil::Names(places.rootFs.path), (std::vector<std::string>{"quorupdate", "quorupdate.old"}));
}

// What a run killed while it wrote a record left beside it: no record, removed by the next run
// before it reads one, and known by its name; other files stay.
TEST(RunRecordLeftovers, AreRemovedBeforeTheFirstRead)
{
    const testutil::TempDir records;
    const RecordPlaces places(records.path);
    const std::vector<std::string> leftovers = {std::string(kRunRecordFile) + ".Ab12Cd",
                                                std::string(kBootRunRecordFile) + ".x9Y8z7"};
    for (const std::string &name : leftovers) {
        testutil::WriteFile(records / name, "flash /p/b@ck");
        chmod((records / name).c_str(), 0600);
        EXPECT_TRUE(UPDTIsRecordFileName(name.c_str())) << name;
    }
    // A claim's aside folder, with what it moved there.
    testutil::WriteFile(records / (std::string(kRunRecordFile) + ".Qw3Er4/planted"), "");
    for (const char *szName : {"update.record.old", "update.recordXAb12Cd", "VERSION"})
        testutil::WriteFile(records / szName, "");
    EXPECT_FALSE(UPDTChangeRecorded(UpdtHalf::Flash));
    EXPECT_EQ(testutil::Names(records.path),
              (std::vector<std::string>{"VERSION", "update.record.old", "update.recordXAb12Cd"}));
    for (const char *szName : {kRunRecordFile, kBootRunRecordFile})
        EXPECT_TRUE(UPDTIsRecordFileName(szName)) << szName;
    for (const char *szName : {"update.record.old", "update.recordXAb12Cd", "VERSION", "zImage.Ab12Cd"})
        EXPECT_FALSE(UPDTIsRecordFileName(szName)) << szName;
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedRecord,
                         ::testing::Values(PlantedCase{"OwnFile", OwnFile},
                                           PlantedCase{"WritableByOthers", WritableByOthers},
                                           PlantedCase{"SymbolicLink", SymbolicLink},
                                           PlantedCase{"SecondLink", SecondLink}, PlantedCase{"TooLong", TooLong},
                                           PlantedCase{"Directory", Directory}),
                         NameOfCase);

} // namespace
