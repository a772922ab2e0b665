#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vlibc_internal.h"
#include "vlibc_key_value_internal.h"

namespace {
// The matching line that decides the answer, and its trimmed value inside it (null when
// that line has no value).
struct DecidingLine {
    VLIBCLineBuffer line;
    char *szValue = nullptr;
};

// Finds the first matching line, or the last one when lastMatch is set: each later matching
// line replaces the earlier answer, a line without a value included.
void FindKeyLine(FILE *pStream, const char *szKey, bool lastMatch, DecidingLine &decider)
{
    VLIBCLineBuffer line;
    while (line.Read(pStream) >= 0) {
        if (!KeyValueLineHasKey(line.sz, szKey))
            continue;
        decider.line.Swap(line);
        decider.szValue = KeyValueValue(decider.line.sz);
        if (decider.szValue != nullptr)
            VLIBCStringTrimSpace(decider.szValue, nullptr);
        if (!lastMatch)
            return;
    }
}
} // namespace

extern "C" int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf,
                                    int flags)
{
    if (szFile == nullptr || szKey == nullptr || flags < 0 || (szBuf == nullptr && cbBuf != 0)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBCStreamPtr pStream(KeyValueOpenForReading(szFile));
    if (pStream == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    DecidingLine decider;
    FindKeyLine(pStream.get(), szKey, (flags & VLIBC_FILE_LAST_MATCH) != 0, decider);
    pStream.reset();
    if (decider.szValue == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    int64_t cbValue = static_cast<int64_t>(strlen(decider.szValue)) + 1;
    // A size query for a value beyond an int's reach cannot be answered either.
    if (cbValue > INT32_MAX || (szBuf != nullptr && cbValue > cbBuf)) {
        VLIBC_RECORD(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (szBuf != nullptr)
        memcpy(szBuf, decider.szValue, cbValue);
    return static_cast<int>(cbValue);
}
