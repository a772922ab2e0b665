// Writes of other programs ("dd" restoring a backup) reach the windows, not the chip: every
// request first takes them over, as the chip would have stored them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sim_core.h"
#include "sim_flash.h"

namespace sim {
namespace {

// The window was written by another program when its time or size is not the simulation's.
bool WrittenByOthers(const struct stat &st, const FlashWindow &window)
{
    return st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0 || st.st_size != static_cast<off_t>(window.size);
}

std::vector<unsigned char> ReadWindowFile(const std::string &path, size_t limit)
{
    std::vector<unsigned char> bytes(limit);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < limit) {
        const ssize_t got = pread(fd, bytes.data() + done, limit - done, static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    if (fd >= 0)
        close(fd);
    bytes.resize(done);
    return bytes;
}

} // namespace

// Takes one window's changed bytes into the chip, compared with the chip as it stood before
// (before): as NOR stores them, up to the first changed byte in a locked block, where the device
// would have failed the write and taken nothing more. Journals the changed range; returns it in
// chip offsets, with a length of 0 when nothing changed.
ChipRange Flash::AbsorbWindow(const FlashWindow &window, const std::vector<unsigned char> &before)
{
    const size_t start = ChipOffset(window);
    const std::vector<unsigned char> bytes = ReadWindowFile(WindowPath(window), window.size);
    size_t first = bytes.size(), last = 0;
    bool risen = false, refused = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char old = before[start + i];
        if (bytes[i] == old)
            continue;
        first = std::min(first, i);
        last = i;
        refused = refused || Locked(start + i, 1);
        if (refused)
            continue;
        risen = risen || (bytes[i] & ~old) != 0;
        chip_[start + i] &= bytes[i];
    }
    if (first == bytes.size())
        return {start, 0};
    // A bit that had to rise, or a locked block, is something the chip cannot do.
    char line[160];
    snprintf(line, sizeof(line), " 0x%zx+0x%zx -> %s%s\n", first, last - first + 1, refused ? "-1 EROFS" : "0",
             risen || refused ? " VIOLATION" : "");
    JournalAppend(root_ + kJournalPath, "ABSORB " + window.device + line);
    return {start + first, last - first + 1};
}

void Flash::Absorb()
{
    std::vector<std::pair<const FlashWindow *, off_t>> written; // with the size of its file
    for (const auto &window : geometry_.windows) {
        struct stat st;
        if (stat(WindowPath(window).c_str(), &st) != 0)
            continue;
        // The simulation was killed while it rewrote this window from the chip: the chip holds
        // what the window was to show.
        if ((st.st_mode & kRewritingMark) != 0)
            RewriteWindow(window);
        else if (WrittenByOthers(st, window))
            written.emplace_back(&window, st.st_size);
    }
    if (written.empty())
        return;
    // Each window is compared with the chip as it stood before this absorb.
    const std::vector<unsigned char> before(chip_, chip_ + geometry_.chipSize);
    std::vector<ChipRange> changed;
    for (const auto &[window, fileSize] : written) {
        changed.push_back(AbsorbWindow(*window, before));
        // The device has no bytes past the partition's end: a write there gets ENOSPC.
        if (fileSize > static_cast<off_t>(window->size)) {
            char line[160];
            snprintf(line, sizeof(line), " 0x%x+0x%llx -> -1 ENOSPC\n", window->size,
                     static_cast<unsigned long long>(fileSize) - window->size);
            JournalAppend(root_ + kJournalPath, "ABSORB " + window->device + line);
        }
    }
    for (const auto &[window, fileSize] : written)
        RewriteWindow(*window);
    for (const auto &range : changed)
        Refresh(range.offset, range.length);
}

void FlashAbsorb()
{
    Flash flash("");
    if (flash.Load())
        flash.Absorb();
}

} // namespace sim
