// The images the flash step writes are compared, before the first change, with their lines in
// the patch's own "checksum.quor": an image cut short, a wrong checksum or a wrong sample in its
// line refuses the run (20) with the flash and the boot partition as they were, and without a
// single erase or write request, and so does a list that is no list (a "#" line that is not its
// totals line, before the kernel's line); a whole patch, an image the list does not name and a patch
// without a list are written as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/case_name.h"
#include "e2e/boot_image.h"
#include "e2e/update_device.h"

namespace {

using e2e::FileText;
using e2e::kPatchDir;

constexpr int kRefused = 20;

enum class Device { Flash, Emmc, BootPartitions };

struct ImageCase {
    std::string name;
    Device device;
    void (*fault)(sandbox::Sandbox &box); // on the patch, after its list was made
    int status;
    std::vector<std::string> logged;
};

std::string PatchFile(const std::string &name) { return std::string(kPatchDir) + "/" + name; }

// zImage loses its last bytes after its line was made.
void TruncateKernel(sandbox::Sandbox &box)
{
    std::filesystem::resize_file(box.Host(PatchFile("zImage")), 0x50000 - 100);
}

void LengthenRamdisk(sandbox::Sandbox &box)
{
    box.WriteFile(PatchFile("rd.bin"), FileText(box, PatchFile("rd.bin")) + "more");
}

void EditField(sandbox::Sandbox &box, const std::string &image, size_t field)
{
    e2e::EditListLine(box, image, [field](std::vector<std::string> &fields) {
        fields[field] = std::to_string(std::stoll(fields[field]) + 1);
    });
}

void WrongKernelChecksum(sandbox::Sandbox &box) { EditField(box, "zImage", 0); }
void WrongVendorSample(sandbox::Sandbox &box) { EditField(box, "vendor", 4); }
void ShortKernelLine(sandbox::Sandbox &box)
{
    e2e::EditListLine(box, "zImage", [](std::vector<std::string> &fields) { fields.resize(3); });
}

// The patch's list does not name zImage, which is cut short: written as before.
void UnlistedTruncatedKernel(sandbox::Sandbox &box)
{
    e2e::EditListLine(box, "zImage", [](std::vector<std::string> &fields) { fields.clear(); });
    TruncateKernel(box);
}

// A "#" line that is no totals line fails the list: the cut kernel listed after it is not passed
// over.
void CommentBeforeTheCutKernel(sandbox::Sandbox &box)
{
    const std::string path = PatchFile("checksum.quor");
    std::string list = FileText(box, path);
    const size_t kernelLine = list.rfind('\n', list.find(" zImage ")) + 1;
    box.WriteFile(path, list.insert(kernelLine, "# a comment\n"));
    TruncateKernel(box);
}

void NoList(sandbox::Sandbox &box) { std::filesystem::remove(box.Host(PatchFile("checksum.quor"))); }

// A list that is there but cannot be read says nothing good about any image.
void ListIsADirectory(sandbox::Sandbox &box)
{
    NoList(box);
    std::filesystem::create_directory(box.Host(PatchFile("checksum.quor")));
}

class ImageList : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageList, OnlyImagesThatMatchTheirLinesAreWritten)
{
    const ImageCase &c = GetParam();
    sandbox::Sandbox box;
    std::string bootImage;
    if (c.device == Device::Flash) {
        e2e::MakeDevice(box);
    } else {
        const auto kind = c.device == Device::Emmc ? e2e::BootKind::Emmc : e2e::BootKind::BootPartitions;
        bootImage = e2e::MakeBootDevice(box, kind, e2e::kOldBootFiles);
        if (bootImage.empty())
            GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    }
    if (c.fault != nullptr)
        c.fault(box);
    const auto run = e2e::RunPatch(box);
    const std::string log = ::testing::PrintToString(run.syslog);
    EXPECT_EQ(run.exitStatus, c.status) << log;
    for (const std::string &line : c.logged)
        EXPECT_TRUE(run.Logged(line)) << line << " not in " << log;
    if (c.status == 0) {
        EXPECT_TRUE(run.Logged("Congratulations")) << log;
        return;
    }
    EXPECT_EQ(e2e::ProgressRecord(box), "P:-" + std::to_string(c.status) + ":");
    EXPECT_TRUE(run.Logged("refused before any change")) << log;
    EXPECT_EQ(FileText(box, "/tmp/update.message"), "");
    EXPECT_EQ(e2e::ChipChanges(box), "");
    EXPECT_EQ(e2e::FlashChangeRequests(FileText(box, "/sim/journal")), std::vector<std::string>{});
    if (!bootImage.empty()) {
        const e2e::BootFiles files = e2e::ImageFiles(bootImage);
        EXPECT_TRUE(files == e2e::kOldBootFiles) << e2e::Describe(files);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patches, ImageList,
    ::testing::Values(
        ImageCase{"Whole", Device::Flash, nullptr, 0, {}},
        ImageCase{"KernelCutShort", Device::Flash, TruncateKernel, kRefused,
                  {"image [zImage] is not what its line in [/volume1/upd@te/checksum.quor] says: it holds 327580 "
                   "bytes, its line says 327680"}},
        ImageCase{"RamdiskLonger", Device::Flash, LengthenRamdisk, kRefused,
                  {"image [rd.bin] is not what its line", "it holds 393220 bytes, its line says 393216"}},
        ImageCase{"WrongChecksum", Device::Flash, WrongKernelChecksum, kRefused,
                  {"image [zImage] is not what its line", "cksum gives another checksum or size than its line"}},
        ImageCase{"WrongSample", Device::Flash, WrongVendorSample, kRefused,
                  {"image [vendor] is not what its line", "its sample sums to"}},
        ImageCase{"LineWithoutItsSample", Device::Flash, ShortKernelLine, kRefused,
                  {"image [zImage] is not what its line", "its line lacks a field"}},
        ImageCase{"ImageNotListed", Device::Flash, UnlistedTruncatedKernel, 0,
                  {"image [zImage] has no line in [/volume1/upd@te/checksum.quor]: not compared before it is "
                   "written"}},
        ImageCase{"CommentBeforeTheKernelLine", Device::Flash, CommentBeforeTheCutKernel, kRefused,
                  {"of the patch's list [/volume1/upd@te/checksum.quor] is no list line (empty, short of a field, "
                   "or a \"#\" line that is not its totals): its images cannot be compared with it; the patch is "
                   "refused"}},
        ImageCase{"ListIsADirectory", Device::Flash, ListIsADirectory, kRefused,
                  {"the patch's list [/volume1/upd@te/checksum.quor] cannot be read"}},
        ImageCase{"PatchWithoutList", Device::Flash, NoList, 0, {"the patch has no [/volume1/upd@te/checksum.quor]"}},
        ImageCase{"EmmcWhole", Device::Emmc, nullptr, 0, {}},
        ImageCase{"EmmcKernelCutShort", Device::Emmc, TruncateKernel, kRefused,
                  {"image [zImage] is not what its line", "it holds 327580 bytes"}},
        ImageCase{"BootPartitionsWhole", Device::BootPartitions, nullptr, 0, {}},
        ImageCase{"BootPartitionsWrongSample", Device::BootPartitions,
                  [](sandbox::Sandbox &box) { EditField(box, "rd.bin", 4); }, kRefused,
                  {"image [rd.bin] is not what its line", "its sample sums to"}},
        ImageCase{"BootPartitionsCommentBeforeTheKernelLine", Device::BootPartitions, CommentBeforeTheCutKernel,
                  kRefused, {"of the patch's list [/volume1/upd@te/checksum.quor] is no list line"}}),
    NameOfCase);

} // namespace
