/*
 * Opens the root-locale ICU collator on first use and gives every later caller that same
 * process-wide instance.
 */
#include <atomic>

#include "vlibc_internal.h"
#include "vlibc_unicode.h"

namespace {
// Process-wide and never closed; the atomic lets racing first callers agree on one collator.
std::atomic<UCollator *> gpCollator{nullptr};
} // namespace

extern "C" UCollator *VLIBCUnicodeOpenCollator(void)
{
    UCollator *pCollator = gpCollator.load(std::memory_order_acquire);
    if (pCollator != nullptr)
        return pCollator;
    UErrorCode status = U_ZERO_ERROR;
    pCollator = ucol_open("", &status);
    // A failing status discards even a returned collator.
    if (U_FAILURE(status) && pCollator != nullptr) {
        ucol_close(pCollator);
        pCollator = nullptr;
    }
    if (pCollator == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return nullptr;
    }
    UCollator *pWinner = nullptr;
    // A thread that loses the race closes its own collator and returns the winner's.
    if (!gpCollator.compare_exchange_strong(pWinner, pCollator, std::memory_order_acq_rel)) {
        ucol_close(pCollator);
        return pWinner;
    }
    return pCollator;
}
