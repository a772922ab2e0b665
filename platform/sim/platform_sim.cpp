// The simulated platform: requests are answered from files inside the test sandbox and
// journalled, and any of them can be made to fail through the fault table.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"

namespace {

std::string Hex(unsigned long value)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

// Requests the simulation does not model answer as a kernel without them would.
int Unsupported(const char *request, int fd, unsigned long code)
{
    const std::string device = sim::DeviceOf(fd);
    int err = sim::FaultFor(request, device);
    return sim::Finish(request, device, Hex(code), err != 0 ? err : ENOTTY);
}

} // namespace

extern "C" int PlatMtdRequest(int fd, unsigned long request, void *arg)
{
    int result = 0;
    if (sim::FlashRequest(fd, request, arg, result))
        return result;
    return Unsupported("MTD", fd, request);
}

extern "C" int PlatBlockDeviceSize(int fd, uint64_t *pSize)
{
    const std::string device = sim::DeviceOf(fd);
    int err = sim::FaultFor("BLKGETSIZE64", device);
    struct stat st;
    if (err == 0 && fstat(fd, &st) != 0)
        err = errno;
    if (err == 0)
        *pSize = static_cast<uint64_t>(st.st_size);
    return sim::Finish("BLKGETSIZE64", device, err == 0 ? std::to_string(*pSize) : "-", err);
}

extern "C" long PlatFlashBuffer(int allocate)
{
    const std::string argument = std::to_string(allocate);
    return sim::Finish("SYSCALL405", argument, "-", sim::FaultFor("SYSCALL405", argument));
}
