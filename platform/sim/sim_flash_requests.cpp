// The MTD requests on a window: geometry, erase, lock and unlock, and the device kernel's own
// requests that move a partition and rewrite a FIS directory entry.
#include <errno.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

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

constexpr size_t kFisEntrySize = 256;
constexpr size_t kFisNameSize = 16;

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

int Erase(const Call &call, void *arg)
{
    const auto *erase = static_cast<const erase_info_user *>(arg);
    const int err = CheckBlocks(call, erase->start, erase->length);
    const size_t offset = call.flash.ChipOffset(call.window) + erase->start;
    if (err != 0 || call.flash.Locked(offset, erase->length))
        return err != 0 ? err : EROFS;
    const uint32_t eraseSize = call.flash.Geometry().eraseSize;
    const size_t blocks = erase->length / eraseSize;
    memset(call.flash.Chip() + offset, 0xFF, (call.action == FaultAction::Cut ? blocks / 2 : blocks) * eraseSize);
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

// The device kernel rewrites the entry itself, whatever the lock map says.
int ModifyFis(const Call &call, void *arg)
{
    const auto *record = static_cast<const FisRecord *>(arg);
    const size_t start = call.flash.ChipOffset(call.window);
    for (size_t at = 0; at + kFisEntrySize <= call.window.size; at += kFisEntrySize) {
        unsigned char *entry = call.flash.Chip() + start + at;
        if (entry[0] == 0xFF)
            break;
        if (strncasecmp(reinterpret_cast<const char *>(entry), record->name, kFisNameSize) != 0)
            continue;
        memcpy(entry, record->name, 20);           // name and flash base
        memcpy(entry + 24, &record->size, 4);       // size
        memcpy(entry + 32, &record->dataLength, 4); // data length
        call.flash.Refresh(start + at, kFisEntrySize);
        return 0;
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
        // A cut request that stores anything stores its first half only (see Erase).
        err = request == MEMERASE || fault.action != FaultAction::Cut ? Apply(request, call, arg) : 0;
    }
    if (fault.action == FaultAction::Cut)
        Cut(kind, device, detail);
    result = Finish(kind, device, detail, err);
    return true;
}

} // namespace sim
