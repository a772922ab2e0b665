// Key/value files: any file read with any key and buffer size stays within its buffer, and a
// pair written with the writer's quoted format reads back as it was written.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_work_dir.h"
#include "vlibc.h"

namespace {

// In memory where possible: the writer syncs every file it writes, which a disk makes slow.
const std::string &WorkFile()
{
    static const std::string path = fuzz::MakeWorkDir("key-value-fuzz") + "/file.conf";
    return path;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A key the format can carry: one line, no "=", not a comment, and its own trimmed form.
bool KeyIsWritable(const std::string &key)
{
    return !key.empty() && key.find_first_of(std::string("=\n\0", 3)) == std::string::npos && key[0] != '#' &&
           key[0] != ';' && !IsBlank(key.front()) && !IsBlank(key.back()) &&
           !(key.size() >= 2 && key.front() == '"' && key.back() == '"');
}

bool ValueIsWritable(const std::string &value) { return value.find_first_of(std::string("\n\0", 2)) == std::string::npos; }

void CheckRead(const char *szFile, const std::string &key, int flags)
{
    const int cbNeeded = VLIBCFileGetKeyValue(szFile, key.c_str(), nullptr, 0, flags);
    if (cbNeeded <= 0)
        return;
    std::string exact(static_cast<size_t>(cbNeeded) + 8, '\x7f');
    if (VLIBCFileGetKeyValue(szFile, key.c_str(), exact.data(), cbNeeded, flags) != cbNeeded ||
        strlen(exact.c_str()) != static_cast<size_t>(cbNeeded) - 1 || exact[cbNeeded] != '\x7f')
        abort();
    std::string small(static_cast<size_t>(cbNeeded), '\x7f');
    if (VLIBCFileGetKeyValue(szFile, key.c_str(), small.data(), cbNeeded - 1, flags) != -1 ||
        VLIBCErrorGetCode() != VLIBC_ERR_BUFFER_TOO_SMALL || small != std::string(cbNeeded, '\x7f'))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string key = input.ConsumeRandomLengthString(64);
    const std::string value = input.ConsumeRandomLengthString(64);
    const int flags = input.ConsumeBool() ? VLIBC_FILE_LAST_MATCH : 0;
    const std::string content = input.ConsumeRemainingBytesAsString();
    const char *szFile = WorkFile().c_str();
    std::ofstream(szFile, std::ios::binary | std::ios::trunc) << content;

    CheckRead(szFile, key.c_str(), flags);
    if (!KeyIsWritable(key) || !ValueIsWritable(value))
        return 0;
    if (VLIBCFileSetKeyValue(szFile, key.c_str(), value.c_str(), "%s=\"%s\"\n") != 1)
        abort();
    std::string readBack(value.size() + 1, '\0');
    if (VLIBCFileGetKeyValue(szFile, key.c_str(), readBack.data(), static_cast<int>(readBack.size()), 0) !=
            static_cast<int>(value.size()) + 1 ||
        readBack.compare(0, value.size(), value) != 0)
        abort();
    return 0;
}
