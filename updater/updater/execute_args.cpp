// Programs run by argument vector: names from the patch, the volume or the program's own path
// reach the program as they are, never a shell.
#include "updater.h"
#include "vlibc.h"

int UPDTExecuteArgs(const char *szCommandText, const char *szPath, const char *szArg1, const char *szArg2,
                    const char *szArg3, const char *szArg4)
{
    const int ret = VLIBCProcExeclQuiet(szPath, szArg1, szArg2, szArg3, szArg4);
    if (ret == 0)
        return 0;
    UPDTLogExecuteFailure(szCommandText, ret);
    return -1;
}
