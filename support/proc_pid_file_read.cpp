/*
 * Reads a pid as the file's first number: -1 if the file can't be opened, 0 if no number is read.
 */
#include <stdio.h>

#include "vlibc_proc.h"

extern "C" int VLIBCProcPidFileRead(const char *szPath)
{
    if (szPath == nullptr) {
        return -1;
    }
    FILE *pFile = fopen(szPath, "re");
    if (pFile == nullptr) {
        return -1;
    }
    unsigned int pid = 0;
    if (fscanf(pFile, "%u\n", &pid) != 1) {
        pid = 0;
    }
    fclose(pFile);
    return static_cast<int>(pid);
}
