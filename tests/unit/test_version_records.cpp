// Version records of an installed system and of a patch, read from their key/value files.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/case_name.h"
#include "common/version_files.h"
#include "harness/inside.h"
#include "test_util.h"
#include "updater.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;

using namespace versionfiles;

// Lays out an installed system under root: the two files UPDTGetSysVersionInfo reads from root's
// etc.defaults, both built from the same keys.
void WriteSystem(const std::string &root, const Keys &keys)
{
    WriteFile(root + "/etc.defaults/rudorezi.conf", CapabilityText(keys));
    WriteFile(root + "/etc.defaults/VERSION", SystemVersionText(keys));
}

// A patch directory holds only its VERSION file.
void WritePatch(const std::string &dir, const Keys &keys) { WriteFile(dir + "/VERSION", PatchVersionText(keys)); }

// One row of the record tables. A key that is absent or too long leaves the record untouched
// (version stays 0). A value that is read but out of range (version 99, build 0) is still filled
// in, and the call returns -1.
struct RecordCase {
    std::string name;
    Keys keys;
    int result;      // 0 or -1
    int code;        // written on failure
    int32_t version; // when the record was filled
    // The expected strings, compared only when the record was filled.
    std::string osName = "KRO";
    std::string product = "6.2";
};

// Cases that hold for both records; the code of a version failure is given by the reader.
std::vector<RecordCase> CommonCases(int versionCode)
{
    // The version is major * 100 plus minor's remainder by 100: minor 123 gives 600 + 23 = 623,
    // and minor -5 gives 600 - 5 = 595. Values below 100 are refused. Too long means major of 5
    // characters, build of 9 or phase of 17. A product version over 32 characters becomes empty
    // without failing.
    return {
        {"Major6Minor2", Keys{}, 0, 0, 602},
        {"Minor123KeepsItsLastTwoDigits", With([](Keys &k) { k.minor = "123"; }), 0, 0, 623},
        {"MinorMinus5", With([](Keys &k) { k.minor = "-5"; }), 0, 0, 595},
        {"Version100IsValid", With([](Keys &k) { k.major = "1"; k.minor = "0"; }), 0, 0, 100},
        {"Version99IsInvalid", With([](Keys &k) { k.major = "0"; k.minor = "99"; }), -1, versionCode, 99},
        {"Build0IsInvalid", With([](Keys &k) { k.build = "0"; }), -1, versionCode, 602},
        {"BuildWithoutDigitsIsInvalid", With([](Keys &k) { k.build = "abc"; }), -1, versionCode, 602},
        {"MajorOfFiveCharactersIsMissing", With([](Keys &k) { k.major = "00006"; }), -1, versionCode, 0},
        {"MinorAbsent", With([](Keys &k) { k.minor = kAbsent; }), -1, versionCode, 0},
        {"BuildOfNineCharactersIsMissing", With([](Keys &k) { k.build = "000007400"; }), -1, versionCode, 0},
        {"PhaseOf17CharactersIsMissing", With([](Keys &k) { k.phase = std::string(17, '1'); }), -1, versionCode, 0},
        {"HugePhaseSaturates", With([](Keys &k) { k.phase = std::string(16, '9'); }), 0, 0, 602},
        {"ProductVersionOf33IsEmptyAndValid", With([](Keys &k) { k.product = std::string(33, 'p'); }), 0, 0, 602,
         "KRO", ""},
        {"ProductVersionAbsentIsEmpty", With([](Keys &k) { k.product = kAbsent; }), 0, 0, 602, "KRO", ""},
    };
}

class SysRecord : public ::testing::TestWithParam<RecordCase> {};

// The record starts zeroed, so a version of 0 afterwards means nothing was written to it.
TEST_P(SysRecord, ReadsAndValidates)
{
    TempDir root;
    WriteSystem(root.path, GetParam().keys);
    SYS_VERSION_INFO info = {};
    int code = 0;
    EXPECT_EQ(UPDTGetSysVersionInfo(root.path.c_str(), &info, &code), GetParam().result);
    EXPECT_EQ(code, GetParam().code);
    EXPECT_EQ(info.version, GetParam().version);
    if (GetParam().version != 0) {
        EXPECT_STREQ(info.os_name, GetParam().osName.c_str());
        EXPECT_STREQ(info.productversion, GetParam().product.c_str());
        EXPECT_STREQ(info.unique, GetParam().keys.unique.c_str());
    }
}

// A unique key that is absent or 129 characters long fails with its own code. An OS name longer
// than 8 characters, or absent, becomes "KRO" instead of failing.
std::vector<RecordCase> SysCases()
{
    std::vector<RecordCase> cases = CommonCases(UPDT_ERR_SYS_VERSION);
    cases.push_back({"NoUnique", With([](Keys &k) { k.unique = kAbsent; }), -1, UPDT_ERR_SYS_UNIQUE, 0});
    cases.push_back({"UniqueOf129IsMissing", With([](Keys &k) { k.unique = std::string(129, 'u'); }), -1,
                     UPDT_ERR_SYS_UNIQUE, 0});
    cases.push_back({"OsNameOf9IsKRO", With([](Keys &k) { k.osName = "ABCDEFGHI"; }), 0, 0, 602, "KRO"});
    cases.push_back({"OsNameAbsentIsKRO", With([](Keys &k) { k.osName = kAbsent; }), 0, 0, 602, "KRO"});
    cases.push_back({"OsNameOf8IsKept", With([](Keys &k) { k.osName = "ABCDEFGH"; }), 0, 0, 602, "ABCDEFGH"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, SysRecord, ::testing::ValuesIn(SysCases()), NameOfCase);

class PatchRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PatchRecord, ReadsAndValidates)
{
    TempDir dir;
    WritePatch(dir.path, GetParam().keys);
    PATCH_VERSION_INFO info = {};
    int code = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path.c_str(), &info, &code), GetParam().result);
    EXPECT_EQ(code, GetParam().code);
    EXPECT_EQ(info.version, GetParam().version);
    if (GetParam().version != 0) {
        EXPECT_STREQ(info.productversion, GetParam().product.c_str());
        EXPECT_STREQ(info.unique, GetParam().keys.unique.c_str());
    }
}

// A patch's missing unique key has its own code, while a sizes value of 128 characters, or none,
// fails as a version error.
std::vector<RecordCase> PatchCases()
{
    std::vector<RecordCase> cases = CommonCases(UPDT_ERR_PATCH_VERSION);
    cases.push_back({"NoUnique", With([](Keys &k) { k.unique = kAbsent; }), -1, UPDT_ERR_PATCH_UNIQUE, 0});
    cases.push_back({"SizeOf128IsMissing", With([](Keys &k) { k.sizes = std::string(128, '1'); }), -1,
                     UPDT_ERR_PATCH_VERSION, 0});
    cases.push_back({"SizesAbsent", With([](Keys &k) { k.sizes = kAbsent; }), -1, UPDT_ERR_PATCH_VERSION, 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, PatchRecord, ::testing::ValuesIn(PatchCases()), NameOfCase);

// 127 nines exceed the largest signed 64-bit number, so each size read from that key is clamped to
// INT64_MAX.
TEST(PatchRecordSizes, ConvertAsSigned64BitNumbersThatSaturate)
{
    TempDir dir;
    Keys keys;
    keys.sizes = std::string(127, '9');
    WritePatch(dir.path, keys);
    // A second "extractsize" line is appended; because the first line of a key counts, " -12kb" is
    // ignored.
    WriteFile(dir / "VERSION", testutil::ReadFile(dir / "VERSION") + Line("extractsize", " -12kb"));
    PATCH_VERSION_INFO info = {};
    int code = 0;
    ASSERT_EQ(UPDTGetPatchVersionInfo(dir.path.c_str(), &info, &code), 0);
    EXPECT_EQ(info.extractsize, INT64_MAX); // the first line of a key counts
    EXPECT_EQ(info.packageextractsize, INT64_MAX);
    EXPECT_EQ(info.quorhdpackimgextractsize, INT64_MAX);
}

// The patch's "VERSION" must be a non-empty regular file its owner may read.
struct FileCase {
    std::string name;
    void (*make)(const std::string &path);
};

class PatchVersionFile : public ::testing::TestWithParam<FileCase> {};

// Every file case fails the same way, with UPDT_ERR_PATCH_VERSION.
TEST_P(PatchVersionFile, IsRefusedWithCode7)
{
    TempDir dir;
    GetParam().make(dir / "VERSION");
    PATCH_VERSION_INFO info = {};
    int code = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path.c_str(), &info, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_PATCH_VERSION);
}

INSTANTIATE_TEST_SUITE_P(
    Records, PatchVersionFile,
    ::testing::Values(FileCase{"Empty", [](const std::string &path) { WriteFile(path, ""); }},
                      FileCase{"Directory", [](const std::string &path) { std::filesystem::create_directory(path); }},
                      FileCase{"Missing", [](const std::string &) {}},
                      FileCase{"Mode0200",
                               [](const std::string &path) {
                                   // The content is valid, so only the write-only mode 0200 makes
                                   // the read fail.
                                   WritePatch(std::filesystem::path(path).parent_path(), Keys{});
                                   chmod(path.c_str(), 0200);
                               }}),
    NameOfCase);

// A null path still sets the reader's code; a null record with a null code pointer only returns
// -1.
TEST(VersionRecords, NullArgumentsFailWithTheReadersCode)
{
    SYS_VERSION_INFO sys = {};
    PATCH_VERSION_INFO patch = {};
    int code = 0;
    EXPECT_EQ(UPDTGetSysVersionInfo(nullptr, &sys, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_SYS_VERSION);
    EXPECT_EQ(UPDTGetPatchVersionInfo(nullptr, &patch, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_PATCH_VERSION);
    EXPECT_EQ(UPDTGetSysVersionInfo("/", nullptr, nullptr), -1);
}

// An absent build key counts as missing, so the record keeps buildnumber 42.
TEST(VersionRecords, AFailureLeavesTheRecordAsItWas)
{
    TempDir dir;
    WritePatch(dir.path, With([](Keys &k) { k.build = kAbsent; }));
    PATCH_VERSION_INFO info = {};
    info.buildnumber = 42;
    int code = 0;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path.c_str(), &info, &code), -1);
    EXPECT_EQ(info.buildnumber, 42);
}

// Log lines, read from the sandbox's syslog.
TEST(VersionRecords, LogsWhatFailedExceptAMissingPatchUnique)
{
    // Outside the sandbox, the test runs itself again inside and checks the syslog that run wrote.
    // The paths logged show root and "/etc.defaults" joined with "//".
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged("the file [/tmp/empty/VERSION]")) << ::testing::PrintToString(run.syslog);
        EXPECT_TRUE(run.Logged("fail to read company in /tmp/sys//etc.defaults/rudorezi.conf"));
        EXPECT_TRUE(run.Logged("bad buildnumber or version of patch in [/tmp/old/VERSION]: 7400, 0, 99"));
        EXPECT_TRUE(run.Logged("fail to read porduct version in /tmp/sys2//etc.defaults/VERSION"));
        // A patch without a unique key fails without logging, so its path must appear on no line.
        for (const auto &line : run.syslog)
            EXPECT_EQ(line.find("/tmp/nounique"), std::string::npos) << line;
        return;
    }
    PATCH_VERSION_INFO patch = {};
    SYS_VERSION_INFO sys = {};
    int code = 0;
    WriteFile("/tmp/empty/VERSION", "");
    EXPECT_EQ(UPDTGetPatchVersionInfo("/tmp/empty", &patch, &code), -1);
    WriteSystem("/tmp/sys", With([](Keys &k) { k.unique = kAbsent; }));
    EXPECT_EQ(UPDTGetSysVersionInfo("/tmp/sys", &sys, &code), -1);
    WritePatch("/tmp/old", With([](Keys &k) { k.major = "0"; k.minor = "99"; }));
    EXPECT_EQ(UPDTGetPatchVersionInfo("/tmp/old", &patch, &code), -1);
    // A 40-character product version is logged, yet the read still returns 0.
    WriteSystem("/tmp/sys2", With([](Keys &k) { k.product = std::string(40, 'p'); }));
    EXPECT_EQ(UPDTGetSysVersionInfo("/tmp/sys2", &sys, &code), 0);
    WritePatch("/tmp/nounique", With([](Keys &k) { k.unique = kAbsent; }));
    EXPECT_EQ(UPDTGetPatchVersionInfo("/tmp/nounique", &patch, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_PATCH_UNIQUE);
}

} // namespace
