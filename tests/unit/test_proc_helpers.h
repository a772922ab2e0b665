// Helpers of the process, pipe, lock-table and credential tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "test_util.h"

namespace proctest {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::Watchdog;

// Runs body in a forked child that is killed after a time limit; returns the raw wait status.
// The body's result is the child's exit code; gtest assertions do not work there.
inline int RunInChild(const std::function<int()> &body, unsigned seconds = 30)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

// Exit code of a child that ended normally, else a text for the failure message.
inline std::string Describe(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    return "signal " + std::to_string(WTERMSIG(status));
}

// Caps the address space at what the process uses now and takes every block malloc can still
// give, so that the next allocation fails. For forked children only.
inline void ExhaustHeap()
{
    // Kept where the compiler must assume it is used, or it could drop the allocations.
    static void *volatile pHeld = nullptr;
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used, used};
    setrlimit(RLIMIT_AS, &limit);
    for (size_t size = 1 << 20; size >= sizeof(void *); size /= 2) {
        while (void *p = malloc(size)) {
            *static_cast<void **>(p) = pHeld;
            pHeld = p;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

} // namespace proctest
