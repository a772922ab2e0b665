// The device after a power cut: at the reboot its kernel takes the partitions again from the
// FIS directory as the flash holds it (without one, the whole chip is its only device), and every
// block comes up locked.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_core.h"
#include "sim_flash.h"

namespace sim {
namespace {

constexpr const char *kFisDirectoryName = "FIS Directory";

uint32_t Field(const unsigned char *entry, size_t offset)
{
    uint32_t value;
    memcpy(&value, entry + offset, sizeof(value));
    return value;
}

// The entries of the directory held in block.
std::vector<DirectoryEntry> ReadEntries(const unsigned char *block, size_t length)
{
    std::vector<DirectoryEntry> entries;
    for (size_t n = 0; n < FisEntryCount(block, length); ++n) {
        const unsigned char *entry = block + n * kFisEntrySize;
        const char *name = reinterpret_cast<const char *>(entry);
        entries.push_back({std::string(name, strnlen(name, kFisNameSize)), Field(entry, kFisBaseOffset),
                           Field(entry, kFisSizeOffset)});
    }
    return entries;
}

bool IsDirectoryEntry(const DirectoryEntry &entry) { return strcasecmp(entry.name.c_str(), kFisDirectoryName) == 0; }

} // namespace

std::vector<DirectoryEntry> Flash::DirectoryEntries() const
{
    // The directory's partition starts with it: a block whose entries hold one named "FIS
    // Directory" at that very block. Searched from the chip's end, where RedBoot keeps it.
    for (size_t block = geometry_.chipSize / geometry_.eraseSize; block-- > 0;) {
        const size_t offset = block * geometry_.eraseSize;
        std::vector<DirectoryEntry> entries = ReadEntries(chip_ + offset, geometry_.eraseSize);
        const uint64_t address = uint64_t{geometry_.chipAddress} + offset;
        if (std::any_of(entries.begin(), entries.end(), [address](const DirectoryEntry &entry) {
                return IsDirectoryEntry(entry) && entry.flashBase == address;
            }))
            return entries;
    }
    return {};
}

std::vector<FlashWindow> Flash::WindowsOfDirectory() const
{
    std::vector<DirectoryEntry> entries = DirectoryEntries();
    // No partition found: the kernel registers the chip itself as the first MTD device.
    if (entries.empty())
        return {{"/dev/mtd0", geometry_.chipAddress, geometry_.chipSize}};
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.flashBase < b.flashBase; });
    const uint64_t chipStart = geometry_.chipAddress;
    const uint64_t chipEnd = chipStart + geometry_.chipSize;
    std::vector<FlashWindow> windows;
    for (const DirectoryEntry &entry : entries) {
        // A partition past the chip's end is cut to it, as the kernel does.
        const uint64_t start = std::clamp<uint64_t>(entry.flashBase, chipStart, chipEnd);
        const uint64_t end = std::clamp<uint64_t>(uint64_t{entry.flashBase} + entry.size, start, chipEnd);
        windows.push_back({"/dev/mtd" + std::to_string(windows.size()), static_cast<uint32_t>(start),
                           static_cast<uint32_t>(end - start)});
    }
    return windows;
}

void Flash::Reboot()
{
    Absorb();
    std::vector<FlashWindow> windows = WindowsOfDirectory();
    for (const FlashWindow &old : geometry_.windows) {
        const bool kept = std::any_of(windows.begin(), windows.end(),
                                      [&old](const FlashWindow &window) { return window.device == old.device; });
        if (!kept)
            unlink(WindowPath(old).c_str());
    }
    geometry_.windows = std::move(windows);
    std::fill(geometry_.lock.begin(), geometry_.lock.end(), '1');
    StoreGeometry();
    mkdir((root_ + "/sim/dev").c_str(), 0755);
    for (const FlashWindow &window : geometry_.windows)
        RewriteWindow(window);
    JournalAppend(root_ + kJournalPath, "REBOOT - " + std::to_string(geometry_.windows.size()) + " -> 0\n");
}

} // namespace sim
