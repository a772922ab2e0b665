// The simulated platform: requests are answered from files inside the test sandbox and
// journalled, and any of them can be made to fail through the fault table.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform.h"
#include "sim_core.h"
#include "sim_flash.h"

namespace {

// A device with dedicated boot partitions: the file exists. Its install flag: the bytes written
// to it, in order.
constexpr const char *kBootPartitionsPath = "/sim/boot_partitions";
constexpr const char *kInstallFlagPath = "/sim/quor_install_flag";

// Requests the simulation does not model answer as a kernel without them would.
int Unsupported(const char *request, int fd, unsigned long code)
{
    const std::string device = sim::DeviceOf(fd);
    int err = sim::FaultFor(request, device);
    return sim::Finish(request, device, sim::RequestCode(code), err != 0 ? err : ENOTTY);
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

// A failed query answers as a device without boot partitions does.
extern "C" int PlatBootPartitionsExist(void)
{
    const int err = sim::FaultFor("BOOT_PARTITIONS", "-");
    const int answer = err == 0 && access(kBootPartitionsPath, F_OK) == 0 ? 1 : 0;
    sim::Journal("BOOT_PARTITIONS", "-", std::to_string(answer), err);
    return answer;
}

// Appends, so that the flag keeps every byte in the order written; absent, it cannot be opened.
extern "C" int PlatInstallFlagOpen(void)
{
    int err = sim::FaultFor("INSTALL_FLAG", "-");
    int fd = -1;
    if (err == 0) {
        fd = open(kInstallFlagPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            err = errno;
    }
    return sim::Finish("INSTALL_FLAG", "-", "-", err) == 0 ? fd : -1;
}
