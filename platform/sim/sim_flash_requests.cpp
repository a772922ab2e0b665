// The MTD requests on a window: geometry, erase, lock and unlock, and the device kernel's own
// requests that move a partition and rewrite a FIS directory entry.
#include <errno.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"

namespace sim {
namespace {

// The device kernel's records.
struct PartitionRecord {
    uint32_t address;
    uint32_t size;
};
struct FisRecord {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};
static_assert(sizeof(PartitionRecord) == 8 && sizeof(FisRecord) == 28);

struct Call {
    Flash &flash;
    FlashWindow &window;
    FaultAction action;
};

const char *KindOf(unsigned long request)
{
    switch (request) {
    case MEMGETINFO:
        return "MEMGETINFO";
    case MEMERASE:
        return "MEMERASE";
    case MEMLOCK:
        return "MEMLOCK";
    case MEMUNLOCK:
        return "MEMUNLOCK";
    case PLAT_MTD_IOC_MODIFY_PARTITION:
        return "MODIFY_PARTITION";
    case PLAT_MTD_IOC_MODIFY_FIS_ENTRY:
        return "MODIFY_FIS";
    case MTD_IOC_MSYS_FORMAT:
        return "MSYS_FORMAT";
    case MTD_IOC_MSYS_SET_PARTITIONS:
        return "MSYS_SET_PARTITIONS";
    case MTD_IOC_MSYS_GET_PARTITIONS:
        return "MSYS_GET_PARTITIONS";
    default:
        return nullptr;
    }
}

std::string Range(uint32_t start, uint32_t length)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%x+0x%x", start, length);
    return text;
}

// The record's name up to its first NUL (at most 16 bytes), bytes that are not printable as "\xNN".
std::string PrintableName(const char *pName)
{
    std::string text;
    for (size_t i = 0; i < kFisNameSize && pName[i] != '\0'; ++i) {
        const unsigned char byte = static_cast<unsigned char>(pName[i]);
        char escaped[8];
        snprintf(escaped, sizeof(escaped), byte >= 0x21 && byte <= 0x7E ? "%c" : "\\x%02x", byte);
        text += escaped;
    }
    return text;
}

std::string DetailOf(unsigned long request, const void *arg)
{
    if (request == MEMGETINFO)
        return "-";
    if (IsMsysRequest(request))
        return MsysDetail(request, arg);
    if (request == PLAT_MTD_IOC_MODIFY_FIS_ENTRY) {
        const auto *record = static_cast<const FisRecord *>(arg);
        char numbers[48];
        snprintf(numbers, sizeof(numbers), ",0x%x,0x%x,0x%x", record->flashBase, record->size, record->dataLength);
        return PrintableName(record->name) + numbers;
    }
    // An erase_info_user and a partition record both start with a start and a length.
    const auto *range = static_cast<const PartitionRecord *>(arg);
    return Range(range->address, range->size);
}

// Erase, lock and unlock take whole erase blocks of the window.
int CheckBlocks(const Call &call, uint32_t start, uint32_t length)
{
    const uint32_t eraseSize = call.flash.Geometry().eraseSize;
    if (start % eraseSize != 0 || length % eraseSize != 0 || uint64_t{start} + length > call.window.size)
        return EINVAL;
    return 0;
}

int GetInfo(const Call &call, void *arg)
{
    mtd_info_user info = {};
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    info.size = call.window.size;
    info.erasesize = call.flash.Geometry().eraseSize;
    info.writesize = 1;
    memcpy(arg, &info, sizeof(info));
    return 0;
}

// The bytes from a range's start that an erase of length bytes has set when power is lost: the
// blocks before the range's middle block and the first half of that one, which is left torn,
// part erased and part old.
size_t ErasedBeforeCut(size_t length, uint32_t eraseSize)
{
    return std::min<size_t>(length, length / eraseSize / 2 * eraseSize + eraseSize / 2);
}

int Erase(const Call &call, void *arg)
{
    const auto *erase = static_cast<const erase_info_user *>(arg);
    const int err = CheckBlocks(call, erase->start, erase->length);
    const size_t offset = call.flash.ChipOffset(call.window) + erase->start;
    if (err != 0 || call.flash.Locked(offset, erase->length))
        return err != 0 ? err : EROFS;
    const uint32_t eraseSize = call.flash.Geometry().eraseSize;
    const bool cut = call.action == FaultAction::Cut;
    memset(call.flash.Chip() + offset, 0xFF, cut ? ErasedBeforeCut(erase->length, eraseSize) : erase->length);
    if (call.action == FaultAction::Flip)
        call.flash.Chip()[offset + erase->length / 2] ^= 1;
    call.flash.Refresh(offset, erase->length);
    return 0;
}

int Lock(const Call &call, void *arg, bool locked)
{
    const auto *range = static_cast<const erase_info_user *>(arg);
    const int err = CheckBlocks(call, range->start, range->length);
    if (err != 0)
        return err;
    call.flash.SetLock(call.flash.ChipOffset(call.window) + range->start, range->length, locked);
    call.flash.StoreGeometry();
    return 0;
}

int ModifyPartition(const Call &call, void *arg)
{
    const auto *record = static_cast<const PartitionRecord *>(arg);
    const FlashGeometry &geometry = call.flash.Geometry();
    // A size that is not whole blocks is taken: a later erase refuses the remainder.
    if (record->address % geometry.eraseSize != 0 || record->size == 0 || record->address < geometry.chipAddress ||
        uint64_t{record->address} + record->size > uint64_t{geometry.chipAddress} + geometry.chipSize)
        return EINVAL;
    call.window.address = record->address;
    call.window.size = record->size;
    call.flash.StoreGeometry();
    call.flash.RewriteWindow(call.window);
    return 0;
}

// Rewrites the erase blocks that hold the directory entry at chip offset entry as the device
// kernel does, whatever the lock map says: it reads them, erases them and writes them back with
// the entry changed. Power lost during the erase leaves them torn, and the directory with them.
void RewriteFisEntry(const Call &call, size_t entry, const FisRecord &record)
{
    const uint32_t eraseSize = call.flash.Geometry().eraseSize;
    const size_t first = entry / eraseSize * eraseSize;
    const size_t length = (entry + kFisEntrySize + eraseSize - 1) / eraseSize * eraseSize - first;
    unsigned char *blocks = call.flash.Chip() + first;
    std::vector<unsigned char> content(blocks, blocks + length);
    unsigned char *changed = content.data() + (entry - first);
    memcpy(changed, record.name, kFisNameSize);
    memcpy(changed + kFisBaseOffset, &record.flashBase, sizeof(record.flashBase));
    memcpy(changed + kFisSizeOffset, &record.size, sizeof(record.size));
    memcpy(changed + kFisDataLengthOffset, &record.dataLength, sizeof(record.dataLength));
    if (call.action == FaultAction::Cut) {
        memset(blocks, 0xFF, ErasedBeforeCut(length, eraseSize));
    } else {
        // Written over erased bytes, each byte is stored as it is.
        memcpy(blocks, content.data(), length);
    }
    call.flash.Refresh(first, length);
}

int ModifyFis(const Call &call, void *arg)
{
    const auto *record = static_cast<const FisRecord *>(arg);
    const size_t start = call.flash.ChipOffset(call.window);
    const unsigned char *directory = call.flash.Chip() + start;
    for (size_t n = 0; n < FisEntryCount(directory, call.window.size); ++n) {
        const char *szEntryName = reinterpret_cast<const char *>(directory + n * kFisEntrySize);
        if (strncasecmp(szEntryName, record->name, kFisNameSize) == 0) {
            RewriteFisEntry(call, start + n * kFisEntrySize, *record);
            return 0;
        }
    }
    return ENOENT;
}

int Apply(unsigned long request, const Call &call, void *arg)
{
    switch (request) {
    case MEMGETINFO:
        return GetInfo(call, arg);
    case MEMERASE:
        return Erase(call, arg);
    case MEMLOCK:
        return Lock(call, arg, true);
    case MEMUNLOCK:
        return Lock(call, arg, false);
    case PLAT_MTD_IOC_MODIFY_PARTITION:
        return ModifyPartition(call, arg);
    case PLAT_MTD_IOC_MODIFY_FIS_ENTRY:
        return ModifyFis(call, arg);
    case MTD_IOC_MSYS_FORMAT:
    case MTD_IOC_MSYS_SET_PARTITIONS:
    case MTD_IOC_MSYS_GET_PARTITIONS:
        return MsysApply(call.flash, call.window, request, arg);
    default:
        return ENOTTY;
    }
}

// Requests whose work a power cut can interrupt half-way; the others it stops before they start.
bool CutStoresPart(unsigned long request)
{
    return request == MEMERASE || request == PLAT_MTD_IOC_MODIFY_FIS_ENTRY;
}

bool Takes(unsigned long request, FaultAction action)
{
    switch (action) {
    case FaultAction::Short:
        return false;
    case FaultAction::Flip:
        return request == MEMERASE;
    default:
        return true;
    }
}

} // namespace

bool FlashBegin(int fd, Flash &flash, FlashWindow *&pWindow, std::string &device)
{
    if (!flash.Load())
        return false;
    flash.Absorb();
    device = DeviceOf(fd);
    pWindow = flash.WindowOf(device);
    return true;
}

bool FlashRequest(int fd, unsigned long request, void *arg, int &result)
{
    const char *kind = KindOf(request);
    Flash flash("");
    FlashWindow *window = nullptr;
    std::string device;
    if (kind == nullptr || !FlashBegin(fd, flash, window, device))
        return false;
    const std::string detail = DetailOf(request, arg);
    const Fault fault = window != nullptr ? FaultOf(kind, device) : Fault{};
    int err = 0;
    if (window == nullptr) {
        err = ENOTTY;
    } else if (fault.action == FaultAction::Errno) {
        err = fault.err;
    } else if (!Takes(request, fault.action)) {
        err = EINVAL;
    } else if (fault.action != FaultAction::Stale) {
        const Call call{flash, *window, fault.action};
        err = fault.action != FaultAction::Cut || CutStoresPart(request) ? Apply(request, call, arg) : 0;
    }
    if (fault.action == FaultAction::Cut)
        Cut(kind, device, detail);
    result = Finish(kind, device, detail, err);
    return true;
}

} // namespace sim
