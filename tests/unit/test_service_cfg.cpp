// Service configuration store and queries, inside a sandbox whose "/usr/quor" and "/run" are
// the test's own, so that the three layers sit at their fixed paths.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "harness/inside.h"
#include "unit/service_cfg_fixtures.h"
#include "unit/test_proc_helpers.h"
#include "unit/test_util.h"
#include "vlibc.h"

namespace {

namespace fs = std::filesystem;
namespace fx = servicecfg_fixtures;

constexpr char kBaseDir[] = "/usr/quor/etc/quorservice.d";
constexpr char kOverrideDir[] = "/usr/quor/etc/quorservice.override";
constexpr char kRunDir[] = "/run/quorservice/service";

// BasePath("svc") gives "/usr/quor/etc/quorservice.d/svc.cfg". The three helpers join without
// checking the name, so the refused-argument cases pass their bad names straight to the library
// instead of through these.
std::string BasePath(const std::string &service) { return std::string(kBaseDir) + "/" + service + ".cfg"; }
std::string OverridePath(const std::string &service) { return std::string(kOverrideDir) + "/" + service + ".cfg"; }
// RunPath("abcdefghij") is "/run/quorservice/service/abcdefghij.cfg", 39 characters, which is why
// the path test below expects it to fit a 40-byte buffer with its terminator.
std::string RunPath(const std::string &service) { return std::string(kRunDir) + "/" + service + ".cfg"; }

// Outside: runs the current test in a fresh sandbox, hands its syslog lines to *pLog and
// answers false. Inside: answers true, and the test goes on there.
bool EnterSandbox(std::vector<std::string> *pLog = nullptr)
{
    // In the child the same test body runs again, sees true here and goes on to the part that
    // touches the fixed paths.
    if (sandbox::Inside())
        return true;
    // A new box for each call, so every parameterised case starts from its own sandbox.
    sandbox::Sandbox box;
    sandbox::RunResult run = sandbox::RunCurrentTestInside(box);
    // Both conditions are needed. A child that exits 0 without having run the test would pass on
    // the status alone, while gtest's summary line proves exactly one test ran and passed.
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    // The log is only handed over on request. Callers check its lines back outside, after the
    // child's run has finished.
    if (pLog != nullptr)
        *pLog = run.syslog;
    return false;
}

// A substring match on any line. An empty log answers false for every needle.
bool Logged(const std::vector<std::string> &log, const std::string &needle)
{
    for (const auto &line : log) {
        if (line.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Deleter that drops the reference Json holds. unique_ptr never calls it for a null pointer, so a
// failed parse needs no special handling.
struct JsonPutter {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Json = std::unique_ptr<json_object, JsonPutter>;

// json-c answers null both for unparsable text and for the text "null", so ParseText returns an
// empty Json in both cases.
Json ParseText(const std::string &text) { return Json(json_tokener_parse(text.c_str())); }
Json ParseFile(const std::string &path) { return Json(json_object_from_file(path.c_str())); }

// Owns a list and frees, on destruction, whatever pointer p holds at that moment. Library calls
// are handed &p and may replace it, so code must always go through list.p.
struct List {
    VLIBC_LIST *p = VLIBCListAlloc(512);
    ~List() { VLIBCListFree(p); }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> entries;
        // Copies each entry out as a std::string, so the vector outlives the list.
        for (int i = 0; i < p->count; ++i)
            entries.emplace_back(VLIBCListGet(p, i));
        return entries;
    }
};

// Each append gets &list.p, so the pointer the wrapper ends up freeing is the one left by the last
// append.
List MakeList(const std::vector<std::string> &entries)
{
    List list;
    for (const auto &entry : entries)
        VLIBCListAppend(&list.p, entry.c_str());
    return list;
}

// Reads one item type of the merged configuration into a fresh list. A nonzero answer is recorded
// as a failure, but whatever entries were gathered are still returned.
std::vector<std::string> Item(const char *szService, int type)
{
    List list;
    EXPECT_EQ(QUORServiceCfgConfigInfoGet(szService, type, &list.p), 0);
    return list.Entries();
}

// Whether check answers true in a forked child running as nobody.
bool TrueAsNobody(const std::function<bool()> &check)
{
    // The group is dropped before the user, because once the uid is 65534 the process may no
    // longer change its gid. && runs check only after both succeed, and the child exits 0 only if
    // all three hold.
    return proctest::RunInChild([&] {
               return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 && check() ? 0 : 1;
           }) == 0;
}

using testutil::Names;

// ---- format check ----

struct ValidateCase {
    const char *name;
    const char *szJson;   // the file's text; a directory or a FIFO stands at the path when null
    mode_t kind;          // S_IFREG, S_IFDIR or S_IFIFO
    int code;             // 0 for a valid file
    const char *szLogged; // the row's or the parser's line
};
// Each case writes one base file at the fixed path, validates it, and checks both the answer and
// which log lines appeared.
class ServiceCfgValidate : public ::testing::TestWithParam<ValidateCase> {};

// Outside, only the child's log is examined. Inside, the file is built and validated.
TEST_P(ServiceCfgValidate, AnswersAndLogsTheFirstFailingRow)
{
    const ValidateCase &c = GetParam();
    std::vector<std::string> log;
    if (!EnterSandbox(&log)) {
        // Valid files carry no line to look for.
        if (c.szLogged != nullptr) {
            EXPECT_TRUE(Logged(log, c.szLogged)) << ::testing::PrintToString(log);
        }
        // True only for a format error whose line is not the parser's "json format" one, meaning a
        // row check failed. NoInitJobMap gives true; Empty gives false (its line holds "json
        // format"); Directory gives false (its code is a read error). For valid files code is 0,
        // so && stops before a null szLogged is turned into a string.
        const bool rowFailed =
            c.code == VLIBC_ERR_BAD_FORMAT && std::string(c.szLogged).find("json format") == std::string::npos;
        EXPECT_EQ(Logged(log, "svc.cfg] CheckFromat failed"), rowFailed) << ::testing::PrintToString(log);
        // glibc prints "(null)" for a null %s argument, so this catches a message built from a
        // missing value.
        EXPECT_FALSE(Logged(log, "(null)"));
        return;
    }
    const std::string path = BasePath("svc");
    fs::create_directories(kBaseDir);
    if (c.kind == S_IFREG)
        testutil::WriteFile(path, c.szJson);
    else if (c.kind == S_IFDIR)
        fs::create_directories(path);
    else
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Validate only answers 0 or -1; the specific failure is read afterwards from
    // VLIBCErrorGetCode.
    EXPECT_EQ(QUORServiceCfgValidate(path.c_str()), c.code == 0 ? 0 : -1);
    if (c.code != 0) {
        EXPECT_EQ(VLIBCErrorGetCode(), c.code);
    }
}

// JsonNull: json-c parses "null" to a null object, so it is reported like unparsable text, not
// like a wrong root type such as TopArray.
INSTANTIATE_TEST_SUITE_P(
    Files, ServiceCfgValidate,
    ::testing::Values(
        ValidateCase{"Minimal", fx::kMinimal, S_IFREG, 0, nullptr},
        ValidateCase{"Full", fx::kFull, S_IFREG, 0, nullptr},
        ValidateCase{"NoInitJobMap", fx::kNoInitJobMap, S_IFREG, VLIBC_ERR_BAD_FORMAT,
                     "required key [init_job_map] not exist"},
        ValidateCase{"EmptyVolume", fx::kEmptyVolume, S_IFREG, VLIBC_ERR_BAD_FORMAT, "[volume] json array is empty"},
        ValidateCase{"AutoStartNumber", fx::kAutoStartNumber, S_IFREG, VLIBC_ERR_BAD_FORMAT,
                     "[auto_start] json type is not correct"},
        ValidateCase{"AutoStartNull", fx::kAutoStartNull, S_IFREG, VLIBC_ERR_BAD_FORMAT,
                     "required key [auto_start] not exist"},
        ValidateCase{"TopArray", fx::kTopArray, S_IFREG, VLIBC_ERR_BAD_FORMAT, "[root] is not a json type object"},
        ValidateCase{"ResourceNotObject", fx::kResourceNotObject, S_IFREG, VLIBC_ERR_BAD_FORMAT,
                     "[required_resource] is not a json type object"},
        ValidateCase{"NoUpstart", fx::kNoUpstart, S_IFREG, VLIBC_ERR_BAD_FORMAT, "required key [upstart] not exist"},
        ValidateCase{"Empty", "", S_IFREG, VLIBC_ERR_BAD_FORMAT, "svc.cfg] is not a json format file."},
        ValidateCase{"Unclosed", "{", S_IFREG, VLIBC_ERR_BAD_FORMAT, "svc.cfg] is not a json format file."},
        ValidateCase{"JsonNull", "null", S_IFREG, VLIBC_ERR_BAD_FORMAT, "svc.cfg] is not a json format file."},
        ValidateCase{"Directory", nullptr, S_IFDIR, VLIBC_ERR_READ, "Failed to read ["},
        ValidateCase{"Fifo", nullptr, S_IFIFO, VLIBC_ERR_READ, "Failed to read ["}),
    NameOfCase);

// ---- size bound ----

// A valid base file made size bytes long: padded with blanks up to the bound, past it extended
// sparsely, so that a file of a terabyte costs nothing on disk.
void WriteFileOfSize(const std::string &path, off_t size)
{
    // At the bound, the minimal text of n bytes gets bound minus n blanks, giving exactly the
    // bound in bytes, and truncate changes nothing. Above it, only the text is written and
    // truncate extends the file with a hole.
    const std::string text = fx::kMinimal;
    testutil::WriteFile(path, size <= QUOR_SERVICE_CFG_MAX_BYTES ? text + std::string(size - text.size(), ' ') : text);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

struct SizeCase {
    const char *name;
    off_t size;
    int code; // 0: read and valid
};
class ServiceCfgSize : public ::testing::TestWithParam<SizeCase> {};

// The size is bounded before anything is allocated for it: a huge layer file is refused with a
// line naming it, never read, whatever its size says.
TEST_P(ServiceCfgSize, IsBoundedBeforeTheFileIsRead)
{
    std::vector<std::string> log;
    if (!EnterSandbox(&log)) {
        EXPECT_EQ(Logged(log, "svc.cfg] holds " + std::to_string(GetParam().size) + " bytes, more than the " +
                                  std::to_string(QUOR_SERVICE_CFG_MAX_BYTES)),
                  GetParam().code != 0)
            << ::testing::PrintToString(log);
        return;
    }
    fs::create_directories(kBaseDir);
    WriteFileOfSize(BasePath("svc"), GetParam().size);
    EXPECT_EQ(QUORServiceCfgValidate(BasePath("svc").c_str()), GetParam().code == 0 ? 0 : -1);
    if (GetParam().code != 0) {
        EXPECT_EQ(VLIBCErrorGetCode(), GetParam().code);
    }
    // Taken into Json so the returned object's reference is dropped. The test expects null exactly
    // when the base file was refused.
    Json root(QUORServiceCfgRootObjectGet("svc"));
    EXPECT_EQ(root != nullptr, GetParam().code == 0);
}

// off_t{1} << 40 is 1099511627776 bytes; written sparsely, it costs only the few bytes of text.
INSTANTIATE_TEST_SUITE_P(Sizes, ServiceCfgSize,
                         ::testing::Values(SizeCase{"AtTheBound", QUOR_SERVICE_CFG_MAX_BYTES, 0},
                                           SizeCase{"OneByteOver", QUOR_SERVICE_CFG_MAX_BYTES + 1, VLIBC_ERR_READ},
                                           SizeCase{"SparseTebibyte", off_t{1} << 40, VLIBC_ERR_READ}),
                         NameOfCase);

// An override or run layer over the bound is not taken for an empty one and overwritten.
TEST(ServiceCfgSize, AHugeUpperLayerIsKept)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    fs::create_directories(kOverrideDir);
    WriteFileOfSize(OverridePath("svc"), off_t{1} << 40);
    List volumes = MakeList({"v1"});
    // Setting volumes has to read the override layer to merge into it. With that read refused, the
    // call is expected to give up with a read error.
    EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_VOLUME, volumes.p), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_READ);
    // The unchanged size of one tebibyte shows the file was not rewritten.
    EXPECT_EQ(fs::file_size(OverridePath("svc")), uintmax_t{1} << 40);
}

TEST(ServiceCfgEnum, ListsValidFilesAndMovesOnlyInvalidCfgFilesAside)
{
    if (!EnterSandbox())
        return;
    // a.cfg is valid, b.cfg lacks init_job_map, and c.txt is neither JSON nor a .cfg file.
    testutil::WriteFile(BasePath("a"), fx::kMinimal);
    testutil::WriteFile(BasePath("b"), fx::kNoInitJobMap);
    testutil::WriteFile(std::string(kBaseDir) + "/c.txt", "not json");
    List paths;
    ASSERT_EQ(QUORServiceCfgEnum(&paths.p), 0);
    EXPECT_EQ(paths.Entries(), std::vector<std::string>{BasePath("a")});
    // Only the invalid .cfg went into an "error" subdirectory; c.txt stays, though unparsable,
    // because it is not a .cfg file.
    EXPECT_EQ(Names(kBaseDir), (std::vector<std::string>{"a.cfg", "c.txt", "error"}));
    EXPECT_EQ(Names(std::string(kBaseDir) + "/error"), std::vector<std::string>{"b.cfg"});

    List names;
    // The service enumeration answers bare names: "a", not the path.
    ASSERT_EQ(QUORServiceEnum(&names.p), 0);
    EXPECT_EQ(names.Entries(), std::vector<std::string>{"a"});
}

// A base file that cannot be read may be sound: it stays where it is.
TEST(ServiceCfgEnum, LeavesAnUnreadableFileInPlace)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("a"), fx::kMinimal);
    // Mode 0 does not stop root, so the check below runs as nobody, for whom the file really
    // cannot be read.
    ASSERT_EQ(chmod(BasePath("a").c_str(), 0), 0);
    EXPECT_TRUE(TrueAsNobody([] {
        List paths;
        // The unreadable file is neither listed nor an error for the whole enumeration.
        return QUORServiceCfgEnum(&paths.p) == 0 && paths.p->count == 0;
    }));
    // Checked in the parent after the child exited: nothing was moved into "error".
    EXPECT_EQ(Names(kBaseDir), std::vector<std::string>{"a.cfg"});
}

// ---- run key, merged view ----

struct RunkeyCase {
    const char *name;
    const char *szBase;
    const char *szOverride; // nullptr: no file
    const char *szRun;
    // The cases show yes giving 1, no giving 2 and paused giving 3.
    int runkey;             // -1: refused with VLIBC_ERR_BAD_FORMAT
};
class ServiceCfgRunkey : public ::testing::TestWithParam<RunkeyCase> {};

TEST_P(ServiceCfgRunkey, ComesFromTheMergedLayers)
{
    if (!EnterSandbox())
        return;
    const RunkeyCase &c = GetParam();
    testutil::WriteFile(BasePath("svc"), c.szBase);
    if (c.szOverride != nullptr)
        testutil::WriteFile(OverridePath("svc"), c.szOverride);
    if (c.szRun != nullptr)
        testutil::WriteFile(RunPath("svc"), c.szRun);
    int runkey = 0;
    // Negative runkey is a case expected to be refused.
    if (c.runkey < 0) {
        EXPECT_EQ(QUORServiceCfgServiceRunkeyGet("svc", &runkey), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_FORMAT);
    } else {
        EXPECT_EQ(QUORServiceCfgServiceRunkeyGet("svc", &runkey), 0);
        EXPECT_EQ(runkey, c.runkey);
    }
    // Enabled answers 1 for runkeys 1 and 3 and 0 otherwise, refused cases included.
    EXPECT_EQ(QUORServiceIsEnabled("svc"), c.runkey == 1 || c.runkey == 3 ? 1 : 0);
}

std::string BaseWithAutoStart(const char *szValue)
{
    // BaseWithAutoStart("yes") gives {"init_job_map": {"upstart": ["svc"]}, "auto_start": "yes"}.
    return std::string(R"({"init_job_map": {"upstart": ["svc"]}, "auto_start": ")") + szValue + "\"}";
}
// Cases below keep c_str() pointers into these. They are defined earlier in the same translation
// unit, so they are initialised first and live for the whole program.
const std::string kBaseYes = BaseWithAutoStart("yes");
const std::string kBasePaused = BaseWithAutoStart("PAUSED");
const std::string kBaseEnabled = BaseWithAutoStart("enabled");
const std::string kBaseNo = BaseWithAutoStart("No");

// "No" giving 2 shows the match ignores case, "PAUSED" is taken as pause, and "enabled" is
// refused. The run layer beats the override, and an unparsable override counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Layers, ServiceCfgRunkey,
    ::testing::Values(RunkeyCase{"BaseYes", kBaseYes.c_str(), nullptr, nullptr, 1},
                      RunkeyCase{"BaseNoAnyCase", kBaseNo.c_str(), nullptr, nullptr, 2},
                      RunkeyCase{"OverrideNo", kBaseYes.c_str(), fx::kOverrideDisabled, nullptr, 2},
                      RunkeyCase{"RunPauseYes", kBaseYes.c_str(), nullptr, fx::kRunPaused, 3},
                      RunkeyCase{"RunWinsOverOverride", kBaseYes.c_str(), R"({"pause": "no"})", fx::kRunPaused, 3},
                      RunkeyCase{"BasePausedCutToPause", kBasePaused.c_str(), nullptr, nullptr, 3},
                      RunkeyCase{"BaseEnabled", kBaseEnabled.c_str(), nullptr, nullptr, -1},
                      RunkeyCase{"UnparsableOverrideReadsEmpty", kBaseYes.c_str(), "{", nullptr, 1}),
    NameOfCase);

TEST(ServiceCfgMerge, ALaterLayerReplacesATopLevelMemberWhole)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    testutil::WriteFile(OverridePath("svc"), fx::kOverrideSysvOnly);
    // The merged view of all layers. The override's init_job_map replaces the base one rather than
    // being merged into it, so base's upstart key is gone.
    Json view(QUORServiceCfgRootObjectGet("svc"));
    ASSERT_TRUE(view);
    json_object *pJobs = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(view.get(), "init_job_map", &pJobs));
    EXPECT_FALSE(json_object_object_get_ex(pJobs, "upstart", nullptr));
    EXPECT_TRUE(json_object_object_get_ex(pJobs, "sysv", nullptr));
}

TEST(ServiceCfgMerge, AnOverrideThatIsNoObjectIsRemovedOnRead)
{
    std::vector<std::string> log;
    if (!EnterSandbox(&log)) {
        // The child's log must show that the non-object override was noticed and its file removed.
        EXPECT_TRUE(Logged(log, "Incorrect object format on service [svc] type [1] config, remove file ["));
        return;
    }
    testutil::WriteFile(BasePath("svc"), kBaseYes);
    testutil::WriteFile(OverridePath("svc"), fx::kOverrideArray);
    testutil::WriteFile(RunPath("svc"), fx::kRunPaused);
    int runkey = 0;
    // The read still succeeds, with runkey 3 taken from the run layer over the base's yes.
    EXPECT_EQ(QUORServiceCfgServiceRunkeyGet("svc", &runkey), 0);
    EXPECT_EQ(runkey, 3);
    EXPECT_FALSE(fs::exists(OverridePath("svc")));
}

TEST(ServiceCfgMerge, AnObjectMergedIntoItselfStaysWhole)
{
    Json obj = ParseText(fx::kFull);
    ASSERT_TRUE(obj);
    const std::string before = json_object_to_json_string(obj.get());
    // Merge takes the source first and the destination second. A source equal to the destination,
    // a null source and an array source must each leave the destination's text unchanged.
    QUORServiceCfgObjectMerge(obj.get(), obj.get());
    EXPECT_EQ(json_object_to_json_string(obj.get()), before);
    QUORServiceCfgObjectMerge(nullptr, obj.get());
    Json array = ParseText(fx::kOverrideArray);
    QUORServiceCfgObjectMerge(array.get(), obj.get());
    EXPECT_EQ(json_object_to_json_string(obj.get()), before);
}

struct MemberMergeCase {
    const char *name;
    const char *szDest;
    std::vector<const char *> srcPath; // the keys that lead from the destination to the source
    const char *szMerged;              // the destination afterwards, member order included
};

class ServiceCfgMergeMember : public ::testing::TestWithParam<MemberMergeCase> {
protected:
    // Follows the keys and returns a borrowed pointer, without taking a reference.
    // json_object_object_get_ex answers false for a non-object, so a path through a number yields
    // null.
    static json_object *Member(json_object *pDest, const std::vector<const char *> &path)
    {
        json_object *pObj = pDest;
        for (const char *szKey : path) {
            if (!json_object_object_get_ex(pObj, szKey, &pObj))
                return nullptr;
        }
        return pObj;
    }
    static std::string Plain(json_object *pObj)
    {
        // Plain output has no spaces, so it compares directly with the literal szMerged, member
        // order included.
        return json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN);
    }
};

// The source only borrowed from the destination: the merge replaces the member that held it.
TEST_P(ServiceCfgMergeMember, ABorrowedSourceIsMergedWhole)
{
    const MemberMergeCase &c = GetParam();
    Json dest = ParseText(c.szDest);
    // pSrc is owned only by dest. In ReplacesItsParentThenAddsTheRest, merging dest.a into
    // {"a":{"a":1,"b":2},"c":3} gives {"c":3,"a":1,"b":2}: key "a" ends up after "c", holding 1,
    // followed by "b".
    json_object *pSrc = Member(dest.get(), c.srcPath);
    ASSERT_TRUE(pSrc);
    QUORServiceCfgObjectMerge(pSrc, dest.get());
    EXPECT_EQ(Plain(dest.get()), c.szMerged);
}

// A source the caller holds a reference on is left as it was.
TEST_P(ServiceCfgMergeMember, AHeldSourceStaysIntact)
{
    const MemberMergeCase &c = GetParam();
    Json dest = ParseText(c.szDest);
    // json_object_get adds a reference, so the source survives its member in dest being replaced.
    // Json src drops that reference at scope end.
    Json src(json_object_get(Member(dest.get(), c.srcPath)));
    ASSERT_TRUE(src);
    const std::string before = Plain(src.get());
    QUORServiceCfgObjectMerge(src.get(), dest.get());
    EXPECT_EQ(Plain(dest.get()), c.szMerged);
    // The caller's reference means the merge must read the source without altering it.
    EXPECT_EQ(Plain(src.get()), before);
}

INSTANTIATE_TEST_SUITE_P(
    SourceInsideDestination, ServiceCfgMergeMember,
    ::testing::Values(
        MemberMergeCase{"UnderItsOwnKey", R"({"inner":{"inner":5}})", {"inner"}, R"({"inner":5})"},
        MemberMergeCase{"ReplacesItsParentThenAddsTheRest", R"({"a":{"a":1,"b":2},"c":3})", {"a"},
                        R"({"c":3,"a":1,"b":2})"},
        MemberMergeCase{"TwoLevelsDown", R"({"a":{"b":{"a":7}}})", {"a", "b"}, R"({"a":7})"},
        MemberMergeCase{"NoKeyInCommon", R"({"a":{"x":1}})", {"a"}, R"({"a":{"x":1},"x":1})"}),
    NameOfCase);

TEST(ServiceCfgStringValue, AbsentLeavesTheBufferAndALongValueIsCut)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kFull);
    // Four letters fit: "full" plus the terminator fills the five bytes exactly.
    char szBuf[5] = "old";
    // Absent key answers 0 and writes nothing, so "old" survives.
    EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "missing", szBuf, sizeof(szBuf)), 0);
    EXPECT_STREQ(szBuf, "old");
    EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "service_name", szBuf, sizeof(szBuf)), 1);
    EXPECT_STREQ(szBuf, "full");
    // A size of 3 leaves room for two characters and the terminator: "Fu", still answering 1.
    EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "display_name", szBuf, 3), 1);
    EXPECT_STREQ(szBuf, "Fu");
    // A present key whose value is not taken as a string answers -1 with a format error.
    EXPECT_EQ(QUORServiceCfgStringValueGet("svc", "custom", szBuf, sizeof(szBuf)), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_FORMAT);
    EXPECT_EQ(QUORServiceIsPackage("svc"), 1);
}

// ---- items ----

TEST(ServiceCfgItems, CustomComesFromTheTopLevelOnlyWithoutDuplicates)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    testutil::WriteFile(BasePath("full"), fx::kFull);
    // The minimal file has no custom entries, so the item is empty.
    EXPECT_EQ(Item("svc", SERVICE_CONFIG_TYPE_CUSTOM), std::vector<std::string>{});
    testutil::WriteFile(RunPath("svc"), fx::kRunCustomTwice);
    List list = MakeList({"more"});
    // Get appends to the list it is handed: "more" stays first, and the run layer's custom entries
    // contribute "keep" once.
    ASSERT_EQ(QUORServiceCfgConfigInfoGet("svc", SERVICE_CONFIG_TYPE_CUSTOM, &list.p), 0);
    EXPECT_EQ(list.Entries(), (std::vector<std::string>{"more", "keep"}));
    EXPECT_EQ(Item("full", SERVICE_CONFIG_TYPE_VOLUME), std::vector<std::string>{"volume1"});
}

TEST(ServiceCfgItems, SetVolumesMakesTheOverrideLayerWithExactModes)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    ASSERT_FALSE(fs::exists(kOverrideDir));
    // A restrictive umask during the set shows the directory's 0755 and the file's 0644 are set
    // explicitly rather than inherited. It is put to 022 afterwards.
    umask(077);
    List volumes = MakeList({"v1", "v2"});
    EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_VOLUME, volumes.p), 0);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(kOverrideDir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(stat(OverridePath("svc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    Json written = ParseFile(OverridePath("svc"));
    Json expected = ParseText(R"({"required_resource": {"volume": ["v1", "v2"]}})");
    EXPECT_TRUE(json_object_equal(written.get(), expected.get())) << json_object_to_json_string(written.get());
    // A lone svc.cfg means no temporary was left beside it.
    EXPECT_EQ(Names(kOverrideDir), std::vector<std::string>{"svc.cfg"});
    EXPECT_EQ(Item("svc", SERVICE_CONFIG_TYPE_VOLUME), (std::vector<std::string>{"v1", "v2"}));
    // Volumes go to the override layer; the base file is byte for byte what was written.
    EXPECT_EQ(testutil::ReadFile(BasePath("svc")), fx::kMinimal);
}

TEST(ServiceCfgItems, AnEmptyListRemovesTheItemAndKeepsTheRest)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    testutil::WriteFile(RunPath("svc"), fx::kRunCustom);
    // A list with no entries. Custom is written to the run layer, where the item's key is removed
    // and "other" is kept.
    List empty;
    EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_CUSTOM, empty.p), 0);
    Json written = ParseFile(RunPath("svc"));
    Json expected = ParseText(R"({"other": "kept"})");
    EXPECT_TRUE(json_object_equal(written.get(), expected.get())) << json_object_to_json_string(written.get());
}

// Unparsable override: read as empty, and the next write puts a sound file in its place.
TEST(ServiceCfgItems, AnUnparsableOverrideIsReplacedByTheNextWrite)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    testutil::WriteFile(OverridePath("svc"), "{");
    List shares = MakeList({"homes"});
    EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_SHARE, shares.p), 0);
    Json written = ParseFile(OverridePath("svc"));
    Json expected = ParseText(R"({"required_resource": {"share": ["homes"]}})");
    EXPECT_TRUE(json_object_equal(written.get(), expected.get()));
}

TEST(ServiceCfgItems, AFailedRenameLeavesNoTemporary)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    // A non-empty directory where the run file belongs makes the final rename fail.
    fs::create_directories(RunPath("svc") + "/inside");
    List custom = MakeList({"keep"});
    EXPECT_EQ(QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_CUSTOM, custom.p), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_RENAME);
    // Only that directory remains, so the temporary was removed after the failed rename.
    EXPECT_EQ(Names(kRunDir), std::vector<std::string>{"svc.cfg"});
}

// A layer file another user cannot read is not taken for an empty one and overwritten.
TEST(ServiceCfgItems, AnUnreadableOverrideIsKept)
{
    if (!EnterSandbox())
        return;
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    testutil::WriteFile(OverridePath("svc"), fx::kOverrideDisabled);
    // With the directory open to all, a write by nobody could succeed; only the unreadable 0600
    // file should stop it.
    ASSERT_EQ(chmod(kOverrideDir, 0777), 0);
    ASSERT_EQ(chmod(OverridePath("svc").c_str(), 0600), 0);
    EXPECT_TRUE(TrueAsNobody([] {
        List volumes = MakeList({"v1"});
        return QUORServiceCfgConfigInfoSet("svc", SERVICE_CONFIG_TYPE_VOLUME, volumes.p) == -1 &&
               VLIBCErrorGetCode() == VLIBC_ERR_READ;
    }));
    // Content and directory listing are unchanged, so the file was neither overwritten nor joined
    // by a temporary.
    EXPECT_EQ(testutil::ReadFile(OverridePath("svc")), fx::kOverrideDisabled);
    EXPECT_EQ(Names(kOverrideDir), std::vector<std::string>{"svc.cfg"});
}

// ---- refused arguments ----

struct RefusedCase {
    const char *name;
    const char *szService;
    int location;
    int type;
};
class ServiceCfgRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ServiceCfgRefused, WithBadParameterAndNoFile)
{
    if (!EnterSandbox())
        return;
    const RefusedCase &c = GetParam();
    testutil::WriteFile(BasePath("svc"), fx::kMinimal);
    char szPath[4095];
    List list = MakeList({"v"});
    // Type 0 marks a case about the name or location; any other type is an item mask under test.
    if (c.type == 0) {
        EXPECT_EQ(QUORServiceCfgConfigPathGet(c.location, c.szService, szPath, sizeof(szPath)), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        Json obj = ParseText("{}");
        EXPECT_EQ(QUORServiceCfgRootObjectSet(c.szService, obj.get(), c.location), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        // Locations 0 to 2 are the accepted ones, so only the bad-name cases reach the item set,
        // which picks the layer itself.
        if (c.location >= 0 && c.location <= 2) { // a bad name, refused on the way to the item's layer too
            EXPECT_EQ(QUORServiceCfgConfigInfoSet(c.szService, SERVICE_CONFIG_TYPE_CUSTOM, list.p), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        }
    } else {
        EXPECT_EQ(QUORServiceCfgConfigInfoGet(c.szService, c.type, &list.p), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(QUORServiceCfgConfigInfoSet(c.szService, c.type, list.p), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    // A refused call must create nothing. OverridePath("../x") would resolve to
    // /usr/quor/etc/x.cfg, hence that check.
    EXPECT_FALSE(fs::exists("/usr/quor/etc/quorservice.override"));
    EXPECT_FALSE(fs::exists("/run/quorservice"));
    EXPECT_FALSE(fs::exists("/usr/quor/etc/x.cfg"));
}

// TwoBits sets two item bits at once, and 0x200 is a bit the library does not accept; both are
// refused like bad names.
INSTANTIATE_TEST_SUITE_P(Arguments, ServiceCfgRefused,
                         ::testing::Values(RefusedCase{"EmptyName", "", 2, 0}, RefusedCase{"NameWithSlash", "a/b", 2, 0},
                                           RefusedCase{"DotDot", "..", 1, 0}, RefusedCase{"Dot", ".", 1, 0},
                                           RefusedCase{"UpAndAcross", "../x", 1, 0},
                                           RefusedCase{"Layer3", "svc", 3, 0}, RefusedCase{"LayerMinus1", "svc", -1, 0},
                                           RefusedCase{"TwoBits", "svc", 0, 0x03},
                                           RefusedCase{"BitOutsideTheTable", "svc", 0, 0x200}),
                         NameOfCase);

TEST(ServiceCfgPath, TooLongForTheBufferIsRefusedNotCut)
{
    char szPath[40];
    // "abcdefghijk" makes a 40-character path, needing 41 bytes with its terminator, one more than
    // the buffer. It is refused instead of being cut.
    EXPECT_EQ(QUORServiceCfgConfigPathGet(2, "abcdefghijk", szPath, sizeof(szPath)), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QUORServiceCfgConfigPathGet(2, "abcdefghij", szPath, sizeof(szPath)), 0);
    EXPECT_STREQ(szPath, "/run/quorservice/service/abcdefghij.cfg");
}

} // namespace
