// Volume paths: any text parses within the records' bounds, and what is parsed is consistent.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vlibc.h"

namespace {

bool IsVolumeType(int type) { return type == 0x01 || type == 0x02 || type == 0x04 || type == 0x08 || type == 0x40; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), size);
    const char *szPath = path.c_str();

    VOLUME_PATH_INFO info;
    // Fills the record with 0x5a so that a type the parser leaves unset reads as 0x5a5a5a5a, which
    // IsVolumeType rejects.
    memset(&info, 0x5a, sizeof(info));
    int parsed = QUORVolumePathParse(szPath, &info);
    // A return of 1 needs a known type and a text starting "/volume"; any return other than 0 or 1
    // aborts.
    if (parsed == 1 ? !IsVolumeType(info.type) || strncmp(szPath, "/volume", 7) != 0
                    : parsed != 0)
        abort();

    VOLUME_ROOT_INFO root;
    memset(&root, 0x5a, sizeof(root));
    if (QUORVolumeRootPathGet(szPath, &root) == 0) {
        // A root with no terminator inside szRoot would make the strncmp read past the record, so
        // memchr is tested first.
        if (!IsVolumeType(root.type) || memchr(root.szRoot, '\0', sizeof(root.szRoot)) == nullptr ||
            strncmp(root.szRoot, "/volume", 7) != 0)
            abort();
    }
    return 0;
}
