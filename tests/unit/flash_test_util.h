// Helpers of the flash tests: a sandbox holding the generated six-window chip
// (tests/tools/flash_chip.py) and views of its chip, windows and journal from inside.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "harness/inside.h"
#include "test_util.h"
#include "tools/flash_chip.h"

namespace flashtest {

// The generated chip: at flash address 0x40000000, erase blocks of 0x10000.
inline constexpr uint32_t kChipAddress = 0x40000000;
inline constexpr uint32_t kEraseSize = 0x10000;
// "RedBoot" on /dev/mtd0: 0x40000 bytes at the chip's start.
inline constexpr uint32_t kMtd0Size = 0x40000;
// "zImage" on /dev/mtd1: 0xe0000 bytes after it.
inline constexpr uint32_t kMtd1Offset = 0x40000;
inline constexpr uint32_t kMtd1Size = 0xE0000;
// "FIS Directory" on /dev/mtd5: the last 0x10000 bytes.
inline constexpr uint32_t kMtd5Offset = 0x210000;

// Puts the generated chip into the sandbox.
inline void AddFlash(sandbox::Sandbox &box, bool unlocked = false) { flashchip::Make(box.Host("/sim/flash"), unlocked); }

// The eight-partition layout: 967 blocks of 0x4000 from flash address 0, windows /dev/mtd0
// to /dev/mtd7 of these many blocks.
inline constexpr uint32_t kMsysBlock = 0x4000;
inline constexpr uint32_t kMsysBlocks = 967;
inline constexpr uint32_t kMsysCounts[8] = {64, 256, 320, 128, 64, 64, 39, 32};

inline void AddMsysFlash(sandbox::Sandbox &box) { flashchip::MakeMsys(box.Host("/sim/flash")); }

// Inside: the chip's bytes [offset, offset + length).
inline std::string Chip(size_t offset, size_t length)
{
    return testutil::ReadFile("/sim/flash/chip").substr(offset, length);
}

inline std::string Journal() { return testutil::ReadFile("/sim/journal"); }

inline bool Journalled(const std::string &line) { return Journal().find(line + "\n") != std::string::npos; }

// Sets the flash base and size of FIS entry index in a chip of the generated layout, and its
// name when given.
inline void SetFisEntry(std::string &chip, size_t index, uint32_t base, uint32_t size, const char *szName = nullptr)
{
    char *entry = &chip[kMtd5Offset + 256 * index];
    if (szName != nullptr) {
        std::fill(entry, entry + 16, '\0');
        memcpy(entry, szName, strlen(szName));
    }
    memcpy(entry + 16, &base, 4);
    memcpy(entry + 24, &size, 4);
}

} // namespace flashtest
