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

struct ChangedRange {
    size_t offset; // in the chip
    size_t length;
};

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

void Flash::Absorb()
{
    std::vector<const FlashWindow *> written;
    for (const auto &window : geometry_.windows) {
        struct stat st;
        if (stat(WindowPath(window).c_str(), &st) == 0 && WrittenByOthers(st, window))
            written.push_back(&window);
    }
    if (written.empty())
        return;
    // Each window is compared with the chip as it stood before this absorb.
    const std::vector<unsigned char> before(chip_, chip_ + geometry_.chipSize);
    std::vector<ChangedRange> changed;
    for (const FlashWindow *window : written) {
        const size_t start = ChipOffset(*window);
        const std::vector<unsigned char> bytes = ReadWindowFile(WindowPath(*window), window->size);
        size_t first = bytes.size(), last = 0;
        bool violation = false;
        for (size_t i = 0; i < bytes.size(); ++i) {
            const unsigned char old = before[start + i];
            if (bytes[i] == old)
                continue;
            first = std::min(first, i);
            last = i;
            violation = violation || (bytes[i] & ~old) != 0;
            chip_[start + i] &= bytes[i];
        }
        if (first == bytes.size())
            continue;
        char line[160];
        snprintf(line, sizeof(line), " 0x%zx+0x%zx -> 0%s\n", first, last - first + 1, violation ? " VIOLATION" : "");
        JournalAppend(root_ + kJournalPath, "ABSORB " + window->device + line);
        changed.push_back({start + first, last - first + 1});
    }
    for (const FlashWindow *window : written)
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
