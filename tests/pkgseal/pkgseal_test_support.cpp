/*
 * Provides the helpers shared by the libpkgseal tests and replaces syslog and nanosleep in the
 * test binary, so that both feed one process-wide Captured record. Tests reset that record before
 * calling the library and read it afterwards; setting failSleeps in it makes every replaced
 * nanosleep fail. TempDir gives a private directory, RunSigner writes signature files into it
 * through the Python signer, and LoadedContext loads one into a context that pkgseal_free
 * releases.
 */
#include "pkgseal_test_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing environ lets the signer inherit the test's
// variables.
extern char **environ;

namespace pkgseal_test {

Captured &Capture()
{
    // A function-local static is built on first call, so it exists whenever the replaced functions
    // first run.
    static Captured captured;
    return captured;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pkgseal_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the writable pattern.data() buffer is
    // passed.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void AppendFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

bool RunSigner(const std::vector<std::string> &args)
{
    std::vector<std::string> words = {PKGSEAL_TEST_PYTHON, PKGSEAL_SIGNER};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path to the interpreter.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Context LoadedContext(const std::string &path)
{
    Context ctx(pkgseal_init());
    if (ctx) pkgseal_load_signature(ctx.get(), path.c_str());
    return ctx;
}

uint64_t AddressSpaceInUse()
{
    unsigned long long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        // The first statm field is the total size in pages, for example 1000 pages times 4096
        // gives 4096000 bytes; an unreadable file yields 0.
        if (fscanf(statm, "%llu", &pages) != 1) pages = 0;
        fclose(statm);
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace pkgseal_test

// The library's log lines and its timing-pad sleep come here instead of the C library: the
// tests read what was logged, do not write to the host's log, and do not wait for the pad.
extern "C" void syslog(int priority, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    pkgseal_test::Capture().syslog.push_back({priority, text});
}

extern "C" int nanosleep(const timespec *requested, timespec *)
{
    // The request is recorded before the failure decision, so tests see it either way.
    pkgseal_test::Capture().sleeps.push_back(*requested);
    if (!pkgseal_test::Capture().failSleeps) return 0;
    errno = EINTR;
    return -1;
}
