/*
 * Tests VLIBC_LIST, a list kept in a single block: a header, then an array of text pointers, with
 * the texts stored further up in the same block. A final NUL byte, szEmpty, serves as the text of
 * every filler slot. cbFree is the gap between the end of the pointer array and szLow, the lowest
 * text. Calls that can grow the block take VLIBC_LIST** and may replace the caller's pointer with
 * a block of double size that holds only the live texts. Removal returns a slot but leaves its
 * text in place until the next repack. ListBlockTest owns one list and checks these layout rules
 * after each scenario.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "vlibc.h"

namespace {

// Sizes as the machine has them: 32 and 8 bytes here, 24 and 4 on the device.
constexpr int kHeader = sizeof(VLIBC_LIST);
// The size of one entry slot, a text pointer.
constexpr int kSlot = sizeof(char *);

// Owns one list and checks the block's bookkeeping the way a caller reading it would.
class ListBlockTest : public ::testing::Test {
protected:
    // Asks for 512 bytes, the minimum block size, so growth thresholds match the constants below.
    VLIBC_LIST *pList = VLIBCListAlloc(512);

    // Frees the current block, which may differ from the one allocated if a test grew it.
    ~ListBlockTest() override { VLIBCListFree(pList); }

    std::vector<std::string> Entries() const
    {
        return std::vector<std::string>(pList->rgszEntry, pList->rgszEntry + pList->count);
    }

    void Append(const std::vector<std::string> &texts)
    {
        for (const std::string &text : texts)
            ASSERT_GE(VLIBCListAppend(&pList, text.c_str()), 0) << text;
    }

    // Free bytes when the block holds only the live texts (as right after growing).
    int PackedFree() const
    {
        // Counts one slot per entry plus each text and its NUL; fillers point at szEmpty and cost
        // no text bytes.
        int cbUsed = pList->count * kSlot;
        for (int i = 0; i < pList->count; ++i)
            if (pList->rgszEntry[i] != pList->szEmpty)
                cbUsed += strlen(pList->rgszEntry[i]) + 1;
        return pList->cbSize - kHeader - cbUsed;
    }

    void ExpectConsistentBlock() const
    {
        const char *pBlock = reinterpret_cast<const char *>(pList);
        // szEmpty must be the last byte of the block.
        EXPECT_EQ(pList->szEmpty, pBlock + pList->cbSize - 1);
        EXPECT_EQ(*pList->szEmpty, '\0');
        // No bytes are lost or counted twice between the slot array and the texts.
        EXPECT_EQ(pList->cbFree,
                  pList->szLow - reinterpret_cast<const char *>(&pList->rgszEntry[pList->count]));
        for (int i = 0; i < pList->count; ++i) {
            EXPECT_GE(pList->rgszEntry[i], pList->szLow) << i;
            EXPECT_LE(pList->rgszEntry[i], pList->szEmpty) << i;
        }
    }
};

} // namespace

TEST(ListAlloc, SmallSizesGiveTheMinimumBlock)
{
    const struct {
        int cbAsked;
        int cbExpected;
    } cases[] = {{0, 512}, {100, 512}, {-1, 512}, {INT_MIN, 512}, {512, 512}, {1000, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cbAsked);
        VLIBC_LIST *pList = VLIBCListAlloc(c.cbAsked);
        ASSERT_NE(pList, nullptr);
        EXPECT_EQ(pList->cbSize, c.cbExpected);
        EXPECT_EQ(pList->count, 0);
        EXPECT_EQ(pList->cbFree, c.cbExpected - kHeader);
        EXPECT_EQ(pList->order, VLIBC_LIST_ORDER_NONE);
        VLIBCListFree(pList);
    }
    VLIBCListFree(nullptr);
}

TEST_F(ListBlockTest, AppendCostsTextAndSlotAndRemoveGivesBackTheSlotOnly)
{
    const int cbFree = pList->cbFree;
    ASSERT_EQ(VLIBCListAppend(&pList, "abc"), 0);
    // "abc" takes 4 bytes with its NUL plus one slot: with a 32-byte header, 480 - 4 - 8 = 468.
    EXPECT_EQ(pList->cbFree, cbFree - 4 - kSlot);
    // The returned text is still readable because removal leaves it in the block.
    EXPECT_STREQ(VLIBCListRemove(pList, 0), "abc");
    EXPECT_EQ(pList->count, 0);
    // Only the slot comes back: 468 + 8 = 476, and the 4 text bytes stay used.
    EXPECT_EQ(pList->cbFree, cbFree - 4);
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, GrowthKeepsEveryEntryAndDropsRemovedTexts)
{
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back("entry-" + std::to_string(i));
    Append(expected);
    // Removes indices 18, 15, …, 0 from the highest down, so each removal leaves the lower indices
    // in place.
    for (int i = 18; i >= 0; i -= 3) {
        EXPECT_EQ(VLIBCListRemove(pList, i), expected[i]);
        expected.erase(expected.begin() + i);
    }
    const VLIBC_LIST *pBefore = pList;
    int next = 100;
    // Appends until the block doubles from 512 bytes.
    while (pList->cbSize == 512) {
        expected.push_back("entry-" + std::to_string(next++));
        ASSERT_GE(VLIBCListAppend(&pList, expected.back().c_str()), 0);
    }
    EXPECT_NE(pList, pBefore);
    EXPECT_EQ(pList->cbSize, 1024);
    EXPECT_EQ(Entries(), expected);
    // The repacked block holds the live texts alone: no space is lost to removed ones.
    EXPECT_EQ(pList->cbFree, PackedFree());
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, ExpandRepacksLiveTextsOnly)
{
    Append({"one", "two", "three"});
    ASSERT_STREQ(VLIBCListRemove(pList, 1), "two");
    // Expand hands back a new block, and the test uses only that block from here on.
    VLIBC_LIST *pLarger = VLIBCListExpand(pList);
    ASSERT_NE(pLarger, nullptr);
    pList = pLarger;
    EXPECT_EQ(pList->cbSize, 1024);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(pList->cbFree, PackedFree());
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, LongTextDoublesUntilItFits)
{
    Append({"first"});
    const std::string szLong(3000, 'x');
    // 3000 bytes plus the NUL and slots fit in neither 1024 nor 2048 bytes, so the block doubles
    // twice, to 4096.
    ASSERT_EQ(VLIBCListAppend(&pList, szLong.c_str()), 1);
    EXPECT_EQ(pList->cbSize, 4096);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"first", szLong}));
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, InsertBeyondTheEndAddsFillerSlots)
{
    Append({"a"});
    const int cbFree = pList->cbFree;
    // With count 1, index 3 leaves slots 1 and 2 to be filled with fillers; the call returns the
    // index used.
    ASSERT_EQ(VLIBCListInsert(&pList, pList->count + 2, "x"), 3);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a", "", "", "x"}));
    EXPECT_EQ(pList->rgszEntry[1], pList->szEmpty);
    EXPECT_STREQ(VLIBCListGet(pList, 2), "");
    // Cost: 2 bytes for "x" and its NUL plus 3 slots, two of them fillers.
    EXPECT_EQ(pList->cbFree, cbFree - 2 - 3 * kSlot);
    // Fillers are not found as empty texts.
    EXPECT_EQ(VLIBCListFind(pList, ""), -1);
    EXPECT_EQ(VLIBCListFind(pList, "x"), 3);
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, EmptyTextInAnEmptyTextAreaIsAFiller)
{
    ASSERT_EQ(VLIBCListAppend(&pList, ""), 0);
    EXPECT_EQ(pList->rgszEntry[0], pList->szEmpty);
    EXPECT_EQ(VLIBCListFind(pList, ""), -1);
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, InsertPrependAndRemoveMoveSlotsInOrder)
{
    Append({"a", "c"});
    EXPECT_EQ(VLIBCListInsert(&pList, 1, "b"), 1);
    EXPECT_EQ(VLIBCListPrepend(&pList, "z"), 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"z", "a", "b", "c"}));
    EXPECT_STREQ(VLIBCListRemoveFirst(pList), "z");
    EXPECT_STREQ(VLIBCListRemoveLast(pList), "c");
    EXPECT_STREQ(VLIBCListRemove(pList, 1), "b");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a"}));
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, BadArgumentsAreRefused)
{
    VLIBC_LIST *pNone = nullptr;
    const struct {
        const char *szWhat;
        bool failed;
    } cases[] = {
        {"insert at a negative index", VLIBCListInsert(&pList, -1, "x") == -1},
        {"insert into no list", VLIBCListInsert(&pNone, 0, "x") == -1},
        {"insert a null text", VLIBCListInsert(&pList, 0, nullptr) == -1},
        {"append with no address", VLIBCListAppend(nullptr, "x") == -1},
        {"get past the end", VLIBCListGet(pList, 0) == nullptr},
        {"remove the last of an empty list", VLIBCListRemoveLast(pList) == nullptr},
        {"remove from no list", VLIBCListRemoveFirst(nullptr) == nullptr},
        {"search beyond the entries", VLIBCListBinarySearch(pList, 5, 0, "x", 0) == -1},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(c.failed) << c.szWhat;
    // Only the error code of the last refused call is checked here.
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    // None of the refused calls changed the list.
    EXPECT_EQ(pList->count, 0);
}

TEST_F(ListBlockTest, ClearReusesTheBlock)
{
    Append({"alpha", "beta", "gamma"});
    const VLIBC_LIST *pBefore = pList;
    EXPECT_EQ(VLIBCListClear(pList), pList);
    EXPECT_EQ(pList->count, 0);
    // Clear restores all free space of the 512-byte block without reallocating it.
    EXPECT_EQ(pList->cbFree, 512 - kHeader);
    Append({"delta"});
    EXPECT_EQ(pList, pBefore);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"delta"}));
    ExpectConsistentBlock();
    EXPECT_EQ(VLIBCListClear(nullptr), nullptr);
}

TEST_F(ListBlockTest, AppendingAnEntryOfTheSameListSurvivesGrowth)
{
    Append({"copied-text"});
    while (pList->cbSize == 512)
        ASSERT_GE(VLIBCListAppend(&pList, pList->rgszEntry[0]), 0);
    for (const std::string &entry : Entries())
        EXPECT_EQ(entry, "copied-text");
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, SizesBeyondTheInt32FieldsAreRefused)
{
    Append({"kept"});
    const VLIBC_LIST *pBefore = pList;
    const int cbFree = pList->cbFree;
    // INT_MAX filler slots cannot be described by any block.
    EXPECT_EQ(VLIBCListInsert(&pList, INT_MAX, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OUT_OF_MEMORY);
    // INT_MAX / kSlot slots would need more bytes than an int can hold.
    EXPECT_EQ(VLIBCListInsert(&pList, INT_MAX / kSlot, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OUT_OF_MEMORY);
    // A refused insert leaves the block, its free space and its entries unchanged.
    EXPECT_EQ(pList, pBefore);
    EXPECT_EQ(pList->cbFree, cbFree);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"kept"}));

    // A block whose doubled size the int32 size field cannot hold is not grown.
    const int32_t cbSize = pList->cbSize;
    // Doubling 1073741824 gives 2147483648, one more than INT_MAX.
    pList->cbSize = INT_MAX / 2 + 1;
    EXPECT_EQ(VLIBCListExpand(pList), nullptr);
    // Restored before the layout check and the destructor, both of which rely on cbSize.
    pList->cbSize = cbSize;
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OUT_OF_MEMORY);
    ExpectConsistentBlock();
}

TEST_F(ListBlockTest, SortedModesPlaceEntriesInTheirOrder)
{
    const struct {
        int order;
        std::vector<std::string> inserted;
        std::vector<std::string> expected;
    } cases[] = {
        {VLIBC_LIST_ORDER_STRCMP, {"b", "a", "c"}, {"a", "b", "c"}},
        {VLIBC_LIST_ORDER_STRCMP, {"b", "A", "c", "B"}, {"A", "B", "b", "c"}},
        {VLIBC_LIST_ORDER_NOCASE, {"b", "A", "c"}, {"A", "b", "c"}},
        {VLIBC_LIST_ORDER_NOCASE, {"B", "a", "c"}, {"a", "B", "c"}},
        {VLIBC_LIST_ORDER_NOCASE, {"Zebra", "\xC3\xA9t\xC3\xA9", "apple"},
         {"apple", "\xC3\xA9t\xC3\xA9", "Zebra"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        VLIBCListClear(pList);
        pList->order = c.order;
        for (const std::string &text : c.inserted)
            ASSERT_GE(VLIBCListInsert(&pList, 7, text.c_str()), 0) << text;
        EXPECT_EQ(Entries(), c.expected);
        ExpectConsistentBlock();
    }
}

TEST_F(ListBlockTest, SortedInsertPutsAnEqualTextBeforeItsTwinAndFindUsesTheOrder)
{
    pList->order = VLIBC_LIST_ORDER_STRCMP;
    for (const char *sz : {"b", "a", "c"})
        ASSERT_GE(VLIBCListAppend(&pList, sz), 0);
    const char *szOldB = pList->rgszEntry[1];
    // An equal text is placed before its twin, at index 1, and the old "b" moves to index 2.
    EXPECT_EQ(VLIBCListInsert(&pList, 0, "b"), 1);
    EXPECT_NE(pList->rgszEntry[1], szOldB);
    EXPECT_EQ(pList->rgszEntry[2], szOldB);
    EXPECT_EQ(VLIBCListFind(pList, "c"), 3);
    EXPECT_EQ(VLIBCListFind(pList, "bb"), -1);

    pList->order = VLIBC_LIST_ORDER_NOCASE;
    // Switching the order after the entries were placed makes Find fail with a bad-parameter code.
    EXPECT_EQ(VLIBCListFind(pList, "c"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

TEST_F(ListBlockTest, FailedCaseInsensitiveCompareStillInserts)
{
    pList->order = VLIBC_LIST_ORDER_NOCASE;
    Append({"a", "b"});
    // The text is still appended when the case-insensitive compare fails, and the failure is left
    // in the error code.
    EXPECT_GE(VLIBCListAppend(&pList, "\xFF"), 0);
    EXPECT_EQ(pList->count, 3);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_UNICODE);
}

TEST_F(ListBlockTest, DumpJoinsWhatFits)
{
    Append({"ab", "c"});
    const struct {
        int cbBuf;
        int result;
        const char *szText;
    } cases[] = {{6, 5, "ab--c"}, {5, -1, "ab"}, {3, -1, "ab"}, {2, -1, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cbBuf);
        char szBuf[8];
        memset(szBuf, 'Z', sizeof(szBuf));
        EXPECT_EQ(VLIBCListDump2Str(pList, "--", szBuf, c.cbBuf), c.result);
        EXPECT_STREQ(szBuf, c.szText);
        // The byte at cbBuf keeps its 'Z' fill, so the dump never writes past the size it was
        // given.
        EXPECT_EQ(szBuf[c.cbBuf], 'Z');
        if (c.result < 0) {
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OUTPUT_TOO_LONG);
        }
    }
}

TEST_F(ListBlockTest, DumpOfFillersAndOfAnEmptyList)
{
    char szBuf[16];
    EXPECT_EQ(VLIBCListDump2Str(pList, ",", szBuf, sizeof(szBuf)), 0);
    EXPECT_STREQ(szBuf, "");
    Append({"a"});
    // With count 1, inserting at 2 leaves a filler at index 1, which appears as an empty field in
    // the dump.
    ASSERT_EQ(VLIBCListInsert(&pList, 2, "b"), 2);
    EXPECT_EQ(VLIBCListDump2Str(pList, ",", szBuf, sizeof(szBuf)), 4);
    EXPECT_STREQ(szBuf, "a,,b");
    EXPECT_EQ(VLIBCListDump2Str(pList, "", szBuf, sizeof(szBuf)), 2);
    EXPECT_STREQ(szBuf, "ab");
    // A buffer size of 0 is refused as a bad parameter.
    EXPECT_EQ(VLIBCListDump2Str(pList, ",", szBuf, 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}
