// The device backend: every request goes to the running kernel unchanged.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform.h"

namespace {
// The device kernel's call that allocates or releases the flash driver's buffer.
constexpr long kFlashBufferSyscall = 405;
constexpr const char *kInstallFlagPath = "/proc/sys/kernel/quor_install_flag";
} // namespace

extern "C" int PlatMtdRequest(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

extern "C" ssize_t PlatFlashWrite(int fd, const void *p, size_t n) { return write(fd, p, n); }

extern "C" ssize_t PlatFlashRead(int fd, void *p, size_t n) { return read(fd, p, n); }

extern "C" int PlatBlockDeviceSize(int fd, uint64_t *pSize) { return ioctl(fd, BLKGETSIZE64, pSize); }

extern "C" long PlatFlashBuffer(int allocate) { return syscall(kFlashBufferSyscall, allocate); }

extern "C" int PlatBiosRequest(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

extern "C" int PlatSerialSetAttr(int fd, const struct termios *pSettings)
{
    return tcsetattr(fd, TCSANOW, pSettings);
}

// This device boots from its eMMC boot partition or from MTD flash.
extern "C" int PlatBootPartitionsExist(void) { return 0; }

extern "C" int PlatInstallFlagOpen(void) { return open(kInstallFlagPath, O_RDWR | O_CLOEXEC); }
