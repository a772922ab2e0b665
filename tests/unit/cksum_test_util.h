// Helpers of the checksum-list tests: temporary directories, small file helpers and the fixture
// generator tests/tools/cksum_fixture.py, which computes the list lines on its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace cksum_test {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Replaces the first occurrence of from, which must be there.
inline void ReplaceOnce(std::string &text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in:\n" << text;
    text.replace(at, from.size(), to);
}

// Runs the generator: writes dir with its files and "checksum.quor" from the entries
// ("file:NAME=TEXT[@OFFSET]", "link:NAME=TARGET", "fifo:NAME", "chr:NAME=1,3", options ...).
inline void MakeFixture(const std::string &dir, const std::vector<std::string> &args)
{
    const std::string script = std::filesystem::path(__FILE__).parent_path().parent_path() / "tools/cksum_fixture.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, dir};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    testutil::RunProgram(argv, &status);
    ASSERT_EQ(status, 0) << "fixture generator failed for " << dir;
}

} // namespace cksum_test
