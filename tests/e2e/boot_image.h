// A boot partition for the end-to-end tests: an ext2 image with chosen files, attached in the
// sandbox as a block device ("/dev/quorboot2", "/dev/sda4") that the program mounts for real,
// and read back afterwards without mounting it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/update_device.h"
#include "harness/sandbox.h"
#include "unit/test_util.h"

namespace e2e {

// File name to content, of the regular files at the top of a partition.
using BootFiles = std::map<std::string, std::string>;

// A boot partition before a run: a kernel, a ramdisk, a vendor image and an older list.
inline const BootFiles kOldBootFiles = {
    {"zImage", "old kernel"},
    {"rd.gz", "old ramdisk"},
    {"vendor", "old vendor"},
    {"checksum.quor", "an older list\n"},
};

// The old images of kOldBootFiles with a list that describes them: a whole partition, which a
// run backs up.
inline BootFiles WholeOldBootFiles()
{
    testutil::TempDir dir;
    const std::string tools = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools";
    std::vector<std::string> argv = {"/usr/bin/python3", tools + "/cksum_fixture.py", dir.path};
    for (const auto &[name, text] : kOldBootFiles) {
        if (name != "checksum.quor")
            argv.push_back("file:" + name + "=" + text);
    }
    int status = -1;
    testutil::RunProgram(argv, &status);
    EXPECT_EQ(status, 0) << "cksum_fixture.py failed";
    BootFiles files = kOldBootFiles;
    files["checksum.quor"] = testutil::ReadFile(dir / "checksum.quor");
    return files;
}

inline std::string ShellOutput(const std::string &command)
{
    return testutil::RunProgram({"/bin/sh", "-c", command});
}

// Makes the ext2 image image of size (as truncate takes it) holding files, written first into
// the directory content: the exit status of the making, 0 when it worked.
inline int MakeBootImage(const std::string &image, const std::string &content, const BootFiles &files,
                         const std::string &size)
{
    for (const auto &[name, text] : files)
        testutil::WriteFile(content + "/" + name, text);
    int status = -1;
    testutil::RunProgram(
        {"/bin/sh", "-c", "truncate -s " + size + " " + image + " && mkfs.ext2 -q -F -d " + content + " " + image},
        &status);
    return status;
}

// Makes an ext2 image of size (as truncate takes it) holding files, attached in box as
// device: the image's host path, or "" when this machine has no loop device to give.
inline std::string AttachBootImage(sandbox::Sandbox &box, const std::string &device, const BootFiles &files,
                                   const std::string &size)
{
    const std::string image = box.Root() + "/boot.img";
    if (MakeBootImage(image, box.Root() + "/boot-content", files, size) != 0)
        return "";
    return box.AddBlockDevice(device, image) ? image : "";
}

// Where a device keeps its boot images besides its MTD flash: a boot partition on its eMMC
// ("/dev/sda4"), or dedicated boot partitions ("/dev/quorboot2", with no flash work at all).
enum class BootKind { Emmc, BootPartitions };

// Lays out a device of kind whose boot partition holds old: the partition image's host path, or
// "" when this machine has no loop device to give.
inline std::string MakeBootDevice(sandbox::Sandbox &box, BootKind kind, const BootFiles &old)
{
    if (kind == BootKind::Emmc) {
        MakeDevice(box, {"--conf", "support_emmc_boot=yes"});
        return AttachBootImage(box, "/dev/sda4", old, "2M");
    }
    MakeDevice(box);
    box.WriteFile("/sim/boot_partitions", "");
    box.WriteFile("/sim/quor_install_flag", "");
    return AttachBootImage(box, "/dev/quorboot2", old, "2M");
}

// The regular files at the top of an ext2 image with their modes in octal ("100644"), read
// without mounting it.
inline std::map<std::string, std::string> ImageFileModes(const std::string &image)
{
    std::map<std::string, std::string> modes;
    std::istringstream listing(ShellOutput("debugfs -R 'ls -p /' " + image + " 2>/dev/null"));
    for (std::string line; std::getline(listing, line);) {
        // "/INODE/MODE/UID/GID/NAME/SIZE/"
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '/');)
            fields.push_back(field);
        if (fields.size() >= 6 && fields[2].compare(0, 3, "100") == 0)
            modes[fields[5]] = fields[2];
    }
    return modes;
}

// The regular files at the top of an ext2 image, read without mounting it.
inline BootFiles ImageFiles(const std::string &image)
{
    BootFiles files;
    for (const auto &[name, mode] : ImageFileModes(image))
        files[name] = ShellOutput("debugfs -R 'cat /" + name + "' " + image + " 2>/dev/null");
    return files;
}

// The lines of a checksum list whose file name (third field) is one of names, in list order.
inline std::string ListLines(const std::string &list, const std::vector<std::string> &names)
{
    std::string lines;
    std::istringstream stream(list);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream fields(line);
        std::string cksum, size, name;
        fields >> cksum >> size >> name;
        for (const auto &wanted : names) {
            if (name == wanted)
                lines += line + "\n";
        }
    }
    return lines;
}

// The partition of kOldBootFiles (or old) after an installation from the patch directory patchDir of
// box: the patch's images and, unless the update was small (keepsList), the lines of the
// patch's list that describe them, in the order of the boot-image table.
inline BootFiles InstalledBootFiles(const sandbox::Sandbox &box, const std::string &patchDir, bool keepsList,
                                    const BootFiles &old = kOldBootFiles)
{
    BootFiles files = old;
    for (const char *szImage : {"zImage", "rd.bin", "vendor"}) {
        std::string content;
        if (box.ReadFile(patchDir + "/" + szImage, content))
            files[szImage] = content;
    }
    std::string list;
    if (!keepsList && box.ReadFile(patchDir + "/checksum.quor", list))
        files["checksum.quor"] =
            ListLines(list, {"zImage"}) + ListLines(list, {"rd.gz", "rd.bin"}) + ListLines(list, {"vendor"});
    return files;
}

// A short account of files for a failure message: name, size and a hash of the content.
inline std::string Describe(const BootFiles &files)
{
    std::string text;
    for (const auto &[name, content] : files)
        text += name + ":" + std::to_string(content.size()) + ":" +
                std::to_string(std::hash<std::string>{}(content)) + " ";
    return text;
}

} // namespace e2e
