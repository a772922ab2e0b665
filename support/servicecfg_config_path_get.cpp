/*
 * Builds the file path of a service's configuration in the base, override or run layer, chosen by
 * location. The name must be one path component, and the whole path must fit the caller's buffer,
 * or the call fails.
 */
#include <stdio.h>
#include <string.h>

#include "quor_service.h"
#include "vlibc_internal.h"

namespace {

// Indexed directly by location in base, override, run order, which matches the range check below.
constexpr const char *kLayerFormats[] = {
    "/usr/quor/etc/quorservice.d/%s.cfg",
    "/usr/quor/etc/quorservice.override/%s.cfg",
    "/run/quorservice/service/%s.cfg",
};

// A service name is one file name: anything else would reach a file outside the layer.
bool IsServiceName(const char *szServ)
{
    // Rejects "", any name containing '/', "." and ".."; a name such as "..x" passes as an
    // ordinary file name.
    return *szServ != '\0' && strchr(szServ, '/') == nullptr && strcmp(szServ, ".") != 0 &&
           strcmp(szServ, "..") != 0;
}

} // namespace

extern "C" int QUORServiceCfgConfigPathGet(int location, const char *szServ, char *szPath, int cbPath)
{
    if (szServ == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szServ", 0);
        return -1;
    }
    if (szPath == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szPath", 0);
        return -1;
    }
    if (cbPath <= 0) {
        VLIBC_LOG_BAD_ARGUMENT("0 < cbPath", 0);
        return -1;
    }
    if (location < SERVICE_CONFIG_LOCATION_BASE || location > SERVICE_CONFIG_LOCATION_RUN || !IsServiceName(szServ)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A cut path would name another service's file.
    int length = snprintf(szPath, static_cast<size_t>(cbPath), kLayerFormats[location], szServ);
    // Example: with a 20-byte buffer and a 35-character path, length 35 >= 20, so the buffer is
    // emptied instead of holding a cut path.
    if (length < 0 || length >= cbPath) {
        szPath[0] = '\0';
        VLIBC_RECORD(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
