/* The C library's own answer to what credentials-probe does: the same switch with getpwnam or
 * getpwuid and initgroups (dynamically linked, through the C library's NSS), printed alike:
 *   credentials-reference name USER   the user of that name
 *   credentials-reference owner PATH  the owner of the file at PATH
 * Prints "failed" and exits 1 when there is no such user or the switch fails. */
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>

#include "credentials_ids.h"

static int SwitchTo(const struct passwd *pUser)
{
    if (pUser == NULL || initgroups(pUser->pw_name, pUser->pw_gid) != 0 ||
        setresgid(pUser->pw_gid, pUser->pw_gid, pUser->pw_gid) != 0 ||
        setresuid(pUser->pw_uid, pUser->pw_uid, pUser->pw_uid) != 0) {
        puts("failed");
        return 1;
    }
    return PrintIds();
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "name") == 0) {
        return SwitchTo(getpwnam(argv[2]));
    }
    struct stat info;
    if (argc == 3 && strcmp(argv[1], "owner") == 0 && stat(argv[2], &info) == 0) {
        return SwitchTo(getpwuid(info.st_uid));
    }
    fprintf(stderr, "usage: credentials-reference name USER | owner PATH\n");
    return 2;
}
