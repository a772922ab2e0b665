#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/inside.h"

// The harness itself: a test body runs inside, sees the fixtures at their fixed paths and
// nothing of the host's own files there.
TEST(SandboxHarness, RunsTheTestInsideWithFixturesAtFixedPaths)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/etc.defaults/VERSION", "buildnumber=\"42\"\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    std::ifstream version("/etc.defaults/VERSION");
    std::stringstream text;
    text << version.rdbuf();
    EXPECT_EQ(text.str(), "buildnumber=\"42\"\n");
    std::ifstream nsswitch("/etc/nsswitch.conf");
    std::string first;
    std::getline(nsswitch, first);
    EXPECT_EQ(first, "passwd: files");
}
