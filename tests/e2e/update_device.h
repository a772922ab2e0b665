// A simulated device with an unpacked update patch in a sandbox, for the tests of the whole
// update run: made by tests/tools/demo_patch.py (installed system, sfdisk answer, the
// six-window chip of flash_chip.py, the patch with a copy of the program under test).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e.h"
#include "harness/sandbox.h"
#include "tools/flash_chip.h"
#include "unit/test_util.h"

namespace e2e {

inline constexpr const char *kPatchDir = "/volume1/upd@te";
// The program's two sentences after a stop or a failure: a device whose halves are whole may be
// rebooted; one whose change is recorded as under way must have the update run again first.
inline constexpr const char *kRebootAdvice = "Please reboot the system and upgrade immediately.";
inline constexpr const char *kRunAgainAdvice =
    "The update was interrupted. Please run it again before you reboot the system.";
// The flash's run record on the default volume.
inline constexpr const char *kFlashRecord = "/volume1/update.record";
// A cut while the flash's rd.gz is written, zImage written whole before it.
inline constexpr const char *kCutInTheRamdisk = "WRITE /dev/mtd2 5 CUT\n";

// Lays the device out in box, with the root partition at "/tmpRoot"; options go to the
// generator as they are (for example {"--patch-dir", "/tmp/p", "--no-archive"}).
inline void MakeDevice(sandbox::Sandbox &box, const std::vector<std::string> &options = {})
{
    const std::string tools = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools";
    std::vector<std::string> argv = {"/usr/bin/python3", tools + "/demo_patch.py", box.Root(), "--chip",
                                     "--updater", Updater()};
    argv.insert(argv.end(), options.begin(), options.end());
    box.SetRootPartition("/dev/sda1");
    int status = -1;
    testutil::RunProgram(argv, &status);
    ASSERT_EQ(status, 0) << "demo_patch.py failed";
}

// Runs the patch's program ("updater" in patchDir) with args, watching the progress file; started
// by launcher when one is given (a tracer with its options).
inline sandbox::RunResult RunPatch(sandbox::Sandbox &box, const std::vector<std::string> &args = {},
                                   const std::string &patchDir = kPatchDir,
                                   const std::vector<std::string> &launcher = {})
{
    box.Watch("/tmp/update.progress");
    std::vector<std::string> argv = launcher;
    argv.push_back(patchDir + "/updater");
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Run(argv);
}

inline constexpr const char *kMountsMark = "==== mounts ====";

// Runs argv (argv[0] a path inside the sandbox) with cwd "/", watching the progress file; a shell
// around it prints "/proc/mounts" before and after it, so that a test sees what the run left
// mounted (MountsLeft), and runs the shell commands before and after (may be empty) around it.
// The program's exit status is the run's.
inline sandbox::RunResult RunSeeingMounts(sandbox::Sandbox &box, const std::vector<std::string> &argv,
                                          int timeoutSeconds = 120, const std::string &before = "",
                                          const std::string &after = "")
{
    box.Watch("/tmp/update.progress");
    const std::string mark = std::string("echo '") + kMountsMark + "'";
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      "cat /proc/mounts; " + mark + "; " + before + (before.empty() ? "" : "; ") +
                                          "\"$0\" \"$@\"; s=$?; " + after + (after.empty() ? "" : "; ") + mark +
                                          "; cat /proc/mounts; exit $s"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return box.Run(shell, "/", timeoutSeconds);
}

// RunSeeingMounts of the patch's program with args.
inline sandbox::RunResult RunPatchSeeingMounts(sandbox::Sandbox &box, const std::vector<std::string> &args = {},
                                               int timeoutSeconds = 120)
{
    std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunSeeingMounts(box, argv, timeoutSeconds);
}

// Mounts that a run of RunSeeingMounts left behind: lines of "/proc/mounts" afterwards that were
// not there before.
inline std::vector<std::string> MountsLeft(const sandbox::RunResult &run)
{
    const auto lines = [](const std::string &text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    };
    const size_t first = run.out.find(kMountsMark);
    const size_t last = run.out.rfind(kMountsMark);
    if (first == std::string::npos || last == first)
        return {"no mount table: " + run.out};
    const std::vector<std::string> before = lines(run.out.substr(0, first));
    std::vector<std::string> left;
    for (const std::string &line : lines(run.out.substr(last + strlen(kMountsMark) + 1))) {
        if (std::find(before.begin(), before.end(), line) == before.end())
            left.push_back(line);
    }
    return left;
}

// The values of the progress records of one stage that the run wrote, in order, as watched.
inline std::vector<int> StageValues(const sandbox::RunResult &run, char stage)
{
    std::vector<int> values;
    for (const auto &record : run.watched) {
        if (record.size() > 2 && record[0] == stage && record[1] == ':')
            values.push_back(atoi(record.c_str() + 2));
    }
    return values;
}

// True when the simulated platform was asked for any flash request (MEM*, MODIFY_*, WRITE).
inline bool AnyFlashRequest(const sandbox::Sandbox &box)
{
    std::istringstream lines(FileText(box, "/sim/journal"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MEM", 0) == 0 || line.rfind("MODIFY_", 0) == 0 || line.rfind("WRITE ", 0) == 0)
            return true;
    }
    return false;
}

// The journal's lines from line first on whose request changes the flash (an unlock, a lock, an
// erase, a re-size, a FIS entry, a write): none after a refusal before the first change.
inline std::vector<std::string> FlashChangeRequests(const std::string &journal, size_t first = 0)
{
    std::vector<std::string> changes;
    std::istringstream lines(journal);
    size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
        for (const char *szKind : {"MEMUNLOCK ", "MEMLOCK ", "MEMERASE ", "MODIFY_PARTITION ", "MODIFY_FIS ", "WRITE "}) {
            if (number >= first && line.rfind(szKind, 0) == 0)
                changes.push_back(line);
        }
    }
    return changes;
}

// True when the simulated platform was asked for a request that changes the flash.
inline bool AnyFlashChange(const sandbox::Sandbox &box)
{
    return !FlashChangeRequests(FileText(box, "/sim/journal")).empty();
}

// The chip as the generator made it, for a comparison after a run that must leave it alone: ""
// when they are the same.
inline std::string ChipChanges(const sandbox::Sandbox &box)
{
    testutil::TempDir before;
    flashchip::Make(before.path);
    return flashchip::Compare(before.path, box.Host("/sim/flash"));
}

// Each flash window the patch in patchDir writes begins with the patch's image.
inline bool FlashHoldsThePatch(const sandbox::Sandbox &box, const std::string &patchDir = kPatchDir)
{
    for (const auto &[szWindow, szImage] : {std::pair{"/sim/dev/mtd1", "zImage"}, std::pair{"/sim/dev/mtd2", "rd.bin"},
                                            std::pair{"/sim/dev/mtd3", "vendor"}}) {
        const std::string image = FileText(box, patchDir + "/" + szImage);
        if (image.empty() || FileText(box, szWindow).compare(0, image.size(), image) != 0)
            return false;
    }
    return true;
}

// Rewrites the lines of the patch's "checksum.quor" that name the file name: edit receives the
// line's fields, and a line whose fields it empties is dropped.
inline void EditListLine(sandbox::Sandbox &box, const std::string &name,
                         const std::function<void(std::vector<std::string> &)> &edit,
                         const std::string &patchDir = kPatchDir)
{
    const std::string path = patchDir + "/checksum.quor";
    std::istringstream lines(FileText(box, path));
    std::string list;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        if (fields.size() > 2 && fields[2] == name)
            edit(fields);
        for (size_t i = 0; i < fields.size(); ++i)
            list += fields[i] + (i + 1 < fields.size() ? " " : "\n");
    }
    box.WriteFile(path, list);
}

// QUORCksumVerify of a directory inside box, by the cksum-verify tool: its exit status (0 when
// the directory matches its list).
inline int VerifyChecksums(const sandbox::Sandbox &box, const std::string &dir)
{
    return box.Run({E2E_CKSUM_VERIFY, dir}).exitStatus;
}

} // namespace e2e
