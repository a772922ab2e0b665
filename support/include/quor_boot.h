/* Boot device of devices that boot from dedicated boot partitions. */
#ifndef QUOR_BOOT_H
#define QUOR_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the device has dedicated boot partitions; this device has none. */
int QUORBootPartitionsExist(void);

#ifdef __cplusplus
}
#endif

#endif
