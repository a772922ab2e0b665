// Comparison of dotted version texts.
#include <gtest/gtest.h>

#include <string>

#include "common/case_name.h"
#include "updater.h"

namespace {

// result is -1, 0 or 1.
struct CompareCase {
    std::string name;
    const char *szA;
    const char *szB;
    int result;
};

class CompareVersionString : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionString, Orders)
{
    EXPECT_EQ(UPDTCompareVersionString(GetParam().szA, GetParam().szB), GetParam().result);
}

// Parts compare as numbers from the left, and any extra part, even "0", ranks higher, but a
// trailing dot adds none. Words compare regardless of case: rc ranks above beta, alpha below 0, rc
// below 1, and an unknown word counts as 0. A null side gives 0. Only the first 31 characters
// count, so the 32nd, '9', is ignored.
INSTANTIATE_TEST_SUITE_P(
    Versions, CompareVersionString,
    ::testing::Values(CompareCase{"PartsCompareAsNumbers", "1.2", "1.10", -1},
                      CompareCase{"LongerIsHigher", "1.2.1", "1.2", 1},
                      CompareCase{"ShorterIsLower", "1.2", "1.2.1", -1},
                      CompareCase{"TrailingZeroIsHigher", "1.2.0", "1.2", 1},
                      CompareCase{"TrailingDotIsEqual", "1.2", "1.2.", 0},
                      CompareCase{"Equal", "6.0.2", "6.0.2", 0},
                      CompareCase{"RcAboveBeta", "2.0.rc", "2.0.beta", 1},
                      CompareCase{"AlphaBelowZero", "2.0.alpha", "2.0.0", -1},
                      CompareCase{"UpperCaseRc", "2.0.RC", "2.0.rc", 0},
                      CompareCase{"RcBelowRelease", "2.0.RC", "2.0.1", -1},
                      CompareCase{"OtherWordIsZero", "2.0.x", "2.0.0", 0},
                      CompareCase{"FirstEmpty", "", "1", -1},
                      CompareCase{"SecondEmpty", "1", "", 1},
                      CompareCase{"BothEmpty", "", "", 0},
                      CompareCase{"FirstNull", nullptr, "1", 0},
                      CompareCase{"SecondNull", "1", nullptr, 0},
                      CompareCase{"DotThenMore", "1.", "1.5", -1},
                      CompareCase{"Only31CharactersCount", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.09", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", 0}),
    NameOfCase);

} // namespace
