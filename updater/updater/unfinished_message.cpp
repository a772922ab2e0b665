// What the user is told after a run that ends with the flash or the boot images torn or changed:
// what is left so, that the system must not be restarted, and what to do instead.
#include <stdio.h>

#include "updater.h"

namespace {

// The halves whose change stays recorded, and what is said of them; nullptr when none does.
struct Unfinished {
    const char *szHalves;
    const char *szStill;
};

Unfinished UnfinishedHalves()
{
    const bool flash = UPDTChangeRecorded(UpdtHalf::Flash);
    const bool boot = UPDTChangeRecorded(UpdtHalf::Boot);
    if (flash && boot)
        return {"the flash and the boot images", "are still as an unfinished update left them"};
    if (flash)
        return {"the flash", "is still as an unfinished update left it"};
    if (boot)
        return {"the boot images", "are still as an unfinished update left them"};
    return {nullptr, nullptr};
}

} // namespace

void UPDTSetUnfinishedMessage(const char *szLeft, const char *szNextStep)
{
    char szMessage[1024];
    snprintf(szMessage, sizeof(szMessage), "%s. Do not reboot the system: %s.", szLeft, szNextStep);
    UPDTSetExtraMessage(szMessage);
}

void UPDTSetMessageForUnfinishedChange(void)
{
    if (UPDTExtraMessageWritten())
        return;
    const Unfinished unfinished = UnfinishedHalves();
    if (unfinished.szHalves == nullptr)
        return;
    char szLeft[256];
    snprintf(szLeft, sizeof(szLeft), "The update failed, and %s %s, maybe torn", unfinished.szHalves,
             unfinished.szStill);
    UPDTSetUnfinishedMessage(szLeft, "mend the cause the system log names, then run the update again");
}
