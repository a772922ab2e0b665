#include "quor_boot.h"

// This device keeps its boot images on the eMMC boot partition or in MTD flash, never on
// dedicated boot partitions.
extern "C" int QUORBootPartitionsExist(void) { return 0; }
