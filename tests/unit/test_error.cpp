/*
 * Checks the per-thread error record that library calls fill in (a code, a place string and a line
 * number) and the error log that appends one line per call. A new thread starts with a zeroed
 * record and never sees another thread's setting. A successful call leaves the last failure in
 * place. Null arguments and a flush that cannot reach the disk become their matching error codes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util.h"
#include "vlibc.h"

TEST(ErrorState, StartsEmptyAndIsPerThread)
{
    // The new thread must read a zeroed record even though this thread sets its own around the
    // same time, and the thread's own setting must not be visible here after join.
    std::thread fresh([] {
        EXPECT_EQ(VLIBCErrorGetCode(), 0);
        EXPECT_EQ(VLIBCErrorGetFile(), nullptr);
        EXPECT_EQ(VLIBCErrorGetLine(), 0);
        VLIBCErrorSet(VLIBC_ERR_OPEN, "other_thread", 7);
    });
    VLIBCErrorSet(VLIBC_ERR_WRITE, "this_thread", 42);
    fresh.join();
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_WRITE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "this_thread");
    EXPECT_EQ(VLIBCErrorGetLine(), 42);
}

TEST(ErrorState, SuccessKeepsTheLastFailure)
{
    testutil::TempDir dir;
    // The missing parent directory makes the open fail, which records the place name checked
    // below.
    ASSERT_EQ(VLIBCErrorLogSet((dir.path + "/missing/log").c_str(), "x"), -1);
    const int line = VLIBCErrorGetLine();
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_STREQ(VLIBCErrorGetFile(), "error_log_set");
    // A success after the failure must not clear the record: code and line still point at the
    // failed open.
    ASSERT_EQ(VLIBCErrorLogSet((dir.path + "/log").c_str(), "x"), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(VLIBCErrorGetLine(), line);
}

TEST(ErrorLog, AppendsLinesInOrder)
{
    testutil::TempDir dir;
    const std::string path = dir.path + "/log";
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "first"), 0);
    // An empty message still appends a line of its own, which gives the blank line in the middle
    // of the expected content.
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), ""), 0);
    ASSERT_EQ(VLIBCErrorLogSet(path.c_str(), "third"), 0);
    EXPECT_EQ(testutil::ReadFile(path), "first\n\nthird\n");
}

TEST(ErrorLog, RejectsNullArguments)
{
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorLogSet("/tmp/never-written", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

// A line that cannot reach the disk must not be reported as written.
TEST(ErrorLog, FailedFlushIsAWriteError)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // Cleared first so the write code checked below can only come from this call.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "lost"), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_WRITE);
}
