// The README's examples of each kind of simulated device and each mode, run as they are written:
// every shell block of its section "Trying each kind of device and each mode", from a directory
// laid out like the tree (build/bin with the program under test and sandbox-run, tests/tools),
// must print the texts its "# shows:" lines name, in their order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "unit/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kSection = "### Trying each kind of device and each mode";
constexpr const char *kShows = "# shows: ";

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();

struct Example {
    std::string name;
    std::string script;
    std::vector<std::string> shows;
};

std::string SectionText()
{
    std::ifstream readme(kSourceDir / "README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    const size_t begin = all.find(kSection);
    if (begin == std::string::npos)
        return "";
    // Up to the next heading; a "#" line inside a block is a comment of the shell.
    const size_t end = std::min(all.find("\n## ", begin), all.find("\n### ", begin + 1));
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The section's "```sh" blocks, numbered in their order.
std::vector<Example> Examples()
{
    std::vector<Example> examples;
    std::istringstream lines(SectionText());
    Example *pBlock = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (pBlock == nullptr && line == "```sh") {
            examples.push_back({"Example" + std::to_string(examples.size() + 1), "", {}});
            pBlock = &examples.back();
        } else if (pBlock != nullptr && line == "```") {
            pBlock = nullptr;
        } else if (pBlock != nullptr && line.rfind(kShows, 0) == 0) {
            pBlock->shows.push_back(line.substr(strlen(kShows)));
        } else if (pBlock != nullptr) {
            pBlock->script += line + "\n";
        }
    }
    return examples;
}

// A directory laid out as the examples expect the tree: the program under test copied (a
// sandbox binds a host program's own directory, so a link to elsewhere would not do), and
// "mktemp -d" making its directories inside it.
void LayOutTree(const std::string &dir)
{
    fs::create_directories(dir + "/build/bin");
    fs::create_directories(dir + "/tests");
    fs::create_directories(dir + "/tmp");
    fs::copy_file(e2e::Updater(), dir + "/build/bin/updater-sim");
    fs::create_symlink(E2E_SANDBOX_RUN, dir + "/build/bin/sandbox-run");
    fs::create_directory_symlink(kSourceDir / "tests/tools", dir + "/tests/tools");
}

class ReadmeExample : public ::testing::TestWithParam<Example> {};

TEST(ReadmeExamples, TheSectionHasItsExamples)
{
    const std::vector<Example> examples = Examples();
    EXPECT_GE(examples.size(), 7u);
    for (const Example &example : examples)
        EXPECT_FALSE(example.shows.empty()) << example.script;
}

TEST_P(ReadmeExample, ShowsWhatItClaims)
{
    const Example &example = GetParam();
    testutil::TempDir tree;
    ASSERT_FALSE(tree.path.empty());
    LayOutTree(tree.path);
    const std::string script =
        "exec 2>&1; cd \"$0\" || exit 1; TMPDIR=\"$0/tmp\"; export TMPDIR\n" + example.script;
    int status = -1;
    const std::string output = testutil::RunProgram({"/bin/sh", "-c", script, tree.path}, &status);
    if (example.script.find("--block") != std::string::npos &&
        output.find("to a loop device") != std::string::npos)
        GTEST_SKIP() << "no loop device on this machine: the boot partition cannot be made";
    size_t from = 0;
    for (const std::string &text : example.shows) {
        const size_t at = output.find(text, from);
        ASSERT_NE(at, std::string::npos) << "\"" << text << "\" not shown after offset " << from << " of:\n"
                                         << output;
        from = at + text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeExample, ::testing::ValuesIn(Examples()),
                         [](const ::testing::TestParamInfo<Example> &info) { return info.param.name; });

} // namespace
