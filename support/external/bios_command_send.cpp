/*
 * Sends a hardware command code to the controller in one of two ways. When supportuart2 is exactly
 * "yes", the code becomes bytes written to the second serial line; otherwise a command record is
 * passed by ioctl to the BIOS driver. The static asserts tie that record's layout to the request
 * number, so a change in either fails the build.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform.h"
#include "proc_retry.h"
#include "quor_conf.h"
#include "quor_external.h"
#include "vlibc_fd.h"

static_assert(sizeof(HW_COMMAND) == 136 && offsetof(HW_COMMAND, data) == 8);
// Bits 16 to 29 of a Linux ioctl request hold its argument size, so the request must name exactly
// this record's size.
static_assert(((QUOR_BIOS_IOC_COMMAND >> 16) & 0x3FFF) == sizeof(HW_COMMAND));

namespace {

constexpr const char *kSerialLine = "/dev/ttyS1";

struct SerialCommand {
    int code;
    std::string_view bytes;
    useconds_t pauseBefore;
};

constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 0},   {0x4003, "5", 0},   {0x5100, "B", 0},         {0x5101, "@", 0},
    {0x5102, "A", 0},   {0x5200, "8", 0},   {0x5201, ":", 0},         {0x5202, ";", 0},
    {0x5203, "7", 0},   {0x5204, "9", 0},   {0x5205, "LA1", 0},       {0x5206, "LA2", 0},
    {0x5207, "LA3", 0}, {0x5301, "3", 1200000}, {0x5302, "2", 600000}, {0x5400, "1", 0},
    {0x5500, "q", 0},   {0x5600, "p", 0},   {0x5700, "s", 0},         {0x5701, "r", 0},
    {0x5800, "u", 0},   {0x5801, "t", 0},
};

// An exact table match wins. Otherwise the high byte picks the bytes: 0x1005 is not listed, 0x1005
// & 0xFF00 is 0x1000, and so it sends "8".
SerialCommand SerialCommandFor(int code)
{
    for (const auto &command : kSerialCommands) {
        if (command.code == code)
            return command;
    }
    switch (code & 0xFF00) {
    case 0x0800:
    case 0x1000:
        return {code, "8", 0};
    case 0x0900:
    case 0x1100:
        return {code, ";", 0};
    default:
        // The explicit length keeps the NUL as one byte to send; a string_view made from "\0"
        // alone would be empty.
        return {code, std::string_view("\0", 1), 0};
    }
}

// Writes every byte, continuing after short counts; 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        int writeErrno = 0;
        ssize_t written = ProcRetryOnInterrupt(
            [&] {
                ssize_t result = write(fd, bytes.data(), bytes.size());
                // errno is captured inside the lambda right after write, so the error reported is
                // that write's own.
                writeErrno = errno;
                return result;
            },
            [](ssize_t result) { return result == -1; });
        if (written <= 0)
            return written == 0 ? EIO : writeErrno;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

int SendOnSerialLine(int code)
{
    const SerialCommand command = SerialCommandFor(code);
    // The pause happens before the line is opened: 0x5301 waits 1.2 s and 0x5302 waits 0.6 s.
    if (command.pauseBefore > 0)
        usleep(command.pauseBefore);
    VLIBCFd line(open(kSerialLine, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (line.fd < 0) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (QUORUartSetup(line.fd) != 0)
        return -1;
    if (int err = WriteAll(line.fd, command.bytes); err != 0) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}

int SendToDriver(int code, int length, const char *data)
{
    HW_COMMAND command = {};
    command.code = code;
    command.length = length;
    if (data != nullptr)
        strncpy(command.data, data, std::min<size_t>(static_cast<size_t>(length), sizeof(command.data) - 1));
    VLIBCFd driver(QUORBiosOpen());
    if (driver.fd < 0)
        return -1;
    return PlatBiosRequest(driver.fd, QUOR_BIOS_IOC_COMMAND, &command);
}

} // namespace

extern "C" int QUORBiosCommandSend(int code, int length, const char *data)
{
    // Null data is accepted only with length 0.
    if (data == nullptr && length != 0)
        return -1;
    if (length < 0)
        return 0;
    // Length and data reach only the driver; the serial line receives just the code's bytes.
    return VLIBCConfSupportUart2() == 1 ? SendOnSerialLine(code) : SendToDriver(code, length, data);
}
