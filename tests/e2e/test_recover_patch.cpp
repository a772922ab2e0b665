// The recovery check (-a): the recovery copy of the patch on a root partition against its list.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "common/case_name.h"
#include "e2e/e2e.h"
#include "unit/cksum_test_util.h"

using e2e::Updater;

namespace {

// The root partition handed to -a; the recovery copy the check reads lies below it, at kCopy.
constexpr const char *kRoot = "/tmp/root";
constexpr const char *kCopy = "/tmp/root/.quor/patch";

enum class Copy { Intact, ByteChanged, NoList };

struct CopyCase {
    const char *name;
    Copy copy;
    // The updater's expected exit status; a nonzero value also means the failure line must be
    // logged.
    int exitStatus;
};

class RecoverPatchCheck : public ::testing::TestWithParam<std::tuple<CopyCase, bool>> {};

TEST_P(RecoverPatchCheck, VerifiesTheCopyAndWritesNoProgress)
{
    // Each copy case runs twice, with initrd set and unset, so a verdict cannot hang on the boot
    // kind.
    const auto &[c, initrd] = GetParam();
    sandbox::Sandbox box;
    box.SetInitrd(initrd);
    cksum_test::MakeFixture(box.Host(kCopy), {"file:zImage=kernel", "size:rd.bin=5000", "file:sub/VERSION=v"});
    if (c.copy == Copy::ByteChanged) {
        std::string content;
        ASSERT_TRUE(box.ReadFile(std::string(kCopy) + "/rd.bin", content));
        // Offset 4321 lies inside the 5000 bytes asked of rd.bin, so flipping its low bit keeps
        // the size but changes the content.
        content[4321] ^= 0x01;
        box.WriteFile(std::string(kCopy) + "/rd.bin", content);
    } else if (c.copy == Copy::NoList) {
        // checksum.quor is the list, so the copy is left without one.
        std::filesystem::remove(box.Host(std::string(kCopy) + "/checksum.quor"));
    }
    auto run = box.Run({Updater(), "-a", kRoot});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.Logged("fail to verify recover patch at /tmp/root/.quor/patch"), c.exitStatus != 0)
        << ::testing::PrintToString(run.syslog);
    // No case, passing or failing, may leave a progress file.
    EXPECT_FALSE(box.Exists("/tmp/update.progress"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RecoverPatchCheck,
    ::testing::Combine(::testing::Values(CopyCase{"Intact", Copy::Intact, 0},
                                         CopyCase{"ByteChanged", Copy::ByteChanged, 255},
                                         CopyCase{"NoList", Copy::NoList, 255}),
                       ::testing::Bool()),
    [](const auto &info) {
        // For example "ByteChangedWithInitrd" or "IntactNetworkInstall".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "WithInitrd" : "NetworkInstall");
    });

} // namespace
