// Log lines that say what went wrong and what to do: a patch "VERSION" that cannot be used says
// why (missing, empty, no regular file, unreadable), and a flash backup that fails says how much
// room it needed and how much was free, beside the lines that callers look for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/update_device.h"

namespace {

using e2e::FileText;
using e2e::kPatchDir;

const std::string kVersion = std::string(kPatchDir) + "/VERSION";

struct VersionCase {
    std::string name;
    std::vector<std::string> args;
    void (*fault)(sandbox::Sandbox &box, const std::string &host);
    std::string fixedLine; // the line a caller looks for
    std::string why;
};

class VersionFileFault : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFileFault, IsNamedBesideTheFixedLine)
{
    const VersionCase &c = GetParam();
    sandbox::Sandbox box;
    e2e::MakeDevice(box);
    c.fault(box, box.Host(kVersion));
    const auto run = e2e::RunPatch(box, c.args);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_NE(run.exitStatus, 0) << log;
    EXPECT_TRUE(run.Logged(c.fixedLine)) << log;
    EXPECT_TRUE(run.Logged("[" + kVersion + "] " + c.why +
                           ": the patch needs it as a regular file of more than 0 bytes that its owner may read"))
        << log;
    EXPECT_FALSE(e2e::AnyFlashChange(box));
}

void Remove(sandbox::Sandbox &, const std::string &host) { std::filesystem::remove(host); }
void Empty(sandbox::Sandbox &, const std::string &host) { std::filesystem::resize_file(host, 0); }
void Directory(sandbox::Sandbox &, const std::string &host)
{
    std::filesystem::remove(host);
    std::filesystem::create_directory(host);
}
void WriteOnly(sandbox::Sandbox &, const std::string &host) { chmod(host.c_str(), 0200); }

const std::string kFullRunLine = "the file [" + kVersion + "]";
const std::string kSmallUpdateLine = "the file [" + kVersion + "] is not exist";

INSTANTIATE_TEST_SUITE_P(
    Faults, VersionFileFault,
    ::testing::Values(VersionCase{"Missing", {}, Remove, kFullRunLine, "is missing"},
                      VersionCase{"Empty", {}, Empty, kFullRunLine, "is empty"},
                      VersionCase{"Directory", {}, Directory, kFullRunLine, "is no regular file"},
                      VersionCase{"WriteOnly", {}, WriteOnly, kFullRunLine, "may not be read by its owner"},
                      VersionCase{"MissingInASmallUpdate", {"-r", "/volume1"}, Remove, kSmallUpdateLine,
                                  "is missing"}),
    NameOfCase);

// The generated chip's six windows: what the backup copies.
constexpr uint64_t kFlashBytes = 0x220000;

constexpr const char *kFiller = "/volume1/filler";

// A device on a volume of its own with only left bytes of room (a file fills the rest).
void MakeDeviceOnAFullVolume(sandbox::Sandbox &box, uint64_t left)
{
    box.SetVolumeSize(256ull << 20); // room for the patch, whatever build of the program it holds
    e2e::MakeDevice(box);
    struct statvfs st;
    ASSERT_EQ(statvfs(box.Host("/volume1").c_str(), &st), 0);
    const uint64_t room = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(room, left);
    const int filler = open(box.Host(kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    EXPECT_EQ(posix_fallocate(filler, 0, static_cast<off_t>(room - left)), 0);
    close(filler);
}

// A volume with less room left than the backup of the flash needs: the run ends with 15 before
// any change, and says how much was needed and how much was free.
TEST(FlashBackupRoom, TooFullAVolumeIsNamedWithTheRoomNeededAndFree)
{
    sandbox::Sandbox box;
    MakeDeviceOnAFullVolume(box, kFlashBytes / 2);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 15) << log;
    EXPECT_TRUE(run.Logged("fail to backup old patch info")) << log;
    EXPECT_TRUE(run.LoggedMatch("the backup into \\[/volume1/upd@te/b@ckup\\] needs " + std::to_string(kFlashBytes) +
                                " bytes, and only [0-9]+ were free when it started: make room on the volume"))
        << log;
    EXPECT_EQ(e2e::ChipChanges(box), "");
}

// A volume with room for the backup of the flash and not a byte more: the copy of the FIS
// directory and the run record beside it cannot be written, and the log says that the volume is
// full. The run ends with 15 before any change; once there is room, a clean run ends 0.
TEST(RunRecord, AFullVolumeIsNamedAsSuch)
{
    sandbox::Sandbox box;
    MakeDeviceOnAFullVolume(box, kFlashBytes);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, 15) << log;
    EXPECT_TRUE(run.LoggedMatch("fail to write the (run record \\[[^]]*\\]|copy \\[[^]]*\\] of the FIS directory): "
                                "No space left on device"))
        << log;
    EXPECT_EQ(e2e::ChipChanges(box), "");

    std::filesystem::remove(box.Host(kFiller));
    const auto clean = e2e::RunPatch(box);
    EXPECT_EQ(clean.exitStatus, 0) << ::testing::PrintToString(clean.syslog);
    EXPECT_NE(e2e::ChipChanges(box), "");
}

} // namespace
