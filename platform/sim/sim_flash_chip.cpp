// The chip and its geometry: loading, the lock map, and keeping the window files in step.
#include "sim_flash.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "sim_core.h"

namespace sim {
namespace {

constexpr const char *kChipPath = "/sim/flash/chip";
constexpr const char *kGeometryPath = "/sim/flash/geometry";

bool ParseNumber(const std::string &field, uint32_t &value)
{
    char *end = nullptr;
    const unsigned long number = strtoul(field.c_str(), &end, 0);
    value = static_cast<uint32_t>(number);
    return !field.empty() && *end == '\0' && number <= UINT32_MAX;
}

// Reads the geometry file; an empty text when it is sound, else what is wrong with it.
std::string ParseGeometry(std::istream &text, FlashGeometry &geometry)
{
    std::string line;
    bool haveChip = false;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string kind, a, b, c;
        fields >> kind >> a >> b >> c;
        if (kind == "chip" && ParseNumber(a, geometry.chipAddress) && ParseNumber(b, geometry.chipSize) &&
            ParseNumber(c, geometry.eraseSize)) {
            haveChip = true;
        } else if (kind == "part" && a.rfind("/dev/", 0) == 0 && a.find('/', 5) == std::string::npos) {
            FlashWindow window{a, 0, 0};
            if (!ParseNumber(b, window.address) || !ParseNumber(c, window.size))
                return "bad line: " + line;
            geometry.windows.push_back(window);
        } else if (kind == "lock" && b.empty()) {
            geometry.lock = a;
        } else if (!line.empty()) {
            return "bad line: " + line;
        }
    }
    if (!haveChip || geometry.eraseSize == 0 || geometry.chipSize % geometry.eraseSize != 0)
        return "no chip of whole erase blocks";
    if (geometry.lock.size() != geometry.chipSize / geometry.eraseSize ||
        geometry.lock.find_first_not_of("01") != std::string::npos)
        return "lock map does not have one 0 or 1 per erase block";
    for (const auto &window : geometry.windows) {
        if (window.address < geometry.chipAddress ||
            uint64_t{window.address} + window.size > uint64_t{geometry.chipAddress} + geometry.chipSize)
            return "window " + window.device + " outside the chip";
    }
    return "";
}

} // namespace

Flash::Flash(std::string root) : root_(std::move(root)) {}

Flash::~Flash()
{
    if (chip_ != nullptr)
        munmap(chip_, geometry_.chipSize);
}

bool Flash::Load(std::string *pError)
{
    std::ifstream text(root_ + kGeometryPath);
    if (!text)
        return false;
    std::string problem = ParseGeometry(text, geometry_);
    const int fd = problem.empty() ? open((root_ + kChipPath).c_str(), O_RDWR | O_CLOEXEC) : -1;
    struct stat st;
    if (problem.empty() && (fd < 0 || fstat(fd, &st) != 0 || st.st_size != geometry_.chipSize))
        problem = "the chip file is not of the chip's size";
    if (problem.empty()) {
        // Shared, so that what is stored survives a cut of the program at any point.
        void *map = mmap(nullptr, geometry_.chipSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        chip_ = map == MAP_FAILED ? nullptr : static_cast<unsigned char *>(map);
        if (chip_ == nullptr)
            problem = "cannot map the chip file";
    }
    if (fd >= 0)
        close(fd);
    if (pError != nullptr)
        *pError = problem;
    return problem.empty();
}

FlashWindow *Flash::WindowOf(const std::string &device)
{
    for (auto &window : geometry_.windows) {
        if (window.device == device)
            return &window;
    }
    return nullptr;
}

bool Flash::Locked(size_t offset, size_t length) const
{
    if (length == 0)
        return false;
    for (size_t block = offset / geometry_.eraseSize; block <= (offset + length - 1) / geometry_.eraseSize; ++block) {
        if (geometry_.lock[block] == '1')
            return true;
    }
    return false;
}

void Flash::SetLock(size_t offset, size_t length, bool locked)
{
    for (size_t block = offset / geometry_.eraseSize; block < (offset + length) / geometry_.eraseSize; ++block)
        geometry_.lock[block] = locked ? '1' : '0';
}

void Flash::StoreGeometry() const
{
    std::ostringstream text;
    char line[128];
    snprintf(line, sizeof(line), "chip 0x%x 0x%x 0x%x\n", geometry_.chipAddress, geometry_.chipSize,
             geometry_.eraseSize);
    text << line;
    for (const auto &window : geometry_.windows) {
        snprintf(line, sizeof(line), " 0x%x 0x%x\n", window.address, window.size);
        text << "part " << window.device << line;
    }
    text << "lock " << geometry_.lock << "\n";
    ReplaceStateFile(root_ + kGeometryPath, text.str());
}

std::string Flash::WindowPath(const FlashWindow &window) const { return root_ + "/sim" + window.device; }

// Writes [from, from + length) of the window in place, and marks the file as written by the
// simulation (modification time 0). The file is bound at its device, so it cannot be renamed
// over: while it is rewritten it carries kRewritingMark, and a window the program was killed in
// the middle of rewriting (its time no longer 0, part of its bytes old) is shown from the chip
// again rather than taken for another program's write.
void Flash::WriteWindow(const FlashWindow &window, size_t from, size_t length, bool resize) const
{
    const int fd = open(WindowPath(window).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || fchmod(fd, (st.st_mode & 07777) | kRewritingMark) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    const unsigned char *bytes = chip_ + ChipOffset(window);
    for (size_t done = 0; done < length;) {
        const ssize_t written = pwrite(fd, bytes + from + done, length - done, static_cast<off_t>(from + done));
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    if ((!resize || ftruncate(fd, window.size) == 0) && futimens(fd, times) == 0)
        fchmod(fd, st.st_mode & 07777 & ~kRewritingMark);
    close(fd);
}

void Flash::RewriteWindow(const FlashWindow &window) const { WriteWindow(window, 0, window.size, true); }

void Flash::Refresh(size_t offset, size_t length) const
{
    for (const auto &window : geometry_.windows) {
        const size_t start = ChipOffset(window);
        const size_t from = std::max(start, offset);
        const size_t to = std::min(start + window.size, offset + length);
        if (from < to)
            WriteWindow(window, from - start, to - from, false);
    }
}

} // namespace sim
