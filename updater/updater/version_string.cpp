// Comparison of dotted version texts such as "6.0.2" or "2.0.rc".
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "updater.h"

namespace {

constexpr size_t kVersionTextSize = 32;

struct NamedPart {
    const char *szName;
    long long value;
};
// Pre-releases come before the release they lead to.
constexpr NamedPart kNamedParts[] = {{"alpha", -30}, {"beta", -20}, {"rc", -10}};

// One part of a version text: from pos to the next "." (cut out) or the end.
struct Part {
    long long value = 0;
    bool endedWithDot = false;
    bool hasMore = false; // a "." with text after it
    size_t next = 0;      // where the following part starts
};

long long PartValue(const char *szPart)
{
    long long value = strtoll(szPart, nullptr, 10);
    if (value != 0)
        return value;
    for (const NamedPart &named : kNamedParts) {
        if (strcasecmp(szPart, named.szName) == 0)
            return named.value;
    }
    return 0;
}

Part NextPart(char *szText, size_t pos)
{
    Part part;
    char *pStart = szText + pos;
    char *pDot = strchr(pStart, '.');
    if (pDot != nullptr) {
        *pDot = '\0';
        part.endedWithDot = true;
        part.next = static_cast<size_t>(pDot - szText) + 1;
        part.hasMore = szText[part.next] != '\0';
    } else {
        part.next = pos + strlen(pStart);
    }
    part.value = PartValue(pStart);
    return part;
}

} // namespace

int UPDTCompareVersionString(const char *szA, const char *szB)
{
    if (szA == nullptr || szB == nullptr)
        return 0;
    if (*szA == '\0' && *szB != '\0')
        return -1;
    if (*szA != '\0' && *szB == '\0')
        return 1;
    char szTextA[kVersionTextSize] = {};
    char szTextB[kVersionTextSize] = {};
    strncpy(szTextA, szA, sizeof(szTextA) - 1);
    strncpy(szTextB, szB, sizeof(szTextB) - 1);
    size_t posA = 0;
    size_t posB = 0;
    for (;;) {
        const Part a = NextPart(szTextA, posA);
        const Part b = NextPart(szTextB, posB);
        if (a.value != b.value)
            return a.value > b.value ? 1 : -1;
        if (a.hasMore) {
            if (!b.endedWithDot)
                return 1;
        } else if (!b.hasMore) {
            return 0;
        } else if (!a.endedWithDot) {
            return -1;
        }
        // Otherwise the next parts decide; a text that ended in "." goes on with an empty part.
        posA = a.next;
        posB = b.next;
    }
}
