#include <grp.h>

#include "credentials_internal.h"
#include "vlibc_credentials.h"

extern "C" int CredentialsInitGroups(const char *szName, gid_t gid)
{
    if (!CredNameGiven(szName)) {
        return 0;
    }
    if (initgroups(szName, gid) != 0) {
        CredErrorText text;
        CRED_LOG("ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid), text.Of(errno));
        return 0;
    }
    return 1;
}
