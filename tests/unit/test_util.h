// Small helpers shared by the unit tests.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// Ends the test binary with SIGALRM when a test hangs.
struct Watchdog {
    explicit Watchdog(unsigned seconds = 60) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

// A fresh directory under the host's /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char szTemplate[] = "/tmp/vlibc-test.XXXXXX";
        if (mkdtemp(szTemplate) != nullptr)
            path = szTemplate;
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The names of the entries of directory dir, sorted.
inline std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes text to path, creating its missing parent directories.
inline void WriteFile(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs argv (argv[0] a path) and returns what it writes to its standard output; its exit
// status in *pStatus, -1 when it did not start or did not exit.
inline std::string RunProgram(std::vector<std::string> argv, int *pStatus = nullptr)
{
    // Built before the fork: in a process with threads, the child may only call
    // async-signal-safe functions (an allocation could wait for ever on a lock).
    std::vector<char *> cargs;
    for (auto &arg : argv)
        cargs.push_back(arg.data());
    cargs.push_back(nullptr);
    if (pStatus != nullptr)
        *pStatus = -1;
    int out[2];
    if (pipe(out) != 0)
        return "";
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t length;
    while ((length = read(out[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(length));
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    if (pStatus != nullptr)
        *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

} // namespace testutil
