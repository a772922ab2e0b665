/*
 * Unlocks the whole MTD device by calling the lock routine with 0.
 */
#include "quor_mtd.h"

extern "C" int QUORMTDUnlock(const char *szDevice) { return QUORMTDILock(szDevice, 0); }
