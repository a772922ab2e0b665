/*
 * Takes on the identity of the user who owns a file by looking the owner's UID up in the user
 * database and handing the entry to SetCredentials. Returns 0 with a log line when the file or its
 * owner cannot be found.
 */
#include <sys/stat.h>

#include "credentials_internal.h"
#include "vlibc_credentials.h"

extern "C" int SetCredentialsByExecutable(const char *szPath, int followLinks)
{
    if (szPath == nullptr) {
        CRED_LOG("ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat info {};
    // Without following, the owner of the link itself decides, not that of its target.
    if ((followLinks ? stat(szPath, &info) : lstat(szPath, &info)) != 0) {
        CredErrorText text;
        CRED_LOG("ERROR: stat(%s) [%s]", szPath, text.Of(errno));
        return 0;
    }
    CredLookupBuffer buffer;
    if (!buffer.data) {
        return 0;
    }
    struct passwd entry {};
    struct passwd *pFound = nullptr;
    // rc 0 without an entry means no user has this UID; a non-zero rc is an error number, printed
    // as text.
    const int rc = CredUserById(info.st_uid, buffer, entry, pFound);
    if (pFound == nullptr) {
        CredErrorText text;
        CRED_LOG("ERROR: getpwuid(%d) [%s]", static_cast<int>(info.st_uid),
                 rc == 0 ? "UID not found" : text.Of(rc));
        return 0;
    }
    // The owner's own group is taken, not the file's.
    return SetCredentials(entry, CredentialsIsEffectiveOnly(info.st_uid, info.st_gid) == 1);
}
