/*
 * Parses a service configuration file and checks it against a table of members and their JSON
 * types. ReadWhole opens only regular files and refuses anything above QUOR_SERVICE_CFG_MAX_BYTES
 * before allocating. ServiceCfgParseFile turns the text into an object and is shared with the
 * layer readers. QUORServiceCfgValidate adds an access check and the table walk. It records
 * VLIBC_ERR_BAD_FORMAT for text that is not JSON or breaks the table, and other codes for read
 * failures, so callers can tell a bad file from an unreadable one.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "servicecfg_internal.h"
#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

// Rows are checked in this order and the first failure ends the walk, so only that row's reason is
// logged; the null-key row ends the table.
extern "C" const SERVICE_CONFIG_FORMAT gServiceConfigFormat[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_quorservice", nullptr, json_type_array, 1},
    {"conflict_quorservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, 0, 0},
};

namespace {

// Reads the whole file; 0, or the error code. Layer files may be linked on purpose, but only a
// regular file is read, up to the size it had when opened: a FIFO or device put in a layer's
// place must not hold the caller up. The size is bounded before anything is allocated for it.
int ReadWhole(const char *szPath, std::string &content)
{
    struct stat st;
    VLIBCFd file(VLIBCFileOpenRegularFollow(szPath, &st));
    if (file.fd < 0)
        return errno == ENOENT ? VLIBC_ERR_FILE_NOT_FOUND : VLIBC_ERR_READ;
    if (st.st_size > QUOR_SERVICE_CFG_MAX_BYTES) {
        syslog(LOG_ERR, "%s:%d [%s] holds %lld bytes, more than the %d a service configuration may have: not read",
               VLIBC_MODULE, __LINE__, szPath, static_cast<long long>(st.st_size), QUOR_SERVICE_CFG_MAX_BYTES);
        return VLIBC_ERR_READ;
    }
    // The buffer is sized to the file as opened; if the file shrank since, the second resize trims
    // it to the bytes actually read.
    content.resize(static_cast<size_t>(st.st_size));
    const ssize_t length = VLIBCFileReadBounded(file.fd, content.data(), content.size());
    if (length < 0)
        return VLIBC_ERR_READ;
    content.resize(static_cast<size_t>(length));
    return 0;
}

// A member whose value is JSON null counts as missing.
json_object *Member(json_object *pContainer, const char *szKey)
{
    json_object *pValue = nullptr;
    return json_object_object_get_ex(pContainer, szKey, &pValue) ? pValue : nullptr;
}

// Checks one row; true when it passes, else the row's reason is logged.
bool RowPasses(json_object *pRoot, const SERVICE_CONFIG_FORMAT &row)
{
    // Example: the "volume" row looks inside required_resource. If that member is absent, the row
    // passes only because it is optional. If it is present but not an object, the row fails
    // whatever its flag says.
    json_object *pContainer = row.szParent == nullptr ? pRoot : Member(pRoot, row.szParent);
    if (pContainer == nullptr) {
        if (row.optional)
            return true;
        syslog(LOG_ERR, "%s:%d required object [%s] is not exist", VLIBC_MODULE, __LINE__, row.szParent);
        return false;
    }
    if (!json_object_is_type(pContainer, json_type_object)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json type object", VLIBC_MODULE, __LINE__,
               row.szParent != nullptr ? row.szParent : "root");
        return false;
    }
    json_object *pValue = Member(pContainer, row.szKey);
    if (pValue == nullptr) {
        if (row.optional)
            return true;
        syslog(LOG_ERR, "%s:%d required key [%s] not exist", VLIBC_MODULE, __LINE__, row.szKey);
        return false;
    }
    if (!json_object_is_type(pValue, static_cast<json_type>(row.type))) {
        syslog(LOG_ERR, "%s:%d [%s] json type is not correct", VLIBC_MODULE, __LINE__, row.szKey);
        return false;
    }
    // Even an optional array must hold at least one element once it is present.
    if (row.type == json_type_array && json_object_array_length(pValue) == 0) {
        syslog(LOG_ERR, "%s:%d [%s] json array is empty", VLIBC_MODULE, __LINE__, row.szKey);
        return false;
    }
    return true;
}

bool SatisfiesFormat(json_object *pRoot)
{
    // Stops at the first failing row, so one file logs at most one row's reason.
    for (const SERVICE_CONFIG_FORMAT *pRow = gServiceConfigFormat; pRow->szKey != nullptr; ++pRow) {
        if (!RowPasses(pRoot, *pRow))
            return false;
    }
    return true;
}

} // namespace

int ServiceCfgParseFile(const char *szPath, json_object **ppObj)
{
    std::string content;
    int code = ReadWhole(szPath, content);
    if (code != 0)
        return code;
    // json_tokener_parse_ex takes an int length, so larger text could not be passed whole.
    if (content.size() > INT_MAX)
        return VLIBC_ERR_BAD_FORMAT;
    json_tokener *pTokener = json_tokener_new();
    if (pTokener == nullptr)
        return VLIBC_ERR_OUT_OF_MEMORY;
    *ppObj = json_tokener_parse_ex(pTokener, content.data(), static_cast<int>(content.size()));
    json_tokener_free(pTokener);
    return *ppObj != nullptr ? 0 : VLIBC_ERR_BAD_FORMAT;
}

extern "C" int QUORServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad Parameters.", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // access checks read permission with the real IDs and separates a missing file from a denied
    // one before parsing.
    if (access(szPath, R_OK) != 0) {
        VLIBC_RECORD(errno == ENOENT ? VLIBC_ERR_FILE_NOT_FOUND : VLIBC_ERR_ACCESS);
        return -1;
    }
    json_object *pParsed = nullptr;
    int code = ServiceCfgParseFile(szPath, &pParsed);
    if (code == VLIBC_ERR_BAD_FORMAT) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json format file.", VLIBC_MODULE, __LINE__, szPath);
    } else if (code != 0) {
        syslog(LOG_ERR, "%s:%d Failed to read [%s]", VLIBC_MODULE, __LINE__, szPath);
    }
    // The recorded code is what the base-folder scan reads to decide whether a file is moved
    // aside.
    if (code != 0) {
        VLIBC_RECORD(code);
        return -1;
    }
    ServiceCfgJsonPtr pRoot(pParsed);
    if (!SatisfiesFormat(pRoot.get())) {
        syslog(LOG_ERR, "%s:%d [%s] CheckFromat failed", VLIBC_MODULE, __LINE__, szPath);
        VLIBC_RECORD(VLIBC_ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
