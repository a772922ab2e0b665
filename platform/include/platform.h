/* The few requests only the device has: MTD and block-device ioctls, the device kernel's
 * system call 405, the hardware driver "/dev/quorbios" and the serial-line setup. The device
 * backend issues them to the kernel; the sim backend answers them from files inside the
 * test sandbox. Every function returns what the kernel call would: 0 (or a value) on
 * success, -1 with errno set on failure. */
#ifndef PLATFORM_H
#define PLATFORM_H

#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Requests of the device kernel's own MTD driver (write direction, type 'M'). */
#define PLAT_MTD_IOC_MODIFY_PARTITION 0x40084D16u
#define PLAT_MTD_IOC_MODIFY_FIS_ENTRY 0x401C4D17u

/* Requests of the flash driver that keeps an eight-partition table behind "/dev/mtd0", in
 * blocks of 16384 bytes: format for a number of blocks (passed by value), set the eight block
 * counts (uint32_t[8]), get the eight {size, data length} pairs in bytes (uint32_t[8][2]). */
#define MTD_IOC_MSYS_FORMAT 0x40044D18u
#define MTD_IOC_MSYS_SET_PARTITIONS 0x40044D19u
#define MTD_IOC_MSYS_GET_PARTITIONS 0x80044D1Au

/* An MTD request on an open MTD character device: MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK,
 * PLAT_MTD_IOC_MODIFY_PARTITION or PLAT_MTD_IOC_MODIFY_FIS_ENTRY, or one of the MTD_IOC_MSYS
 * requests on "/dev/mtd0". */
int PlatMtdRequest(int fd, unsigned long request, void *arg);

/* The program's own writes to an open MTD flash device: write(2) on the device; a NOR chip
 * only clears bits, so unerased bytes keep the AND of old and new. */
ssize_t PlatFlashWrite(int fd, const void *p, size_t n);

/* The program's own reads of an open MTD flash device (verifying a write or a restore). */
ssize_t PlatFlashRead(int fd, void *p, size_t n);

/* BLKGETSIZE64 on an open block device. */
int PlatBlockDeviceSize(int fd, uint64_t *pSize);

/* System call 405: 1 asks for the flash driver's buffer, 0 gives it back. */
long PlatFlashBuffer(int allocate);

/* A read-write request of type 'K' on the open hardware driver "/dev/quorbios". */
int PlatBiosRequest(int fd, unsigned long request, void *arg);

/* Applies line settings to the open serial line (tcsetattr with TCSANOW). */
int PlatSerialSetAttr(int fd, const struct termios *pSettings);

/* 1 when the device boots from dedicated boot partitions ("/dev/quorboot1", "/dev/quorboot2"),
 * else 0; never fails. */
int PlatBootPartitionsExist(void);

/* Opens the kernel's install flag "/proc/sys/kernel/quor_install_flag" for writing one byte
 * ("1" counts a holder of the boot-device lock in, "0" out): a descriptor, or -1 with errno. */
int PlatInstallFlagOpen(void);

#ifdef __cplusplus
}
#endif

#endif
