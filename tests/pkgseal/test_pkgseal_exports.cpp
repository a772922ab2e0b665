// The shared library shows exactly its five entry points.
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// Each nm output line is read as three words, address, type and name; reading stops at the first
// line that does not give three.
std::set<std::string> DefinedDynamicSymbols(const std::string &library)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE *nm = popen(command.c_str(), "r");
    if (nm == nullptr) return names;
    char address[64], type[8], name[512];
    while (fscanf(nm, "%63s %7s %511s", address, type, name) == 3) names.insert(name);
    pclose(nm);
    return names;
}

TEST(Exports, ExactlyTheFiveEntryPoints)
{
    const std::set<std::string> expected = {"pkgseal_init", "pkgseal_load_signature", "pkgseal_check",
                                            "pkgseal_verify", "pkgseal_free"};
    // Comparing whole sets makes both an extra and a missing symbol fail the test.
    EXPECT_EQ(DefinedDynamicSymbols(PKGSEAL_LIBRARY), expected);
}

} // namespace
