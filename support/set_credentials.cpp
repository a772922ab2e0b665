/*
 * Switches the process to a passwd entry's identity. Supplementary groups are set first, then
 * either the effective IDs only or all of the real, effective and saved IDs.
 */
#include <unistd.h>

#include "vlibc_credentials.h"

extern "C" int SetCredentials(struct passwd entry, bool effectiveOnly)
{
    if (!CredentialsInitGroups(entry.pw_name, entry.pw_gid)) {
        return 0;
    }
    if (effectiveOnly) {
        return CredentialsSetEffective(entry.pw_uid, entry.pw_gid);
    }
    // The group changes before the user, since an unprivileged user ID could no longer change
    // groups.
    if (setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) != 0) {
        return 0;
    }
    return setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) == 0 ? 1 : 0;
}
