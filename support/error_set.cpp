#include "vlibc_error.h"

namespace {
// Zero on every new thread; only VLIBCErrorSet writes it.
thread_local int tCode = 0;
thread_local const char *tFile = nullptr;
thread_local int tLine = 0;
} // namespace

extern "C" void VLIBCErrorSet(int code, const char *szFile, int line)
{
    tCode = code;
    tFile = szFile;
    tLine = line;
}

extern "C" int VLIBCErrorGetCode(void) { return tCode; }

extern "C" const char *VLIBCErrorGetFile(void) { return tFile; }

extern "C" int VLIBCErrorGetLine(void) { return tLine; }
