/*
 * Looks a user up by name and switches the process to that user through SetCredentials. A missing
 * name, lookup buffer or user gives 0.
 */
#include "credentials_internal.h"
#include "vlibc_credentials.h"

extern "C" int SetCredentialsByName(const char *szName, int effectiveOnly)
{
    if (!CredNameGiven(szName)) {
        return 0;
    }
    CredLookupBuffer buffer;
    if (!buffer.data) {
        return 0;
    }
    struct passwd entry {};
    struct passwd *pFound = nullptr;
    const int rc = CredUserByName(szName, buffer, entry, pFound);
    if (pFound == nullptr) {
        CredErrorText text;
        CRED_LOG("ERROR: getpwnam(%s) [%s]", szName, rc == 0 ? "Name not found" : text.Of(rc));
        return 0;
    }
    // Any non-zero effectiveOnly becomes true and selects the effective-only switch.
    return SetCredentials(entry, effectiveOnly);
}
