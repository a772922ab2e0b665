// The simulated NOR flash: one chip whose partitions are windows onto it. A NOR chip only
// clears bits when written, sets them back to 1 only by erasing whole blocks, and refuses
// both on locked blocks.
//
//   "/sim/flash/chip"      the chip's bytes
//   "/sim/flash/geometry"  "chip 0xADDRESS 0xSIZE 0xERASESIZE", one "part /dev/mtdN 0xADDRESS 0xSIZE"
//                          per window (flash addresses), "lock MAP" ('1' a locked erase block)
//   "/sim/dev/mtdN"        each window's bytes, bound at "/dev/mtdN"; rewritten in place with
//                          modification time 0, so a window with another time or size was
//                          written by another program and is absorbed into the chip; while it is
//                          rewritten, its mode carries kRewritingMark
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

// The mode bit of a window file the simulation is rewriting (meaningless on a regular file
// otherwise, and kept by other programs' writes).
inline constexpr mode_t kRewritingMark = S_ISVTX;

struct FlashWindow {
    std::string device; // "/dev/mtdN"
    uint32_t address;   // flash address of its byte 0
    uint32_t size;
};

struct FlashGeometry {
    uint32_t chipAddress = 0;
    uint32_t chipSize = 0;
    uint32_t eraseSize = 0;
    std::vector<FlashWindow> windows; // in the order of the file
    std::string lock;                 // one '0' or '1' per erase block
};

// A range of the chip's bytes, by offset from its byte 0.
struct ChipRange {
    size_t offset;
    size_t length;
};

// The FIS directory as RedBoot keeps it: entries of kFisEntrySize bytes, each a name of up to
// kFisNameSize bytes, then the flash base, the size and the data length at their offsets; the
// first entry that begins with 0xFF ends the directory.
inline constexpr size_t kFisEntrySize = 256;
inline constexpr size_t kFisNameSize = 16;
inline constexpr size_t kFisBaseOffset = 16;
inline constexpr size_t kFisSizeOffset = 24;
inline constexpr size_t kFisDataLengthOffset = 32;

// The number of entries of the directory held in the length bytes at block.
inline size_t FisEntryCount(const unsigned char *block, size_t length)
{
    size_t count = 0;
    while ((count + 1) * kFisEntrySize <= length && block[count * kFisEntrySize] != 0xFF)
        ++count;
    return count;
}

// The fields of a directory entry the kernel lays a partition out by.
struct DirectoryEntry {
    std::string name;
    uint32_t flashBase;
    uint32_t size;
};

// Reads and writes the flash files below root: "" inside the sandbox, the sandbox's host
// directory outside it.
class Flash {
public:
    explicit Flash(std::string root);
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    // False when the sandbox has no flash; a geometry that does not describe the chip file
    // sets error to a line that says why.
    bool Load(std::string *pError = nullptr);

    FlashGeometry &Geometry() { return geometry_; }
    unsigned char *Chip() { return chip_; }
    FlashWindow *WindowOf(const std::string &device);
    size_t ChipOffset(const FlashWindow &window) const { return window.address - geometry_.chipAddress; }

    // True when an erase block of the chip range [offset, offset + length) is locked.
    bool Locked(size_t offset, size_t length) const;
    void SetLock(size_t offset, size_t length, bool locked);

    // Rewrites the geometry file whole.
    void StoreGeometry() const;
    // Makes every window that overlaps the chip range [offset, offset + length) show it again.
    void Refresh(size_t offset, size_t length) const;
    // Rewrites a window file whole, at the window's size.
    void RewriteWindow(const FlashWindow &window) const;
    // Takes what other programs wrote to the windows into the chip. A write into a locked block
    // fails there, and one past a window's end gets ENOSPC, as on the device; both are journalled.
    void Absorb();
    // The device after a power cut and a reboot: the kernel lays its partitions out again from
    // the FIS directory at the first block of the directory's partition (the block whose entries
    // name "FIS Directory" at that block's address; of several, the last in the chip), the n-th
    // entry in flash order becoming "/dev/mtdn", cut to the chip; without a directory the whole
    // chip is the one window "/dev/mtd0". Every block comes up locked. Journals "REBOOT - N -> 0"
    // with the number of windows.
    void Reboot();

private:
    std::string WindowPath(const FlashWindow &window) const;
    ChipRange AbsorbWindow(const FlashWindow &window, const std::vector<unsigned char> &before);
    std::vector<DirectoryEntry> DirectoryEntries() const;
    std::vector<FlashWindow> WindowsOfDirectory() const;
    void WriteWindow(const FlashWindow &window, size_t from, size_t length, bool resize) const;

    std::string root_;
    FlashGeometry geometry_;
    unsigned char *chip_ = nullptr;
};

// Starts a flash call on fd: loads the flash and absorbs other programs' writes. pWindow is
// the window fd was opened by, or null; device its path. False when the sandbox has no flash.
bool FlashBegin(int fd, Flash &flash, FlashWindow *&pWindow, std::string &device);

// Takes other programs' writes to the windows into the chip, when the sandbox has a flash.
void FlashAbsorb();

// The eight-partition driver behind "/dev/mtd0" (MTD_IOC_MSYS_FORMAT, _SET_PARTITIONS and
// _GET_PARTITIONS). "/sim/msys" holds its table, eight lines "0xSIZE 0xDATALEN" in position
// order; without it the table is read from the windows "/dev/mtd0" to "/dev/mtd7", with data
// lengths equal to their sizes.
bool IsMsysRequest(unsigned long request);
// The journal's detail: the block count of a format, the eight counts of a set, "-".
std::string MsysDetail(unsigned long request, const void *arg);
// Applies the request on window; 0 or the errno.
int MsysApply(Flash &flash, const FlashWindow &window, unsigned long request, void *arg);

// Answers an MTD request on fd when the sandbox has a flash and request is one the chip
// models; result is what PlatMtdRequest returns. False for other requests.
bool FlashRequest(int fd, unsigned long request, void *arg, int &result);

} // namespace sim
