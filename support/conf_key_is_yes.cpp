#include <strings.h>

#include "conf_files.h"
#include "quor_conf.h"
#include "vlibc_file.h"

extern "C" int VLIBCConfKeyIsYes(const char *szKey)
{
    if (szKey == nullptr)
        return 0;
    // A value of five characters or more does not fit, and so is not "yes".
    char szValue[5] = {};
    if (VLIBCFileGetKeyValue(kConfDefaultsFile, szKey, szValue, sizeof(szValue), 0) < 0)
        return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
