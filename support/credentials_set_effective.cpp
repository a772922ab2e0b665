#include <unistd.h>

#include "vlibc_credentials.h"

extern "C" int CredentialsSetEffective(uid_t uid, gid_t gid)
{
    // Group first: once the user is no longer root the group could not be changed.
    if (getegid() != gid && setresgid(-1, gid, -1) != 0) {
        return 0;
    }
    if (geteuid() != uid && setresuid(-1, uid, -1) != 0) {
        return 0;
    }
    return 1;
}
