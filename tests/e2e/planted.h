// Runs whose sandbox holds something planted where the program looks: a shell around the program
// prints "/proc/mounts" before and after it, so that a test sees what the run left mounted, and
// may run commands of its own first (plant, start a racing user) and after (end it).
#pragma once

#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness/sandbox.h"

namespace e2e {

inline constexpr const char *kMountsMark = "==== mounts ====";
// Generous: a run that waits on a FIFO or a lock never ends, one that does not takes seconds.
inline constexpr int kPlantedTimeoutSeconds = 90;

// Runs argv (argv[0] a path inside the sandbox) with cwd "/", between before and after (shell
// commands, may be empty); the program's exit status is the run's.
inline sandbox::RunResult RunSeeingMounts(sandbox::Sandbox &box, const std::vector<std::string> &argv,
                                          const std::string &before = "", const std::string &after = "")
{
    const std::string mark = std::string("echo '") + kMountsMark + "'";
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      "cat /proc/mounts; " + mark + "; " + before + (before.empty() ? "" : "; ") +
                                          "\"$0\" \"$@\"; s=$?; " + after + (after.empty() ? "" : "; ") + mark +
                                          "; cat /proc/mounts; exit $s"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return box.Run(shell, "/", kPlantedTimeoutSeconds);
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Mounts that the run left behind: lines of "/proc/mounts" afterwards that were not there before.
inline std::vector<std::string> MountsLeft(const sandbox::RunResult &run)
{
    const size_t first = run.out.find(kMountsMark);
    const size_t last = run.out.rfind(kMountsMark);
    if (first == std::string::npos || last == first)
        return {"no mount table: " + run.out};
    const std::vector<std::string> before = Lines(run.out.substr(0, first));
    std::vector<std::string> left;
    for (const std::string &line : Lines(run.out.substr(last + strlen(kMountsMark) + 1))) {
        if (std::find(before.begin(), before.end(), line) == before.end())
            left.push_back(line);
    }
    return left;
}

} // namespace e2e
