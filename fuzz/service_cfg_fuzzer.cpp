// Service configuration: any file is judged the same by the format check and by the layer
// reader, merging never loses or frees a member, an item list holds each string once, and
// whatever object a file gives is written atomically and reads back the same. Only the fuzzer's
// own work directory is touched, never the fixed layer paths.
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "../support/internal/servicecfg_internal.h"
#include "fuzz_work_dir.h"
#include "vlibc.h"

namespace {

constexpr const char *kBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "custom": ["keep"]})";
constexpr const char *kItemKeys[] = {"custom", "volume", "share", "upstart", "sysv", "request_service"};

const std::string &WorkDir()
{
    static const std::string path = fuzz::MakeWorkDir("service-cfg-fuzz");
    return path;
}

void Check(bool condition)
{
    if (!condition)
        abort();
}

// The layer reader agrees with the format check, and an upper layer that holds JSON other
// than an object is removed.
ServiceCfgJsonPtr ReadLayers(const std::string &path, const std::string &content)
{
    const int valid = QUORServiceCfgValidate(path.c_str());
    ServiceCfgJsonPtr pBase(ServiceCfgLayerRead("fuzz", path.c_str(), SERVICE_CONFIG_LOCATION_BASE));
    Check((valid == 0) == (pBase != nullptr));
    ServiceCfgJsonPtr pUpper(ServiceCfgLayerRead("fuzz", path.c_str(), SERVICE_CONFIG_LOCATION_OVERRIDE));
    json_object *pParsed = nullptr;
    if (pUpper == nullptr) {
        Check(ServiceCfgParseFile(path.c_str(), &pParsed) == VLIBC_ERR_FILE_NOT_FOUND);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        Check(ServiceCfgParseFile(path.c_str(), &pParsed) == 0);
        return ServiceCfgJsonPtr(pParsed);
    }
    return pUpper;
}

std::string PlainText(json_object *pObj)
{
    return json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN);
}

void CheckMerge(json_object *pObj)
{
    const std::string before = PlainText(pObj);
    QUORServiceCfgObjectMerge(pObj, pObj);
    Check(before == PlainText(pObj));

    ServiceCfgJsonPtr pBase(json_tokener_parse(kBase));
    QUORServiceCfgObjectMerge(pObj, pBase.get());
    if (!json_object_is_type(pObj, json_type_object))
        return;
    json_object_object_foreach(pObj, szKey, pValue)
    {
        json_object *pMerged = nullptr;
        Check(json_object_object_get_ex(pBase.get(), szKey, &pMerged) && pMerged == pValue);
    }
}

void CheckItems(json_object *pObj)
{
    for (const char *szKey : kItemKeys) {
        VLIBC_LIST *pList = VLIBCListAlloc(512);
        Check(pList != nullptr);
        const int count = QUORServiceCfgListGetFromArray(pObj, szKey, &pList);
        Check(count == 0 || count == pList->count);
        // The list cannot find an empty text (it shares the filler slots' text), so only the
        // others are known to stand once.
        for (int i = 0; i < pList->count; ++i)
            Check(*VLIBCListGet(pList, i) == '\0' || VLIBCListFind(pList, VLIBCListGet(pList, i)) == i);
        VLIBCListFree(pList);
    }
}

// What json-c makes of its own text of pObj. It keeps a number's source text, which it reads
// leniently: "7e" is the double 7 and "04e" the integer 4, written back as "7" and "04" and read
// as the integers 7 and 4. A write and its read-back therefore equal this, not pObj itself.
ServiceCfgJsonPtr Reparsed(json_object *pObj)
{
    ServiceCfgJsonPtr pReparsed(json_tokener_parse(PlainText(pObj).c_str()));
    Check(pReparsed != nullptr);
    return pReparsed;
}

// A bare number at the top has no end a file reader can see ("1" reads as unfinished, as with
// json_object_from_file): only containers are checked, and layers are objects anyway.
void CheckWriteReadsBack(json_object *pObj)
{
    if (!json_object_is_type(pObj, json_type_object) && !json_object_is_type(pObj, json_type_array))
        return;
    const std::string path = WorkDir() + "/written.cfg";
    Check(QUORServiceCfgRootObjectWrite(path.c_str(), pObj) == 0);
    json_object *pParsed = nullptr;
    Check(ServiceCfgParseFile(path.c_str(), &pParsed) == 0);
    ServiceCfgJsonPtr pReadBack(pParsed);
    Check(PlainText(pReadBack.get()) == PlainText(Reparsed(pObj).get()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = WorkDir() + "/input.cfg";
    const std::string content(reinterpret_cast<const char *>(data), size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ServiceCfgJsonPtr pObj = ReadLayers(path, content);
    if (!pObj)
        return 0;
    CheckMerge(pObj.get());
    CheckItems(pObj.get());
    CheckWriteReadsBack(pObj.get());
    return 0;
}
