/* Capability flags of the device, from "/etc.defaults/rudorezi.conf", and the
 * high-availability state. */
#ifndef QUOR_CONF_H
#define QUOR_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when szKey is "yes" in any case (a value must fit 4 characters), else 0. Not cached. */
int VLIBCConfKeyIsYes(const char *szKey);
/* The product flags below are looked up once per process. */
int VLIBCConfIsPortbox(void);
int VLIBCConfSupportRaid(void);
/* "supportuart2" must be exactly "yes". */
int VLIBCConfSupportUart2(void);
/* Also remembered across processes in "/tmp/.dualhead" or "/tmp/.not.dualhead". */
int VLIBCConfSupportDualHead(void);

/* 1 when high availability runs; a negative answer is remembered in "/tmp/.ha.not.running". */
int QUORHAIsRunning(void);
/* 1 when high availability runs and this node holds the active role. */
int QUORHAIsRoleActive(void);

#ifdef __cplusplus
}
#endif

#endif
