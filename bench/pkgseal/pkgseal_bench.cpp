// Times pkgseal_verify against "b2sum -l 256" over the same files in the same run.
//
//   build/bin/pkgseal_bench [MiB]
//
// Writes MiB (default and minimum 1024) of pseudo-random files into a temporary directory
// (under $TMPDIR, else /tmp), signs them with the test signer, warms the page cache, then
// runs each side ROUNDS times alternately and prints the medians, the best times and their
// ratios. The verify time includes the check's random delay of up to one second (half a second
// on average), so the best round shows the hashing itself most nearly.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pkgseal.h"

extern char **environ;

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t FILE_MIB = 16;
constexpr int ROUNDS = 5;

// Runs argv[0] (a path) with standard output discarded; true when it exited with 0.
bool Run(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteRandomFile(const std::string &path, uint64_t bytes, uint64_t &state)
{
    std::vector<uint64_t> block(MIB / sizeof(uint64_t));
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = true;
    for (uint64_t done = 0; done < bytes && written; done += MIB) {
        for (uint64_t &word : block) { // xorshift64: incompressible enough, and fast
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        written = fwrite(block.data(), 1, MIB, file) == MIB;
    }
    return fclose(file) == 0 && written;
}

bool VerifyOnce(const char *signature)
{
    pkgseal_ctx *ctx = pkgseal_init();
    const bool ok = ctx != nullptr && pkgseal_load_signature(ctx, signature) && pkgseal_verify(ctx);
    if (!ok && ctx != nullptr) fprintf(stderr, "pkgseal_verify failed with error %d\n", ctx->error);
    pkgseal_free(ctx);
    return ok;
}

template <typename Step> double Seconds(Step step, bool &ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = step() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Best(const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); }

void PrintComparison(const char *what, double verify, double reference, double mib)
{
    printf("%s: pkgseal_verify %.3f s (%.0f MiB/s), b2sum -l 256 %.3f s (%.0f MiB/s), ratio %.2f\n", what, verify,
           mib / verify, reference, mib / reference, verify / reference);
}

int Bench(uint64_t totalMib)
{
    std::vector<std::string> names;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i * FILE_MIB < totalMib; ++i) {
        names.push_back("file" + std::to_string(i));
        if (!WriteRandomFile(names.back(), FILE_MIB * MIB, state)) return 1;
    }
    std::vector<std::string> sign = {PKGSEAL_BENCH_PYTHON, PKGSEAL_BENCH_SIGNER, "sign", "bench.sig"};
    sign.insert(sign.end(), names.begin(), names.end());
    std::vector<std::string> b2sum = {"/usr/bin/b2sum", "-l", "256", "--"};
    b2sum.insert(b2sum.end(), names.begin(), names.end());
    if (!Run(sign) || !Run(b2sum)) return 1; // the second run also warms the page cache

    bool ok = true;
    std::vector<double> verifyTimes, b2sumTimes;
    for (int round = 0; round < ROUNDS; ++round) {
        verifyTimes.push_back(Seconds([] { return VerifyOnce("bench.sig"); }, ok));
        b2sumTimes.push_back(Seconds([&] { return Run(b2sum); }, ok));
        printf("round %d: pkgseal_verify %.3f s, b2sum -l 256 %.3f s\n", round + 1, verifyTimes.back(),
               b2sumTimes.back());
    }
    const double mib = static_cast<double>(names.size() * FILE_MIB);
    printf("%zu files, %.2f GiB, %d rounds\n", names.size(), mib / 1024, ROUNDS);
    PrintComparison("median", Median(verifyTimes), Median(b2sumTimes), mib);
    PrintComparison("best  ", Best(verifyTimes), Best(b2sumTimes), mib);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t totalMib = std::max<uint64_t>(1024, argc > 1 ? strtoull(argv[1], nullptr, 10) : 0);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "pkgseal_bench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
        perror("pkgseal_bench: temporary directory");
        return 1;
    }
    const int result = Bench(totalMib);
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (result != 0) fprintf(stderr, "pkgseal_bench: failed\n");
    return result;
}
