// The copy of the FIS directory that every run keeps beside the run records before its first
// change of the directory, whatever its mode: a cut while the kernel rewrites an entry, or while a
// partition moves, leaves a directory no run can go on from, and a group update keeps no backup (a
// full run's may be gone with a patch unpacked anew). The copy is believed only when it is the
// program's own file, whole, as its record line describes it.
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash_internal.h"
#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

// A FIS directory's partition is a few erase blocks: a larger copy is no copy of one.
constexpr uint32_t kDirectoryCopyMax = 4 * kFlashEraseStep;

// The CRC-32 of IEEE 802.3 (as zlib computes it), which tells a copy that lost or changed a byte.
uint32_t Crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The record line's text after its key: "PATH SIZE CRC32", the checksum in eight hex digits.
std::string LineOf(const std::string &path, const std::string &bytes)
{
    char szTail[32];
    snprintf(szTail, sizeof(szTail), " %zu %08" PRIx32, bytes.size(), Crc32(bytes));
    return path + szTail;
}

// The size bytes of the directory's partition, read through its window.
bool ReadDirectoryPartition(uint32_t size, std::string &bytes)
{
    UpdtFdScope fd(open(gszDevMtdPartition, O_RDONLY | O_CLOEXEC));
    bytes.assign(size, '\0');
    for (size_t at = 0; fd.Get() >= 0 && at < size;) {
        const ssize_t got = PlatFlashRead(fd.Get(), &bytes[at], std::min<size_t>(kFlashVerifyChunk, size - at));
        if (got <= 0)
            break;
        at += static_cast<size_t>(got);
        if (at == size)
            return true;
    }
    syslog(LOG_ERR, "%s:%d the FIS directory [%s] cannot be read whole to keep its copy: %m", VLIBC_MODULE, __LINE__,
           gszDevMtdPartition);
    return false;
}

// The file at path when it is the program's own (its user's regular file with a single link that
// no one else may write) of size bytes: its bytes, read through the descriptor that was checked.
bool ReadOwnCopy(const std::string &path, size_t size, std::string &bytes)
{
    return size != 0 && size <= kDirectoryCopyMax && UPDTReadOwnFile(path, size, nullptr, bytes) &&
           bytes.size() == size;
}

// The partitions the writing will write, moved ones included.
std::vector<std::string> PartitionsToWrite()
{
    PATCHINFO plan[kPatchInfoCapacity + 1];
    std::vector<std::string> names;
    if (!FlashPlannedTable(plan))
        return names;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (plan[i].fneedupdate == 1)
            names.emplace_back(plan[i].part);
    }
    return names;
}

// The path the record line names, when it is the copy's name in one of the records' two places.
std::string NamedCopy(const std::string &line)
{
    for (const char *szPlace : {gszRecordVolume, gszRecordRootDir}) {
        const std::string path = std::string(szPlace) + "/" + kDirectoryCopyFile;
        if (line.compare(0, path.size() + 1, path + " ") == 0)
            return path;
    }
    return "";
}

} // namespace

int FlashKeepDirectoryCopy(const FIS_ENTRY *pEntries, int count)
{
    const uint32_t size = FlashExtentOf(pEntries, count).fisSize;
    std::string bytes;
    if (size == 0 || size > kDirectoryCopyMax || !ReadDirectoryPartition(size, bytes))
        return -1;
    return UPDTKeepDirectoryCopy(bytes, LineOf(UPDTDirectoryCopyPath(), bytes), PartitionsToWrite());
}

std::string FlashBelievedDirectoryCopy()
{
    const std::string line = UPDTRecordedDirectoryCopy();
    if (line.empty())
        return "";
    const std::string path = UPDTDirectoryCopyPath();
    // The line names the copy beside the record, with the size and checksum it was made with; the
    // copy moved with the records when the volume could no longer (or could again) take them.
    const std::string named = NamedCopy(line);
    size_t size = 0;
    std::string bytes;
    std::vector<FIS_ENTRY> entries;
    if (!named.empty() && sscanf(line.c_str() + named.size(), " %zu", &size) == 1 && ReadOwnCopy(path, size, bytes) &&
        LineOf(named, bytes) == line &&
        FlashReadDirectoryFile(path, entries) && FlashDirectoryIsSound(entries.data(), static_cast<int>(entries.size())))
        return path;
    syslog(LOG_ERR,
           "%s:%d the run record names the copy [%s] of the FIS directory, which is not the program's own whole "
           "copy: it is never put back",
           VLIBC_MODULE, __LINE__, line.c_str());
    return "";
}
