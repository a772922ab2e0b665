// cksum-verify DIR: verifies DIR against its "checksum.quor" with the support library, inside
// the test sandbox (where "/usr/bin/cksum -o 3" answers). Exit status 0 when it matches, else 1
// (the library's code is printed).
#include <stdio.h>

#include "vlibc.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const int code = QUORCksumVerify(argv[1]);
    if (code != 0)
        fprintf(stderr, "QUORCksumVerify(%s) = 0x%04X\n", argv[1], code);
    return code == 0 ? 0 : 1;
}
