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
#include <stdint.h>
#include <stdio.h>

#include <array>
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

// Writes "chip" and "geometry" into dir (created) as Make does, with erase blocks of eraseSize
// and the six windows of these sizes.
inline void MakeLayout(const std::string &dir, uint32_t eraseSize, const std::array<uint32_t, 6> &sizes,
                       bool unlocked = false)
{
    std::filesystem::create_directories(dir);
    auto hex = [](uint32_t value) {
        char text[16];
        snprintf(text, sizeof(text), "0x%x", value);
        return std::string(text);
    };
    std::vector<std::string> args = {"layout", dir, hex(eraseSize)};
    for (uint32_t size : sizes)
        args.push_back(hex(size));
    if (unlocked)
        args.push_back("--unlocked");
    int status = -1;
    Run(args, &status);
    ASSERT_EQ(status, 0) << "flash_chip.py layout " << dir;
}

// Writes the eight-partition layout into dir (created): 967 blocks of 0x4000, unlocked.
inline void MakeMsys(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    int status = -1;
    Run({"make", dir, "--layout", "msys"}, &status);
    ASSERT_EQ(status, 0) << "flash_chip.py make " << dir << " --layout msys";
}

// The differences between two directories' chips and "part" lines, one line each; "" when equal.
inline std::string Compare(const std::string &dirA, const std::string &dirB)
{
    return Run({"compare", dirA, dirB, "--details"});
}

// What compare prints for a person: a line per window, then the differences; "" when equal.
inline std::string CompareWithSummary(const std::string &dirA, const std::string &dirB)
{
    return Run({"compare", dirA, dirB});
}

// The FIS directory held in dir's chip: "NAME 0xBASE 0xSIZE 0xDATALEN" per entry.
inline std::string ShowFis(const std::string &dir) { return Run({"show", dir}); }

} // namespace flashchip
