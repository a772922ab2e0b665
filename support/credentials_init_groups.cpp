/*
 * Builds the supplementary group list for a named user and installs it with setgroups. It returns
 * 1 on success and 0 on failure, logging the failure's errno text.
 */
#include <grp.h>

#include "credentials_internal.h"
#include "vlibc_credentials.h"

extern "C" int CredentialsInitGroups(const char *szName, gid_t gid)
{
    // No name given counts as failure, without a log entry.
    if (!CredNameGiven(szName)) {
        return 0;
    }
    std::vector<gid_t> groups;
    // The group list comes back with its error code; setgroups runs only when that succeeded, and
    // its own errno then becomes the reported code.
    int rc = CredGroupList(szName, gid, groups);
    if (rc == 0 && setgroups(groups.size(), groups.data()) != 0) {
        rc = errno;
    }
    if (rc != 0) {
        CredErrorText text;
        CRED_LOG("ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid), text.Of(rc));
        return 0;
    }
    return 1;
}
