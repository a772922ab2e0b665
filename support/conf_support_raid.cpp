#include "quor_conf.h"

extern "C" int VLIBCConfSupportRaid(void)
{
    // The model's capabilities do not change while the process runs.
    static const int sSupportRaid = VLIBCConfKeyIsYes("supportraid");
    return sSupportRaid;
}
