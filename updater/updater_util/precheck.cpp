// Pre-check (-p): whether the update may go on, and an HTML text in the user's language for
// its caller, in "/tmp/customized_reason". Changes nothing else on the system.
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kReasonPath = "/tmp/customized_reason";
constexpr const char *kReasonFormat = "%s=%s\n";
constexpr const char *kPackageSpaceLabel = "CheckPackageSizeFullVolume";

constexpr size_t kPathSize = 1024;
constexpr int kTextSize = 512;
constexpr size_t kVersionStringSize = 128;
constexpr size_t kReasonSize = 4096;
constexpr size_t kItemSize = 1024;
constexpr int kItemListSize = 2048;

constexpr int kVersionCheckMaxBuild = 7320;
constexpr int kLdapCheckMaxBuild = 15016;
constexpr int kOldBuildOf52 = 5564;
constexpr uint64_t kIscsiFullBytes = 100ull << 20;

constexpr FS_PATH_FILTER kVolumeMounts = {"/volume", FS_PATH_FILTER_RW};

struct Package {
    const char *szId;
    const char *szDisplayName;
};

// Enabled, these packages stop working with the new system.
constexpr Package kIncompatiblePackages[] = {
    {"MediaIndexer", "Media Indexer"},
    {"CloudSyncLegacy", "Cloud Sync (legacy)"},
    {"AntiVirusBasic", "Antivirus Basic"},
    {nullptr, nullptr},
};

// The new system has no version of these packages at all.
constexpr Package kNeverSupportedPackages[] = {
    {"PhotoGallery", "Photo Gallery"},
    {"AudioServer", "Audio Server"},
    {"VideoServer", "Video Server"},
    {"MailServerLegacy", "Mail Server (legacy)"},
    {"quor-dlna", "quor-dlna"},
    {nullptr, nullptr},
};

// The texts of the user's language, and the result file.
class PreCheck {
public:
    explicit PreCheck(const char *szTexts) : szTexts_(szTexts) {}

    // A missing or too long text is logged and reads as empty.
    std::string Text(const char *szKey) const
    {
        char szValue[kTextSize] = "";
        if (VLIBCFileGetKeyValue(szTexts_, szKey, szValue, sizeof(szValue), 0) < 1) {
            syslog(LOG_ERR, "%s:%d Failed to find key [0x%04X %s:%d]", VLIBC_MODULE, __LINE__, VLIBCErrorGetCode(),
                   VLIBCErrorGetFile(), VLIBCErrorGetLine());
            szValue[0] = '\0';
        }
        return szValue;
    }

    static void WriteVerdict(const char *szCanContinue, const std::string &reason)
    {
        SetKey("can_continue", szCanContinue);
        SetKey("reason", reason.c_str());
    }

private:
    // The verdict is set in the program's own file, which keeps its name: one that another user
    // made there meanwhile is replaced first.
    static void SetKey(const char *szKey, const char *szValue)
    {
        const int fd = UPDTClaimStatusFile(kReasonPath);
        if (fd >= 0)
            close(fd);
        if (fd < 0 || VLIBCFileSetKeyValue(kReasonPath, szKey, szValue, kReasonFormat) < 0)
            syslog(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", VLIBC_MODULE, __LINE__,
                   VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    }

    const char *szTexts_;
};

// snprintf into a buffer of cbSize bytes, cut at its end.
template <typename... Args>
std::string Format(size_t cbSize, const char *szFormat, Args... args)
{
    std::string text(cbSize, '\0');
    snprintf(text.data(), cbSize, szFormat, args...);
    text.resize(strlen(text.c_str()));
    return text;
}

// The directory of the program path: where the texts and the patch's "VERSION" lie.
std::string ProgramDirectory(const char *szProgram)
{
    std::string copy = szProgram;
    return dirname(copy.data());
}

// A language code names one folder of "texts".
bool IsLanguageCode(const char *szLang)
{
    return *szLang != '\0' && strchr(szLang, '/') == nullptr && strcmp(szLang, ".") != 0 &&
           strcmp(szLang, "..") != 0;
}

// "%s/texts/%s/strings", or empty when it cannot name the texts of this patch.
std::string TextsPath(const char *szProgram)
{
    if (*szProgram == '\0' || !IsLanguageCode(gszLang))
        return "";
    std::string path = ProgramDirectory(szProgram) + "/texts/" + gszLang + "/strings";
    return path.size() < kPathSize ? path : "";
}

// The text's first "%s" takes the version string and "%%" gives "%"; nothing else in it is a
// conversion, so that a text cannot make the program read or write what it does not own.
std::string VersionReason(const std::string &pattern, const std::string &versionString)
{
    std::string reason;
    bool substituted = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '%' && next == '%') {
            reason += '%';
            ++i;
        } else if (pattern[i] == '%' && next == 's' && !substituted) {
            reason += versionString;
            substituted = true;
            ++i;
        } else {
            reason += pattern[i];
        }
    }
    return reason.substr(0, kReasonSize - 1);
}

const char *RequiredVersion(const SYS_VERSION_INFO &sys)
{
    if (sys.version <= 200)
        return "2.1";
    if (sys.version <= 402)
        return "4.3";
    if (sys.version < 500)
        return "5.0";
    return sys.buildnumber <= kOldBuildOf52 ? "5.2-5565" : "6.0-7321";
}

bool ReadSystem(SYS_VERSION_INFO &sys)
{
    int code = 0;
    sys = SYS_VERSION_INFO{};
    if (UPDTGetSysVersionInfo("/", &sys, &code) == 0)
        return true;
    syslog(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", VLIBC_MODULE, __LINE__, code);
    return false;
}

// 0 to go on, or 62.
int CheckVersion(const PreCheck &check)
{
    SYS_VERSION_INFO sys;
    if (!ReadSystem(sys)) {
        syslog(LOG_ERR, "%s:%d Failed to parse version to update", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PRECHECK;
    }
    if (sys.buildnumber > kVersionCheckMaxBuild)
        return UPDT_OK;
    syslog(LOG_ERR, "%s:%d orgKROVersion=%d", VLIBC_MODULE, __LINE__, sys.version);
    const std::string pattern = check.Text("not_enough_version");
    const std::string versionString =
        Format(kVersionStringSize, "%s %s", sys.os_name, RequiredVersion(sys));
    const std::string reason = VersionReason(pattern, versionString);
    PreCheck::WriteVerdict("no", reason);
    if (reason.empty())
        return UPDT_OK; // an empty text: nothing to tell, later stages overwrite the lines
    syslog(LOG_ERR, "%s:%d Version not enough", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_PRECHECK;
}

void LogListFailure(int line, const char *szWhat)
{
    syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", VLIBC_MODULE, line, szWhat, VLIBCErrorGetCode(), VLIBCErrorGetFile(),
           VLIBCErrorGetLine());
}

// Whether a LUN configuration with at least one section lies under the mount; -1 when no
// list can be made.
int HasIscsiLun(const char *szMount)
{
    for (const char *szConf : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
        VLIBCListScope sections(1024);
        if (sections.p == nullptr) {
            LogListFailure(__LINE__, "Failed to allocate memory for list.");
            return -1;
        }
        const std::string conf = Format(kPathSize, szConf, szMount);
        if (VLIBCFileIsRegular(conf.c_str()) && VLIBCFileEnumSection(conf.c_str(), &sections.p) > 0)
            return 1;
    }
    return 0;
}

// A volume with iSCSI LUNs and 100 MiB or less free; 0 to go on, or 62.
int CheckIscsiSpace(const PreCheck &check)
{
    VLIBCListScope mounts(1024);
    int found = -1;
    if (mounts.p == nullptr) {
        LogListFailure(__LINE__, "Failed to allocate memory for list.");
    } else if (QUORFSPathEnum(&kVolumeMounts, &mounts.p) != 0) {
        LogListFailure(__LINE__, "Failed to enumerate file system path.");
    } else {
        found = 0;
        for (int i = 0; i < mounts.p->count && found == 0; ++i) {
            const char *szMount = VLIBCListGet(mounts.p, i);
            if (QUORFSGetFSAvailSize(szMount) > kIscsiFullBytes)
                continue;
            found = HasIscsiLun(szMount);
            if (found == 1) {
                syslog(LOG_ERR, "%s:%d Out of free space for iSCSI LUN updater. root path: %s", VLIBC_MODULE,
                       __LINE__, szMount);
                const std::string full = check.Text("full_volume_desc");
                PreCheck::WriteVerdict("no", Format(kTextSize, "%s<br>[%s]", full.c_str(), szMount));
            }
        }
    }
    if (found == 0)
        return UPDT_OK;
    syslog(LOG_ERR, "%s:%d Failed to pass free volume space hard check for iSCSI LUN updater.", VLIBC_MODULE,
           __LINE__);
    return UPDT_ERR_PRECHECK;
}

// An LDAP server on a high-availability node of an older system; 0 to go on, or 62.
int CheckLdapServer(const PreCheck &check)
{
    if (QUORHAIsRunning() != 1)
        return UPDT_OK;
    SYS_VERSION_INFO sys;
    if (ReadSystem(sys)) {
        if (sys.buildnumber > kLdapCheckMaxBuild || QUORServiceIsEnabled("ldap-server") != 1)
            return UPDT_OK;
        const std::string text = check.Text("ldap_with_sha_desc");
        PreCheck::WriteVerdict("no", Format(kTextSize, "%s<br>", text.c_str()));
    }
    syslog(LOG_ERR, "%s:%d Failed to check ldap server enable state.", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_PRECHECK;
}

// The enabled packages of a table, one list item each.
void CollectEnabled(const Package *pTable, VLIBC_LIST **ppItems)
{
    for (const Package *pRow = pTable; pRow->szId != nullptr; ++pRow) {
        if (!VLIBCFileIsRegular(Format(kPathSize, "/var/packages/%s/enabled", pRow->szId).c_str()))
            continue;
        const std::string item =
            Format(kItemSize, "<li style=\"list-style-position: inside;\">%s</li>", pRow->szDisplayName);
        if (VLIBCListAppend(ppItems, item.c_str()) < 0)
            syslog(LOG_ERR, "%s:%d Failed to append %s to list", VLIBC_MODULE, __LINE__, item.c_str());
    }
}

// A heading and its items, or nothing when the list is empty.
std::string Section(const PreCheck &check, const char *szHeadingKey, const VLIBC_LIST *pItems, const char *szWhich)
{
    if (pItems->count == 0)
        return "";
    char szItems[kItemListSize] = "";
    if (VLIBCListDump2Str(pItems, "", szItems, sizeof(szItems)) < 0)
        syslog(LOG_ERR, "%s:%d Failed to dump %s list to string", VLIBC_MODULE, __LINE__, szWhich);
    return check.Text(szHeadingKey) + szItems + "<br>";
}

// Whether some internal volume has more than twice the packages' extracted size free (or there
// is no internal volume at all); -1 when the patch cannot be read.
int PackageSpacePasses()
{
    PATCH_VERSION_INFO patch{};
    int code = 0;
    if (UPDTGetPatchVersionInfo(ProgramDirectory(gszUpdaterPath).c_str(), &patch, &code) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch info, errorNum = %d", VLIBC_MODULE, __LINE__, code);
        return -1;
    }
    UPDT_PACKAGE_SPACE space;
    return UPDTFindPackageSpace(patch.packageextractsize, &space, VLIBC_MODULE, kPackageSpaceLabel) == 1 ? 1 : 0;
}

int SoftCheckFailed()
{
    syslog(LOG_ERR, "%s:%d soft check failed", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_PRECHECK;
}

// Packages the user should know about, and room for the patch's packages; 0 or 62.
int SoftCheck(const PreCheck &check)
{
    VLIBCListScope incompatible(512);
    VLIBCListScope neverSupported(512);
    if (incompatible.p == nullptr || neverSupported.p == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to allocate list", VLIBC_MODULE, __LINE__);
        return SoftCheckFailed();
    }
    CollectEnabled(kIncompatiblePackages, &incompatible.p);
    CollectEnabled(kNeverSupportedPackages, &neverSupported.p);
    const std::string packages = Section(check, "incompatible_desc", incompatible.p, "incompatible") +
                                 Section(check, "never_support_desc", neverSupported.p, "never_support");
    const int space = PackageSpacePasses();
    if (space < 0)
        return SoftCheckFailed();
    // A full volume is reported even when its text is empty: the "<br>" alone says so.
    const std::string full = space == 0 ? check.Text("full_volume_desc") + "<br>" : "";
    const std::string reason = (packages + full).substr(0, kReasonSize - 1);
    PreCheck::WriteVerdict("yes", reason);
    if (reason.empty())
        return UPDT_OK;
    syslog(LOG_ERR, "%s:%d Inform user or block update flow", VLIBC_MODULE, __LINE__);
    return UPDT_ERR_PRECHECK;
}

// Whatever stands at the verdict's name goes, a directory too.
void RemoveVerdict()
{
    if (VLIBCFileRemovePlanted(kReasonPath) != 0)
        syslog(LOG_ERR, "%s:%d [%s] cannot be removed [%m]", VLIBC_MODULE, __LINE__, kReasonPath);
}

// A passive node keeps the verdict that is there, but only the program's own: one that another
// user made would answer for the update.
void DropForeignVerdict()
{
    struct stat st;
    if (lstat(kReasonPath, &st) != 0 || UPDTIsOwnStatusFile(st))
        return;
    syslog(LOG_ERR, "%s:%d [%s] belongs to user %u, not the program's own verdict: not kept", VLIBC_MODULE,
           __LINE__, kReasonPath, static_cast<unsigned>(st.st_uid));
    RemoveVerdict();
}

} // namespace

int UPDTPreCheck(void)
{
    if (QUORHAIsRunning() == 1 && QUORHAIsRoleActive() == 0) {
        DropForeignVerdict();
        return UPDT_OK; // a passive node: its active peer answers
    }
    const std::string texts = TextsPath(gszUpdaterPath);
    RemoveVerdict();
    if (texts.empty() || !VLIBCFileIsRegular(texts.c_str())) {
        syslog(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", VLIBC_MODULE, __LINE__, texts.c_str(),
               VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return UPDT_ERR_PRECHECK;
    }
    const PreCheck check(texts.c_str());
    for (int (*stage)(const PreCheck &) : {CheckVersion, CheckIscsiSpace, CheckLdapServer, SoftCheck}) {
        int result = stage(check);
        if (result != UPDT_OK)
            return result;
    }
    return UPDT_OK;
}
