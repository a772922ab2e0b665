/* The hardware driver "/dev/quorbios" and the controller on the second serial line: hardware
 * commands and the automatic power-on schedule. */
#ifndef QUOR_EXTERNAL_H
#define QUOR_EXTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Read-write requests of type 'K' on the driver. */
#define QUOR_BIOS_IOC_COMMAND 0xC0884B01u       /* HW_COMMAND */
#define QUOR_BIOS_IOC_POWER_ON_SCHEDULE 0xC1344B13u /* POWER_ON_SCHEDULE */

/* Hardware commands that switch the automatic power-on on and off. */
#define QUOR_HW_CMD_AUTO_POWER_ON_ENABLE 0x5700
#define QUOR_HW_CMD_AUTO_POWER_ON_DISABLE 0x5701

#define QUOR_HW_COMMAND_DATA_SIZE 128
#define QUOR_POWER_ON_MAX_ENTRIES 100

/* One hardware command for the driver. */
typedef struct {
    int32_t code;
    int32_t length;                        /* the length the caller passed */
    char data[QUOR_HW_COMMAND_DATA_SIZE];  /* at most 127 bytes of it; the last byte is always 0 */
} HW_COMMAND;

/* One power-on time: weekday bits 0 to 6, seven consecutive days. */
typedef struct {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdays;
} POWER_ON_ENTRY;

/* The driver's automatic power-on schedule; callers give local time. */
typedef struct {
    int32_t count;   /* entries used, 0 to 100 */
    int32_t enabled; /* 0 off, other on */
    POWER_ON_ENTRY entries[QUOR_POWER_ON_MAX_ENTRIES];
} POWER_ON_SCHEDULE;

/* "/dev/quorbios" opened read-write, or -1; the caller closes it. */
int QUORBiosOpen(void);
/* Sends a hardware command on the serial line ("supportuart2") or to the driver: 0 sent or
 * nothing to send (negative length), -1 failure; the driver's own result on the driver road.
 * data may be null only when length is 0. */
int QUORBiosCommandSend(int code, int length, const char *data);
/* 9600 baud, 8N1, receiver on, modem lines and flow control off, raw local mode: 0, or -1 for
 * a negative descriptor. */
int QUORUartSetup(int fd);
/* Stores the schedule, converted to UTC when enabled, then switches the automatic power-on on
 * or off: 0 stored, -1 failure (VLIBC_ERR_BAD_PARAMETER for a missing or out-of-range one). */
int QUORExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE *schedule);

#ifdef __cplusplus
}
#endif

#endif
