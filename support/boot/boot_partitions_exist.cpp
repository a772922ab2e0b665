#include "platform.h"
#include "quor_boot.h"

// Only the device knows whether it boots from dedicated boot partitions.
extern "C" int QUORBootPartitionsExist(void) { return PlatBootPartitionsExist(); }
