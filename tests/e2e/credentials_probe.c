/* Linked like the update program (static, the support library). Switches to a user with the
 * library's credential operations and prints the ids it then has:
 *   credentials-probe name USER   SetCredentialsByName(USER), a full switch
 *   credentials-probe owner PATH  runs PATH with VLIBC_EXEC_AS_OWNER and the argument "ids"
 *   credentials-probe ids         prints the ids (what a copy of this program run as owner does)
 * Prints "failed" and exits 1 when the switch fails. */
#include <string.h>

#include "credentials_ids.h"
#include "vlibc.h"

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "ids") == 0) {
        return PrintIds();
    }
    if (argc == 3 && strcmp(argv[1], "name") == 0) {
        if (SetCredentialsByName(argv[2], 0) != 1) {
            puts("failed");
            return 1;
        }
        return PrintIds();
    }
    if (argc == 3 && strcmp(argv[1], "owner") == 0) {
        fflush(stdout);
        const int status = VLIBCProcExecl(argv[2], VLIBC_EXEC_AS_OWNER, "ids", NULL);
        if (status == 255) {
            puts("failed");
            return 1;
        }
        return status;
    }
    fprintf(stderr, "usage: credentials-probe name USER | owner PATH | ids\n");
    return 2;
}
