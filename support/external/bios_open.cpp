/*
 * Returns a read-write descriptor to /dev/quorbios, or -1 on failure.
 */
#include <fcntl.h>

#include "quor_external.h"

extern "C" int QUORBiosOpen(void) { return open("/dev/quorbios", O_RDWR | O_CLOEXEC); }
