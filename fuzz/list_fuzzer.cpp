// String lists driven by a byte stream: after every operation the block is consistent (count,
// free space, every entry inside the block and readable) and holds what a plain model holds.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vlibc.h"

namespace {

// Check is a macro rather than a function so that __LINE__ and the condition's text come from the
// call site: a failed check prints where it was and what it tested before aborting.
#define Check(condition)                                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "list_fuzzer.cpp:%d: check failed: %s\n", __LINE__, #condition);  \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

// The block holds its header and the entry slots at the bottom and the texts packed downward from
// the end; szLow marks the lowest text byte, and cbFree must be exactly the gap between the last
// used slot and szLow.
void CheckBlock(const VLIBC_LIST *pList)
{
    const char *pBlock = reinterpret_cast<const char *>(pList);
    const char *pEnd = pBlock + pList->cbSize;
    const char *pSlotsEnd = reinterpret_cast<const char *>(&pList->rgszEntry[pList->count]);
    Check(pList->cbSize >= 512 && pList->count >= 0 && pList->cbFree >= 0);
    Check(pList->szEmpty == pEnd - 1 && *pList->szEmpty == '\0');
    // Requiring the gap to equal cbFree exactly means any bytes leaked or counted twice by an
    // operation fail here.
    Check(pList->szLow >= pSlotsEnd && pList->szLow <= pEnd && pSlotsEnd + pList->cbFree == pList->szLow);
    for (int i = 0; i < pList->count; ++i) {
        const char *szEntry = pList->rgszEntry[i];
        // The first text stored ends at the last byte, so an empty one may share szEmpty.
        Check(szEntry == pList->szEmpty || (szEntry >= pList->szLow && szEntry < pEnd));
        // The search is bounded by the block's end, so it proves each entry's terminator lies
        // inside the block without reading past it.
        Check(memchr(szEntry, '\0', static_cast<size_t>(pEnd - szEntry)) != nullptr);
    }
}

// model[i] == VLIBCListGet(...) compares the std::string with the returned C string by contents,
// not by pointer.
void CheckModel(const VLIBC_LIST *pList, const std::vector<std::string> &model)
{
    Check(pList->count == static_cast<int>(model.size()));
    for (size_t i = 0; i < model.size(); ++i)
        Check(model[i] == VLIBCListGet(pList, static_cast<int>(i)));
}

// The index a sorted list gives a new text: after the equal ones already there, or any of them.
void InsertSorted(std::vector<std::string> &model, const std::string &text)
{
    // Equal texts are identical strings, so putting the new one after them gives the same model as
    // any other place among them; inserting "b" into {"a","b","b","c"} lands at index 3.
    model.insert(std::upper_bound(model.begin(), model.end(), text), text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool sorted = input.ConsumeBool();
    // Requested sizes run from 0 to 2048, yet CheckBlock then demands at least 512 bytes.
    VLIBC_LIST *pList = VLIBCListAlloc(input.ConsumeIntegralInRange(0, 2048));
    Check(pList != nullptr);
    if (sorted)
        pList->order = VLIBC_LIST_ORDER_STRCMP;
    std::vector<std::string> model;

    while (input.remaining_bytes() > 0) {
        const int op = input.ConsumeIntegralInRange(0, 9);
        const int index = input.ConsumeIntegralInRange(-2, 40);
        const std::string text = input.ConsumeRandomLengthString(300);
        // Everything from the first NUL byte on is dropped, as a C string would drop it: "ab\0c"
        // is stored as "ab".
        const std::string stored = text.c_str(); // what a C caller passes
        switch (op) {
        case 0:
        case 1: {
            int at = VLIBCListInsert(&pList, index, stored.c_str());
            if (index < 0) { // refused in every order, though the sorted ones ignore the index
                Check(at == -1 && VLIBCErrorGetCode() == VLIBC_ERR_BAD_PARAMETER);
            } else if (sorted) {
                Check(at >= 0);
                // For a sorted list only the success of the insert is checked; where the text went
                // is checked by CheckModel against the sorted model.
                InsertSorted(model, stored);
            } else {
                // Past the end of an unsorted list the model pads with empty strings, the filler
                // slots: with 2 entries and index 5, three empty strings are added and the text
                // becomes entry 5 of 6.
                if (static_cast<size_t>(index) > model.size())
                    model.resize(static_cast<size_t>(index));
                model.insert(model.begin() + index, stored);
                Check(at == index);
            }
            break;
        }
        case 2:
            Check(VLIBCListAppend(&pList, stored.c_str()) >= 0);
            // A sorted list places appended and prepended texts by their order, so both go through
            // InsertSorted.
            sorted ? InsertSorted(model, stored) : model.push_back(stored);
            break;
        case 3:
            Check(VLIBCListPrepend(&pList, stored.c_str()) >= 0);
            sorted ? InsertSorted(model, stored) : void(model.insert(model.begin(), stored));
            break;
        case 4: {
            const char *szRemoved = VLIBCListRemove(pList, index);
            if (index < 0 || static_cast<size_t>(index) >= model.size()) {
                Check(szRemoved == nullptr);
            } else {
                // The removed text is compared before the model entry is erased.
                Check(szRemoved != nullptr && model[static_cast<size_t>(index)] == szRemoved);
                model.erase(model.begin() + index);
            }
            break;
        }
        case 5: {
            // Any nonzero remainder, including -1 from index -1, removes the first entry; 0 and -2
            // remove the last.
            const char *szRemoved = index % 2 ? VLIBCListRemoveFirst(pList) : VLIBCListRemoveLast(pList);
            Check((szRemoved == nullptr) == model.empty());
            if (szRemoved != nullptr) {
                Check(index % 2 ? model.front() == szRemoved : model.back() == szRemoved);
                index % 2 ? void(model.erase(model.begin())) : model.pop_back();
            }
            break;
        }
        case 6: {
            if (stored.empty()) // the model cannot tell filler slots, which are never found
                break;
            int found = VLIBCListFind(pList, stored.c_str());
            auto it = std::find(model.begin(), model.end(), stored);
            // Any index holding an equal text is accepted, not only the first one.
            Check(it == model.end() ? found == -1 : found >= 0 && model[static_cast<size_t>(found)] == stored);
            break;
        }
        case 7: {
            std::string joined;
            for (size_t i = 0; i < model.size(); ++i)
                joined += (i ? "," : "") + model[i];
            const int cbBuf = input.ConsumeIntegralInRange(1, 4096);
            // The 16 bytes of 0x7f past cbBuf show any write beyond the given size.
            std::vector<char> buffer(static_cast<size_t>(cbBuf) + 16, '\x7f');
            int length = VLIBCListDump2Str(pList, ",", buffer.data(), cbBuf);
            Check(buffer[static_cast<size_t>(cbBuf)] == '\x7f');
            // The joined text fits only if its terminator also fits: with cbBuf 4, "a,bc" of 4
            // characters is refused.
            if (joined.size() < static_cast<size_t>(cbBuf))
                Check(length == static_cast<int>(joined.size()) && joined == buffer.data());
            else
                Check(length == -1 && VLIBCErrorGetCode() == VLIBC_ERR_OUTPUT_TOO_LONG);
            break;
        }
        case 8: {
            if (pList->cbSize > (1 << 20)) // doubling without end only tests the allocator
                break;
            VLIBC_LIST *pLarger = VLIBCListExpand(pList);
            Check(pLarger != nullptr);
            // Only the returned block is used from here on; the old pointer is not touched again.
            pList = pLarger;
            break;
        }
        case 9:
            // Only indexes 0, 8, 16, 24, 32 and 40 clear the list, 6 of the 43 values.
            if (index % 8 == 0) {
                VLIBCListClear(pList);
                model.clear();
            }
            break;
        }
        // The block and the model are checked after every operation, refused ones included.
        CheckBlock(pList);
        CheckModel(pList, model);
    }
    VLIBCListFree(pList);
    return 0;
}
