// Shared pieces of the libpkgseal tests: temporary directories, the test signer, and the
// library's syslog lines and timing-pad sleeps, which the test binary takes over.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pkgseal.h"

namespace pkgseal_test {

struct LogLine {
    int priority;
    std::string text;
};

// What the library logged and how long it asked to sleep, since the last Reset().
struct Captured {
    std::vector<LogLine> syslog;
    std::vector<timespec> sleeps;
    bool failSleeps = false; // nanosleep fails with EINTR, as if a signal cut it short
    void Reset() { *this = Captured(); }
};
Captured &Capture();

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &content);
void AppendFile(const std::string &path, const std::string &content);

// Runs the test signer with these arguments; true when it exited with 0.
bool RunSigner(const std::vector<std::string> &args);

struct ContextDeleter {
    void operator()(pkgseal_ctx *ctx) const { pkgseal_free(ctx); }
};
using Context = std::unique_ptr<pkgseal_ctx, ContextDeleter>;

// A new context with the signature file at path loaded (check with ->data).
Context LoadedContext(const std::string &path);

// Address space in use now, from /proc/self/statm (sanitizers reserve terabytes of it, so a
// limit on it must be set relative to this).
uint64_t AddressSpaceInUse();

} // namespace pkgseal_test
