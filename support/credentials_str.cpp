/*
 * Overloads that take std::string and pass its c_str() to the C entry points of the same name,
 * returning their results unchanged. The string only has to live for the call.
 */
#include "vlibc_credentials.h"

int SetCredentialsByNameStr(const std::string &name, int effectiveOnly)
{
    return SetCredentialsByName(name.c_str(), effectiveOnly);
}

int SetCredentialsByExecutableStr(const std::string &path, int followLinks)
{
    return SetCredentialsByExecutable(path.c_str(), followLinks);
}

int ResetCredentialsByNameStr(const std::string &name, int effectiveOnly)
{
    return ResetCredentialsByName(name.c_str(), effectiveOnly);
}

int ResetCredentialsByExecutableStr(const std::string &path, int followLinks)
{
    return ResetCredentialsByExecutable(path.c_str(), followLinks);
}
