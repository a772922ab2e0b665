/*
 * Classifies volume mount paths and derives the root directory of a path on an internal, Gluster,
 * X, USB or SATA volume. QUORVolumePathParse takes the first entry of kVolumePrefixes that the
 * path starts with and reads the volume number after it. QUORVolumeRootPathGet tries kRootPatterns
 * in table order; the first whose scan count and extra check both hold formats the root from the
 * values it read and stops.
 */
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quor_volume.h"
#include "vlibc_internal.h"

namespace {

struct VolumePrefix {
    const char *szPrefix;
    int32_t type;
    bool digitsOnly; // the rest up to the next "/" must be digits
};

// "/volume" comes last: every other prefix begins with it.
constexpr VolumePrefix kVolumePrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

const VolumePrefix *FindVolumePrefix(const char *szPath)
{
    for (const VolumePrefix &prefix : kVolumePrefixes) {
        // Only the prefix's own length is compared, so "/volumeUSBdisk" still matches
        // "/volumeUSB"; that prefix has digitsOnly false, so it is accepted.
        if (strncmp(szPath, prefix.szPrefix, strlen(prefix.szPrefix)) == 0)
            return &prefix;
    }
    return nullptr;
}

bool IsDigitsUpToSlash(const char *szText)
{
    // An empty rest, as in "/volume" or "/volume/", counts as all digits, and ClampedAtoi then
    // yields 0.
    for (; *szText != '\0' && *szText != '/'; ++szText) {
        if (!isdigit(static_cast<unsigned char>(*szText)))
            return false;
    }
    return true;
}

// atoi that saturates instead of overflowing.
int32_t ClampedAtoi(const char *szText)
{
    // strtol stops at the first non-digit, so "12/share" gives 12; values beyond int, possible
    // where long is wider, are clamped below.
    long value = strtol(szText, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int32_t>(value);
}

enum class RootCheck { kNone, kUsbShareName, kSataShareName, kSataSharePath };

constexpr char kSataSharePath[] = "/volumeSATA/satashare";
constexpr int kNameSize = 4096;

// Numbers are read with at most 9 digits so that they always fit an int; the share name
// with at most kNameSize - 1 characters.
struct RootPattern {
    const char *szScan; // NULL: the check alone decides
    int conversions;
    bool scansName;     // the conversions are a number and a share name, else up to 3 numbers
    RootCheck check;
    int32_t type;
    const char *szRoot; // formatted from what was read, in the same order
};

// Order decides: the snapshot and "usbshare N-M" forms come before the looser ones, and the final
// entry, with no scan, matches any path starting with "/volumeSATA/satashare". For example
// "/volume3/a" scans 3 but then meets "/" where ".snap_" is expected, so the first entry gets 1 of
// 2 conversions and the second gives "/volume3".
constexpr RootPattern kRootPatterns[] = {
    {"/volume%9d.snap_%9d/%*s", 2, false, RootCheck::kNone, VOLUME_TYPE_INTERNAL, "/volume%d.snap_%d"},
    {"/volume%9d/%*s", 1, false, RootCheck::kNone, VOLUME_TYPE_INTERNAL, "/volume%d"},
    {"/volumeGluster%9d/%*s", 1, false, RootCheck::kNone, VOLUME_TYPE_GLUSTER, "/volumeGluster%d"},
    {"/volumeX%9d/%*s", 1, false, RootCheck::kNone, VOLUME_TYPE_X, "/volumeX%d"},
    {"/volumeUSB%9d/usbshare%9d-%9d/%*s", 3, false, RootCheck::kNone, VOLUME_TYPE_USB,
     "/volumeUSB%d/usbshare%d-%d"},
    {"/volumeUSB%9d/%4095[^/]*/%*s", 2, true, RootCheck::kUsbShareName, VOLUME_TYPE_USB, "/volumeUSB%d/%s"},
    {"/volumeSATA%9d/satashare%9d-%9d/%*s", 3, false, RootCheck::kNone, VOLUME_TYPE_SATA,
     "/volumeSATA%d/satashare%d-%d"},
    {"/volumeSATA%9d/%4095[^/]*/%*s", 2, true, RootCheck::kSataShareName, VOLUME_TYPE_SATA,
     "/volumeSATA%d/satashare"},
    {"/volumeSATA/satashare%9d-%9d/%*s", 2, false, RootCheck::kSataSharePath, VOLUME_TYPE_SATA,
     "/volumeSATA/satashare%d-%d"},
    {nullptr, 0, false, RootCheck::kSataSharePath, VOLUME_TYPE_SATA, "/volumeSATA/satashare"},
};

bool CheckHolds(RootCheck check, const char *szPath, const char *szName)
{
    switch (check) {
    case RootCheck::kNone:
        return true;
    case RootCheck::kUsbShareName:
        return strncmp(szName, "usbshare", 8) == 0;
    case RootCheck::kSataShareName:
        return strcmp(szName, "satashare") == 0;
    case RootCheck::kSataSharePath:
        return strncmp(szPath, kSataSharePath, sizeof(kSataSharePath) - 1) == 0;
    }
    return false;
}

// Writes the root when the pattern fits szPath.
bool MatchRootPattern(const RootPattern &pattern, const char *szPath, VOLUME_ROOT_INFO *pRoot)
{
    int rgNumber[3] = {};
    // Starts empty so CheckHolds gets a valid string for patterns that scan no name.
    char szName[kNameSize] = "";
    if (pattern.szScan != nullptr) {
        // Three number slots are always passed; sscanf ignores arguments beyond the pattern's
        // conversions, and the root formats likewise use only what they name.
        int conversions = pattern.scansName ? sscanf(szPath, pattern.szScan, &rgNumber[0], szName)
                                            : sscanf(szPath, pattern.szScan, &rgNumber[0], &rgNumber[1], &rgNumber[2]);
        if (conversions != pattern.conversions)
            return false;
    }
    if (!CheckHolds(pattern.check, szPath, szName))
        return false;
    if (pattern.scansName)
        snprintf(pRoot->szRoot, sizeof(pRoot->szRoot), pattern.szRoot, rgNumber[0], szName);
    else
        snprintf(pRoot->szRoot, sizeof(pRoot->szRoot), pattern.szRoot, rgNumber[0], rgNumber[1], rgNumber[2]);
    pRoot->type = pattern.type;
    return true;
}

} // namespace

extern "C" int QUORVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const VolumePrefix *pPrefix = FindVolumePrefix(szPath);
    const char *szRest = pPrefix == nullptr ? nullptr : szPath + strlen(pPrefix->szPrefix);
    // An unknown prefix or a non-digit tail is not an error: it is logged at debug level and
    // returns 0, unlike the -1 for null arguments.
    if (pPrefix == nullptr || (pPrefix->digitsOnly && !IsDigitsUpToSlash(szRest))) {
        syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", VLIBC_MODULE, __LINE__, szPath);
        return 0;
    }
    // For "/volumeUSB2/share" this stores 2 and VOLUME_TYPE_USB.
    pInfo->number = ClampedAtoi(szRest);
    pInfo->type = pPrefix->type;
    return 1;
}

extern "C" int QUORVolumeRootPathGet(const char *szPath, VOLUME_ROOT_INFO *pRoot)
{
    if (szPath == nullptr || pRoot == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const RootPattern &pattern : kRootPatterns) {
        if (MatchRootPattern(pattern, szPath, pRoot))
            return 0;
    }
    // pRoot is written only by a matching pattern, so on -1 it is left as it was.
    return -1;
}
