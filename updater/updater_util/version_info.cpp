// Version records of an installed system and of an update patch.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "updater.h"
#include "vlibc.h"

namespace {

// Set once a sentence for the user stands in the message file: a later, plainer one never
// replaces it.
bool gExtraMessageWritten = false;

// JoinPath puts these absolute paths under a root directory, so root "/mnt" gives
// "/mnt//etc.defaults/VERSION", and POSIX path lookup treats the double slash as one; the OS name
// default applies only when "os_name" is absent, empty or unreadable.
constexpr const char *kCapabilityFile = "/etc.defaults/rudorezi.conf";
constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
constexpr const char *kDefaultOsName = "KRO";

// Buffer sizes of the values: a longer value does not fit and counts as unreadable.
constexpr int kVersionSize = 5;
// Each size counts the terminating NUL, so a major or minor version holds at most 4 characters and
// a build number at most 8.
constexpr int kBuildNumberSize = 9;
constexpr int kBuildPhaseSize = 17;
constexpr int kProductVersionSize = 33;
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
// All four extract sizes of a patch share this one buffer size.
constexpr int kExtractSizeSize = 128;

// With ComputeVersion, major 0 and minor 99 give 99 and are rejected, while major 1 and minor 0
// give 100 and pass.
constexpr int kLowestValidVersion = 100;

// A path cut to its buffer would name another file.
bool JoinPath(char *szPath, size_t cbPath, const char *szDir, const char *szName)
{
    // snprintf returns the length it wanted to write: with cbPath 128 a 127-character path fits, a
    // 128-character one was cut, and a negative return is an output error.
    int length = snprintf(szPath, cbPath, "%s/%s", szDir, szName);
    return length >= 0 && static_cast<size_t>(length) < cbPath;
}

// Reads one value into a zeroed buffer: > 0 present, 0 absent or empty, -1 unreadable.
int ReadValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf)
{
    // Zeroing first leaves every byte the reader does not write as NUL, which the absent or empty
    // case (0) relies on to yield an empty string.
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    return VLIBCFileGetKeyValue(szFile, szKey, szBuf, cbBuf, 0);
}

// Signed decimal with leading blanks and a sign; saturates instead of wrapping.
int64_t ToInt64(const char *szText) { return strtoll(szText, nullptr, 10); }

// strtoll gives 0 for text without digits, so "abc" or "" become 0, and a too large value becomes
// INT32_MAX instead of wrapping.
int32_t ToInt32(const char *szText)
{
    return static_cast<int32_t>(std::clamp<int64_t>(ToInt64(szText), INT32_MIN, INT32_MAX));
}

// majorversion x 100 + minorversion remainder 100 (the sign of minorversion), saturated.
int32_t ComputeVersion(int32_t major, int32_t minor)
{
    // Widening to 64 bits keeps major * 100 from overflowing: major 7 and minor 2 give 702, minor
    // 123 gives 723 because 123 % 100 is 23, and minor -5 gives 695.
    int64_t version = static_cast<int64_t>(major) * 100 + minor % 100;
    return static_cast<int32_t>(std::clamp<int64_t>(version, INT32_MIN, INT32_MAX));
}

// Copies at most cbDest - 1 characters and terminates the result when cbDest is above 0.
void CopyCut(char *szDest, size_t cbDest, const char *szText) { snprintf(szDest, cbDest, "%s", szText); }

// A build number that is not numeric converts to 0, so it fails here too.
bool IsValid(int32_t buildnumber, int32_t version) { return buildnumber != 0 && version >= kLowestValidVersion; }

// Texts of the system's version file.
struct SysTexts {
    char unique[kUniqueSize];
    char osName[kOsNameSize];
    char major[kVersionSize];
    char minor[kVersionSize];
    char phase[kBuildPhaseSize];
    char product[kProductVersionSize];
    char build[kBuildNumberSize];
};

// Lets a caller set the result code and return -1 in one statement; pCode must not be null, which
// the public functions check before any call.
int Fail(int *pCode, int code)
{
    *pCode = code;
    return -1;
}

// Reads the system's texts in their order; 0, or the result code of the first failure.
int ReadSysTexts(const char *szCapFile, const char *szVerFile, SysTexts &texts)
{
    // The capability file is read before the version file, and the first failure returns at once,
    // leaving the later fields of texts unset.
    if (ReadValue(szCapFile, "unique", texts.unique, sizeof(texts.unique)) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to read company in %s", VLIBC_MODULE, __LINE__, szCapFile);
        return UPDT_ERR_SYS_UNIQUE;
    }
    if (ReadValue(szCapFile, "os_name", texts.osName, sizeof(texts.osName)) <= 0)
        CopyCut(texts.osName, sizeof(texts.osName), kDefaultOsName);
    if (ReadValue(szVerFile, "majorversion", texts.major, sizeof(texts.major)) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to read major version in %s", VLIBC_MODULE, __LINE__, szVerFile);
        return UPDT_ERR_SYS_VERSION;
    }
    if (ReadValue(szVerFile, "minorversion", texts.minor, sizeof(texts.minor)) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to read minor version in %s", VLIBC_MODULE, __LINE__, szVerFile);
        return UPDT_ERR_SYS_VERSION;
    }
    if (ReadValue(szVerFile, "buildphase", texts.phase, sizeof(texts.phase)) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to read buildphase in %s", VLIBC_MODULE, __LINE__, szVerFile);
        return UPDT_ERR_SYS_VERSION;
    }
    // Compared with < 0 rather than <= 0: an absent or empty product version is accepted, and only
    // an unreadable one is logged and blanked.
    if (ReadValue(szVerFile, "productversion", texts.product, sizeof(texts.product)) < 0) {
        syslog(LOG_ERR, "%s:%d fail to read porduct version in %s", VLIBC_MODULE, __LINE__, szVerFile);
        texts.product[0] = '\0';
    }
    if (ReadValue(szVerFile, "buildnumber", texts.build, sizeof(texts.build)) <= 0) {
        syslog(LOG_ERR, "%s:%d fail to read buildnumber in %s", VLIBC_MODULE, __LINE__, szVerFile);
        return UPDT_ERR_SYS_VERSION;
    }
    return UPDT_OK;
}

// Texts of the patch's "VERSION".
struct PatchTexts {
    char unique[kUniqueSize];
    char major[kVersionSize];
    char minor[kVersionSize];
    char phase[kBuildPhaseSize];
    char product[kProductVersionSize];
    char build[kBuildNumberSize];
    // Indexed in the order of kPatchSizeKeys, which UPDTGetPatchVersionInfo maps to the four
    // extract-size fields by position, so reordering the table changes which field gets which
    // value.
    char sizes[4][kExtractSizeSize];
};

// Pairs a key with the word that names it in the failure log.
struct PatchSizeKey {
    const char *szKey;
    const char *szFailure;
};
constexpr PatchSizeKey kPatchSizeKeys[] = {
    {"extractsize", "patch"},
    {"packageextractsize", "package"},
    {"indexdbextractsize", "indexdb"},
    {"quorhdpackimgextractsize", "quorhdpack"},
};

int ReadPatchTexts(const char *szFile, PatchTexts &texts)
{
    // A missing unique value in the patch returns without a log line.
    if (ReadValue(szFile, "unique", texts.unique, sizeof(texts.unique)) <= 0)
        return UPDT_ERR_PATCH_UNIQUE;
    if (ReadValue(szFile, "majorversion", texts.major, sizeof(texts.major)) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to read new major version", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PATCH_VERSION;
    }
    if (ReadValue(szFile, "minorversion", texts.minor, sizeof(texts.minor)) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to read new minor version", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PATCH_VERSION;
    }
    if (ReadValue(szFile, "buildphase", texts.phase, sizeof(texts.phase)) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to read new build phase", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PATCH_VERSION;
    }
    if (ReadValue(szFile, "productversion", texts.product, sizeof(texts.product)) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to read new product version", VLIBC_MODULE, __LINE__);
        texts.product[0] = '\0';
    }
    if (ReadValue(szFile, "buildnumber", texts.build, sizeof(texts.build)) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to read new build number", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PATCH_VERSION;
    }
    // Every size is required, unlike the product version, and the first missing one stops the
    // reading.
    for (size_t i = 0; i < std::size(kPatchSizeKeys); ++i) {
        if (ReadValue(szFile, kPatchSizeKeys[i].szKey, texts.sizes[i], kExtractSizeSize) <= 0) {
            syslog(LOG_ERR, "%s:%d Fail to get %s size", VLIBC_MODULE, __LINE__, kPatchSizeKeys[i].szFailure);
            return UPDT_ERR_PATCH_VERSION;
        }
    }
    return UPDT_OK;
}

} // namespace

// Returns 0 on success; on any failure it returns -1 and sets *pCode, except when pCode itself is
// null.
int UPDTGetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pCode)
{
    if (szRoot == nullptr || pInfo == nullptr || pCode == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", VLIBC_MODULE, __LINE__);
        if (pCode != nullptr)
            *pCode = UPDT_ERR_SYS_VERSION;
        return -1;
    }
    // The longer joined path adds 28 characters to the root, so a root of up to 99 characters fits
    // in 128 bytes.
    char szCapFile[128];
    char szVerFile[128];
    if (!JoinPath(szCapFile, sizeof(szCapFile), szRoot, kCapabilityFile) ||
        !JoinPath(szVerFile, sizeof(szVerFile), szRoot, kSysVersionFile)) {
        syslog(LOG_ERR, "%s:%d bad parameters", VLIBC_MODULE, __LINE__);
        return Fail(pCode, UPDT_ERR_SYS_VERSION);
    }
    SysTexts texts;
    int code = ReadSysTexts(szCapFile, szVerFile, texts);
    if (code != UPDT_OK)
        return Fail(pCode, code);

    // Built locally and copied out whole, so a failed read leaves *pInfo as it was, while a failed
    // validation still hands back the parsed values.
    SYS_VERSION_INFO info = {};
    info.majorversion = ToInt32(texts.major);
    info.minorversion = ToInt32(texts.minor);
    info.version = ComputeVersion(info.majorversion, info.minorversion);
    info.buildnumber = ToInt32(texts.build);
    info.buildphase = ToInt32(texts.phase);
    CopyCut(info.productversion, sizeof(info.productversion), texts.product);
    CopyCut(info.unique, sizeof(info.unique), texts.unique);
    CopyCut(info.os_name, sizeof(info.os_name), texts.osName);
    *pInfo = info;
    if (!IsValid(info.buildnumber, info.version)) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", VLIBC_MODULE, __LINE__,
               szRoot, texts.build, texts.major, texts.minor);
        return Fail(pCode, UPDT_ERR_SYS_VERSION);
    }
    return 0;
}

int UPDTGetPatchVersionInfo(const char *szPatchDir, PATCH_VERSION_INFO *pInfo, int *pCode)
{
    if (szPatchDir == nullptr || pInfo == nullptr || pCode == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", VLIBC_MODULE, __LINE__);
        if (pCode != nullptr)
            *pCode = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    // With "/VERSION" taking 8 characters, a patch directory of up to 503 characters fits.
    char szFile[512];
    // The file is checked before any key is read, so a missing, empty, non-regular or
    // owner-unreadable file gets its own log line instead of a failed key read.
    if (!JoinPath(szFile, sizeof(szFile), szPatchDir, "VERSION") || !UPDTIsVersionFileUsable(szFile)) {
        syslog(LOG_ERR, "%s:%d the file [%s]", VLIBC_MODULE, __LINE__, szFile);
        UPDTLogVersionFileFault(szFile);
        return Fail(pCode, UPDT_ERR_PATCH_VERSION);
    }
    PatchTexts texts;
    int code = ReadPatchTexts(szFile, texts);
    if (code != UPDT_OK)
        return Fail(pCode, code);

    PATCH_VERSION_INFO info = {};
    CopyCut(info.unique, sizeof(info.unique), texts.unique);
    CopyCut(info.productversion, sizeof(info.productversion), texts.product);
    info.majorversion = ToInt32(texts.major);
    info.minorversion = ToInt32(texts.minor);
    info.buildphase = ToInt32(texts.phase);
    info.buildnumber = ToInt32(texts.build);
    info.version = ComputeVersion(info.majorversion, info.minorversion);
    // Sizes are not checked further: text without digits converts to 0, and a negative value
    // passes as it is.
    info.extractsize = ToInt64(texts.sizes[0]);
    info.packageextractsize = ToInt64(texts.sizes[1]);
    info.indexdbextractsize = ToInt64(texts.sizes[2]);
    info.quorhdpackimgextractsize = ToInt64(texts.sizes[3]);
    *pInfo = info;
    if (!IsValid(info.buildnumber, info.version)) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", VLIBC_MODULE, __LINE__,
               szFile, texts.build, texts.major, texts.minor);
        return Fail(pCode, UPDT_ERR_PATCH_VERSION);
    }
    return 0;
}

namespace {

// What keeps a patch's "VERSION" from being read, in words; null when nothing does.
const char *VersionFileFault(const char *szPath, int &err)
{
    // The checks run in order and the first match is reported, so an empty directory reads "is no
    // regular file" and not "is empty"; stat follows links, so a link to a regular file passes.
    struct stat st;
    err = 0;
    if (stat(szPath, &st) != 0) {
        // err is set only when stat fails, which tells the logger whether a system error text
        // belongs in its line.
        err = errno;
        return err == ENOENT ? "is missing" : "cannot be looked at";
    }
    if (!S_ISREG(st.st_mode))
        return "is no regular file";
    if (st.st_size == 0)
        return "is empty";
    // Only the owner's read bit is tested, not whether this process may read the file.
    if ((st.st_mode & S_IRUSR) == 0)
        return "may not be read by its owner";
    return nullptr;
}

} // namespace

// The error number is not needed for a yes-or-no answer.
bool UPDTIsVersionFileUsable(const char *szPath)
{
    int err;
    return VersionFileFault(szPath, err) == nullptr;
}

void UPDTLogVersionFileFault(const char *szPath)
{
    int err;
    const char *szFault = VersionFileFault(szPath, err);
    if (szFault == nullptr)
        return;
    // The system error text is added only when stat failed for a reason other than ENOENT, for
    // example "cannot be looked at: Permission denied", since ENOENT is already worded as "is
    // missing".
    syslog(LOG_ERR,
           "%s:%d [%s] %s%s%s: the patch needs it as a regular file of more than 0 bytes that its owner may read",
           VLIBC_MODULE, __LINE__, szPath, szFault, err != 0 && err != ENOENT ? ": " : "",
           err != 0 && err != ENOENT ? strerror(err) : "");
}

// The flag is not consulted here, so a caller keeps an earlier message only by checking
// UPDTExtraMessageWritten first; any failure logs and leaves the flag as it was.
void UPDTSetExtraMessage(const char *szText)
{
    // The message file keeps other keys, so the writer reads it first: only the program's own,
    // which no one else can take from it in the sticky "/tmp" before the key is set.
    const int fd = UPDTClaimStatusFile(kMessagePath);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d [%s] is not the program's own file, nor can it be made one: no message written",
               VLIBC_MODULE, __LINE__, kMessagePath);
        return;
    }
    // Only the claim on the file is needed, because the key is written by path.
    close(fd);
    // The text goes between the double quotes of the format as it is given.
    if (VLIBCFileSetKeyValue(kMessagePath, "extramsg", szText, "%s=\"%s\"\n") < 0) {
        syslog(LOG_ERR, "%s:%d Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBC_MODULE, __LINE__,
               VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return;
    }
    gExtraMessageWritten = true;
}

// The flag is never cleared in this file and reflects only writes made by this process.
bool UPDTExtraMessageWritten(void) { return gExtraMessageWritten; }
