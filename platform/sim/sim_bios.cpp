// The simulated hardware driver "/dev/quorbios" and serial-line setup: each request is
// journalled with the record as the program passed it; the time request answers from
// "/sim/bios-clock" ("HH:MM:SS"), else from the UTC clock of the machine.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <string>

#include "platform.h"
#include "sim_core.h"

namespace {

constexpr const char *kDriverPath = "/dev/quorbios";
constexpr const char *kClockPath = "/sim/bios-clock";

struct BiosRequest {
    unsigned long code;
    const char *kind;
};

constexpr BiosRequest kBiosRequests[] = {
    {0xC0884B01ul, "BIOS_COMMAND"},
    {0xC1344B13ul, "BIOS_SCHEDULE"},
    {0xC0074B05ul, "BIOS_TIME"},
};
constexpr unsigned long kTimeRequest = 0xC0074B05ul;

// The record's size as the request code carries it.
size_t RecordSize(unsigned long code) { return (code >> 16) & 0x3FFF; }

// Lower-case hex, four bytes to a group, groups separated by one blank.
std::string HexGroups(const void *pRecord, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(pRecord);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0 && i % 4 == 0)
            text += ' ';
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// Seconds, minutes and hours of the driver's clock.
bool ReadClock(unsigned char *pSeconds, unsigned char *pMinutes, unsigned char *pHours)
{
    unsigned hours = 0, minutes = 0, seconds = 0;
    std::ifstream file(kClockPath);
    std::string line;
    if (file && std::getline(file, line)) {
        char extra;
        if (sscanf(line.c_str(), "%u:%u:%u%c", &hours, &minutes, &seconds, &extra) != 3 || hours > 23 ||
            minutes > 59 || seconds > 59)
            return false;
    } else {
        const time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        hours = static_cast<unsigned>(utc.tm_hour);
        minutes = static_cast<unsigned>(utc.tm_min);
        seconds = static_cast<unsigned>(utc.tm_sec);
    }
    *pSeconds = static_cast<unsigned char>(seconds);
    *pMinutes = static_cast<unsigned char>(minutes);
    *pHours = static_cast<unsigned char>(hours);
    return true;
}

const char *KindOf(unsigned long code)
{
    for (const auto &request : kBiosRequests) {
        if (request.code == code)
            return request.kind;
    }
    return nullptr;
}

} // namespace

extern "C" int PlatBiosRequest(int fd, unsigned long request, void *arg)
{
    const std::string device = sim::DeviceOf(fd);
    const char *szKind = KindOf(request);
    if (szKind == nullptr || device != kDriverPath)
        return sim::Finish("BIOS", device, sim::RequestCode(request), ENOTTY);
    if (arg == nullptr)
        return sim::Finish(szKind, device, "-", EFAULT);
    const size_t size = RecordSize(request);
    const std::string passed = HexGroups(arg, size);
    int err = sim::FaultFor(szKind, device);
    if (err == 0 && request == kTimeRequest) {
        auto *bytes = static_cast<unsigned char *>(arg);
        if (!ReadClock(&bytes[0], &bytes[1], &bytes[2]))
            err = EIO;
    }
    return sim::Finish(szKind, device, passed, err);
}

extern "C" int PlatSerialSetAttr(int fd, const struct termios *pSettings)
{
    const std::string device = sim::DeviceOf(fd);
    char detail[64];
    snprintf(detail, sizeof(detail), "cflag=0x%x lflag=0x%x", static_cast<unsigned>(pSettings->c_cflag),
             static_cast<unsigned>(pSettings->c_lflag));
    return sim::Finish("SERIAL", device, detail, sim::FaultFor("SERIAL", device));
}
