#include <string.h>

#include "conf_files.h"
#include "quor_conf.h"
#include "vlibc_file.h"

namespace {

int ReadSupportUart2()
{
    char szValue[512] = {};
    return VLIBCFileGetKeyValue(kConfDefaultsFile, "supportuart2", szValue, sizeof(szValue), 0) > 0 &&
                   strcmp(szValue, "yes") == 0
               ? 1
               : 0;
}

} // namespace

extern "C" int VLIBCConfSupportUart2(void)
{
    // Exactly "yes", unlike the other flags; looked up once per process.
    static const int sSupportUart2 = ReadSupportUart2();
    return sSupportUart2;
}
