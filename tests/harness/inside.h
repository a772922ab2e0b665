// Runs the current GoogleTest test a second time inside a sandbox, for tests that need the
// fixed absolute paths of the device ("/tmp", "/etc.defaults", "/proc/mounts" with mounts of
// their own, files-only NSS, ...):
//
//   TEST(Suite, Name) {
//       if (!sandbox::Inside()) {
//           sandbox::Sandbox box;            // prepare fixtures with box.WriteFile(...)
//           sandbox::ExpectPassesInside(box);
//           return;
//       }
//       ...                                  // the test proper, run inside the sandbox
//   }
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "sandbox.h"

namespace sandbox {

inline bool Inside() { return getenv("SANDBOX_INSIDE") != nullptr; }

// Runs this test binary inside box with a filter that selects only the current test.
inline RunResult RunCurrentTestInside(Sandbox &box, int timeoutSeconds = 120)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length < 0)
        return RunResult{};
    box.SetEnv("SANDBOX_INSIDE", "1");
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    return box.Run({self, filter}, "/", timeoutSeconds);
}

inline void ExpectPassesInside(Sandbox &box, int timeoutSeconds = 120)
{
    RunResult run = RunCurrentTestInside(box, timeoutSeconds);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

} // namespace sandbox
