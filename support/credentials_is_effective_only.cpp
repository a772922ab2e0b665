#include "vlibc_credentials.h"

extern "C" int CredentialsIsEffectiveOnly(uid_t, gid_t gid)
{
    // Programs of group 1 must be able to regain root.
    return gid == 1 ? 1 : 0;
}
