#include "quor_conf.h"

extern "C" int VLIBCConfIsPortbox(void)
{
    // The product type does not change while the process runs.
    static const int sIsPortbox = VLIBCConfKeyIsYes("portbox");
    return sIsPortbox;
}
