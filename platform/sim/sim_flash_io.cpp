// The program's own writes and reads of a flash device. A write to a window goes to the chip
// as NOR stores it: each byte becomes the AND of what was there and what is written.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"

namespace {

// Stores count bytes at offset of the window as the fault asks; returns the count written.
size_t Store(sim::Flash &flash, const sim::FlashWindow &window, off_t offset, const unsigned char *bytes, size_t count,
             sim::FaultAction action)
{
    const size_t stored = action == sim::FaultAction::Short || action == sim::FaultAction::Cut ? count / 2 : count;
    unsigned char *chip = flash.Chip() + flash.ChipOffset(window) + offset;
    for (size_t i = 0; i < stored; ++i)
        chip[i] &= bytes[i];
    if (action == sim::FaultAction::Flip && count > 0)
        chip[count / 2] ^= 1;
    flash.Refresh(flash.ChipOffset(window) + offset, count);
    return stored;
}

// The errno of a write of n bytes at offset, or 0 with count set to what fits.
int CheckWrite(sim::Flash &flash, const sim::FlashWindow &window, off_t offset, size_t n, size_t &count)
{
    count = 0;
    if (offset < 0)
        return EINVAL;
    if (n == 0)
        return 0;
    if (static_cast<uint64_t>(offset) >= window.size)
        return ENOSPC;
    count = std::min<size_t>(n, window.size - offset);
    return flash.Locked(flash.ChipOffset(window) + offset, count) ? EROFS : 0;
}

} // namespace

extern "C" ssize_t PlatFlashWrite(int fd, const void *p, size_t n)
{
    sim::Flash flash("");
    sim::FlashWindow *window = nullptr;
    std::string device;
    if (!sim::FlashBegin(fd, flash, window, device) || window == nullptr)
        return write(fd, p, n);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    char detail[48];
    snprintf(detail, sizeof(detail), "0x%llx+0x%zx", static_cast<unsigned long long>(offset), n);
    const sim::Fault fault = sim::FaultOf("WRITE", device);
    size_t count = 0;
    int err = fault.action == sim::FaultAction::Errno ? fault.err : CheckWrite(flash, *window, offset, n, count);
    if (err == 0 && fault.action == sim::FaultAction::Stale)
        count = n;
    else if (err == 0)
        count = Store(flash, *window, offset, static_cast<const unsigned char *>(p), count, fault.action);
    if (fault.action == sim::FaultAction::Cut)
        sim::Cut("WRITE", device, detail);
    if (err != 0)
        return sim::Finish("WRITE", device, detail, err);
    lseek(fd, offset + static_cast<off_t>(count), SEEK_SET);
    sim::JournalResult("WRITE", device, detail, std::to_string(count));
    return static_cast<ssize_t>(count);
}

extern "C" ssize_t PlatFlashRead(int fd, void *p, size_t n)
{
    sim::FlashAbsorb();
    return read(fd, p, n);
}
