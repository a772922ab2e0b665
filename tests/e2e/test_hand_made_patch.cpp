// A patch made by hand, from nothing but what the README's description of the update patch says
// (no fixture generator), updates a simulated device in sandbox-run: the tool's own answer for
// the system disk is enough, and the images land in their flash partitions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

// The images and the flash windows ("/sim/dev/mtdN") that receive them.
const std::map<std::string, std::string> kImageWindows = {
    {"zImage", "/sim/dev/mtd1"}, {"rd.bin", "/sim/dev/mtd2"}, {"vendor", "/sim/dev/mtd3"}};

// Bytes without 0xFF, unlike an erased chip, and unlike what flash_chip.py writes.
std::string ImageBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random() % 255);
    return bytes;
}

// The line of a file of the patch directory: the CRC and size that cksum prints, the name, and a
// sample of the four bytes at offset 0 (POSITION = offset + size, SUM = their sum).
std::string ChecksumLine(const std::string &dir, const std::string &name)
{
    std::istringstream printed(testutil::RunProgram({"/usr/bin/cksum", dir + "/" + name}));
    std::string crc, size;
    printed >> crc >> size;
    const std::string bytes = testutil::ReadFile(dir + "/" + name).substr(0, 4);
    int sum = 0;
    for (unsigned char byte : bytes)
        sum += byte;
    return crc + " " + size + " " + name + " " + size + " " + std::to_string(sum) + "\n";
}

// A tar of a small system tree, compressed by xz into the patch's "hda1.tgz"; the tar's size in KB.
long WriteSystemArchive(const std::string &dir, const std::string &patch)
{
    testutil::WriteFile(dir + "/system/etc/motd", "hand-made system\n");
    int status = -1;
    testutil::RunProgram({"/bin/tar", "-cf", dir + "/system.tar", "-C", dir + "/system", "."}, &status);
    EXPECT_EQ(status, 0);
    testutil::RunProgram({"/bin/sh", "-c", "xz -c \"$0\" > \"$1\"", dir + "/system.tar", patch + "/hda1.tgz"},
                         &status);
    EXPECT_EQ(status, 0);
    return static_cast<long>((fs::file_size(dir + "/system.tar") + 1023) / 1024);
}

// The installed system and, in "/volume1/upd@te", the patch: the program, VERSION with the four
// sizes, the images, the system archive, and a line in checksum.quor for each of its own files.
void WriteDevice(const std::string &dir, const std::string &tree)
{
    testutil::WriteFile(tree + "/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                                        "buildnumber=\"7321\"\nproductversion=\"6.2\"\n");
    testutil::WriteFile(tree + "/etc.defaults/rudorezi.conf", "unique=\"quor_hand_made\"\n");
    const std::string patch = tree + "/volume1/upd@te";
    fs::create_directories(patch);
    fs::copy_file(e2e::Updater(), patch + "/updater");
    fs::permissions(patch + "/updater", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    unsigned seed = 1;
    for (const auto &[name, window] : kImageWindows)
        testutil::WriteFile(patch + "/" + name, ImageBytes(0x8000, seed++));
    const long extractKB = WriteSystemArchive(dir, patch);
    testutil::WriteFile(patch + "/VERSION", "unique=\"quor_hand_made\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                                            "buildphase=\"0\"\nbuildnumber=\"7393\"\nproductversion=\"6.2.1\"\n"
                                            "extractsize=\"" + std::to_string(extractKB) + "\"\n"
                                            "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
                                            "quorhdpackimgextractsize=\"0\"\n");
    std::string list;
    for (const char *szName : {"updater", "VERSION", "zImage", "rd.bin", "vendor"})
        list += ChecksumLine(patch, szName);
    testutil::WriteFile(patch + "/checksum.quor", list);
}

// Removes a kept sandbox by the commands the tool printed, whatever the test found.
struct KeptSandbox {
    std::string root, commands;
    ~KeptSandbox()
    {
        if (!commands.empty())
            testutil::RunProgram({"/bin/sh", "-c", commands});
    }
};

TEST(HandMadePatch, UpdatesInSandboxRun)
{
    const testutil::TempDir dir;
    WriteDevice(dir.path, dir / "tree");
    flashchip::Make(dir / "flash");
    int status = -1;
    const std::string output = testutil::RunProgram(
        {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", E2E_SANDBOX_RUN, "--keep", "--root-partition", "/dev/sda1", "--tree",
         dir / "tree", "--file", "/sim/flash/chip=" + (dir / "flash/chip"), "--file",
         "/sim/flash/geometry=" + (dir / "flash/geometry"), "--", "/volume1/upd@te/updater"},
        &status);
    KeptSandbox kept;
    const std::string heading = "--- sandbox kept: ";
    const size_t at = output.find(heading);
    ASSERT_NE(at, std::string::npos) << output;
    kept.root = output.substr(at + heading.size(), output.find(';', at) - at - heading.size());
    kept.commands = output.substr(output.find('\n', at) + 1);

    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Congratulations!! The update has been completed!!"), std::string::npos) << output;
    for (const auto &[name, window] : kImageWindows) {
        const std::string image = testutil::ReadFile(dir / ("tree/volume1/upd@te/" + name));
        EXPECT_EQ(testutil::ReadFile(kept.root + window).substr(0, image.size()), image) << name << " in " << window;
    }
    EXPECT_TRUE(fs::is_regular_file(kept.root + "/volume1/QuorUpgrade.tar")) << output;
}

} // namespace
