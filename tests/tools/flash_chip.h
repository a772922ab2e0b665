// The simulated flash's fixtures for tests in C++: runs tests/tools/flash_chip.py, which
// writes a six-window chip with its geometry and compares two chips (see its usage text).
//
//   sandbox::Sandbox box;
//   flashchip::Make(box.Host("/sim/flash"));          // the chip "/sim/flash/chip" and its geometry
//   testutil::TempDir before; flashchip::Make(before.path);
//   ... run the program ...
//   EXPECT_EQ(flashchip::Compare(before.path, box.Host("/sim/flash")), "");  // byte-identical
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../unit/test_util.h"

namespace flashchip {

// Runs the tool with args; its standard output, and its exit status in *pStatus.
inline std::string Run(const std::vector<std::string> &args, int *pStatus = nullptr)
{
    const std::string script = std::filesystem::path(__FILE__).parent_path() / "flash_chip.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::RunProgram(argv, pStatus);
}

// Writes "chip" and "geometry" into dir (created): every block locked unless unlocked.
inline void Make(const std::string &dir, bool unlocked = false)
{
    std::filesystem::create_directories(dir);
    int status = -1;
    Run(unlocked ? std::vector<std::string>{"make", dir, "--unlocked"} : std::vector<std::string>{"make", dir},
        &status);
    ASSERT_EQ(status, 0) << "flash_chip.py make " << dir;
}

// The differences between two directories' chips and "part" lines, one line each; "" when equal.
inline std::string Compare(const std::string &dirA, const std::string &dirB)
{
    return Run({"compare", dirA, dirB});
}

// The FIS directory held in dir's chip: "NAME 0xBASE 0xSIZE 0xDATALEN" per entry.
inline std::string ShowFis(const std::string &dir) { return Run({"show", dir}); }

} // namespace flashchip
