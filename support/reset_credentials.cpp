/*
 * Each function first takes back effective root, then applies the matching SetCredentials call. If
 * root can't be regained, it returns 0 and leaves credentials as they are.
 */
#include "credentials_internal.h"
#include "vlibc_credentials.h"

namespace {

// Root comes back only while the real or saved ids are still root.
bool RegainRoot(const char *szOperation)
{
    if (!CredentialsSetEffective(0, 0)) {
        CRED_LOG("ERROR: You shall not pass by %s!", szOperation);
        return false;
    }
    return true;
}

} // namespace

// effectiveOnly passes through unchanged, and the passwd entry is taken by value.
extern "C" int ResetCredentials(struct passwd entry, bool effectiveOnly)
{
    return RegainRoot("ResetCredentials") ? SetCredentials(entry, effectiveOnly) : 0;
}

extern "C" int ResetCredentialsByName(const char *szName, int effectiveOnly)
{
    return RegainRoot("ResetCredentialsByName") ? SetCredentialsByName(szName, effectiveOnly) : 0;
}

extern "C" int ResetCredentialsByExecutable(const char *szPath, int followLinks)
{
    return RegainRoot("ResetCredentialsByExecutable") ? SetCredentialsByExecutable(szPath, followLinks) : 0;
}
