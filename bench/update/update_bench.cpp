// Times a whole simulated update against "xz -dc" and "cp" of the same data, and reports the
// update program's own peak resident memory.
//
//   build/bin/update_bench [MiB]
//
// Makes a simulated device whose patch carries a system archive of MiB (default 512) of tar,
// compressed by xz, with the demo patch generator. Each round runs, in a fresh sandbox laid out
// from that device, first the reference (xz -dc of the archive into the volume, and cp of the
// patch's other files there), then the update (the program under rss_launcher); it prints the
// medians, their ratio (goal: at most 1.1) and the program's peak resident memory (goal: at
// most 16 MiB), which leaves out xz, cp and the shells it starts.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr int ROUNDS = 3;
constexpr const char *kPatchDir = "/volume1/upd@te";

// The reference: what the update hands over, done by the tools themselves.
constexpr const char *kReference = "set -e; mkdir /volume1/reference; "
                                   "xz -dc /volume1/upd@te/hda1.tgz > /volume1/reference/QuorUpgrade.tar; "
                                   "cd /volume1/upd@te; for f in *; do [ \"$f\" = hda1.tgz ] || cp -r \"$f\" "
                                   "/volume1/reference/; done";

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a host command; true for exit status 0.
bool RunHost(const std::string &command) { return system(command.c_str()) == 0; }

void Prepare(sandbox::Sandbox &box, const std::string &device)
{
    box.MountTmpfs("/tmpRoot", "/dev/sda1");
    box.CopyTree(device);
}

template <typename Step> double Seconds(Step step)
{
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value after a "NAME " line of the launcher's report, or -1.
long Reported(const std::string &report, const std::string &name)
{
    const size_t at = report.find(name + " ");
    return at == std::string::npos ? -1 : strtol(report.c_str() + at + name.size() + 1, nullptr, 10);
}

int Bench(unsigned long mib, const std::string &device)
{
    const std::string generate = std::string(UPDATE_BENCH_PYTHON) + " " + UPDATE_BENCH_GENERATOR + " " + device +
                                 " --chip --updater " + UPDATE_BENCH_UPDATER + " --archive-kib " +
                                 std::to_string(mib * 1024);
    if (!RunHost(generate))
        return 1;
    std::vector<double> referenceTimes, updateTimes;
    long ownKib = -1, wait4Kib = -1;
    for (int round = 0; round < ROUNDS; ++round) {
        sandbox::RunResult reference, update;
        {
            sandbox::Sandbox box;
            Prepare(box, device);
            referenceTimes.push_back(Seconds([&] { reference = box.Run({"/bin/sh", "-c", kReference}, "/", 3600); }));
        }
        {
            sandbox::Sandbox box;
            Prepare(box, device);
            updateTimes.push_back(Seconds(
                [&] { update = box.Run({UPDATE_BENCH_LAUNCHER, std::string(kPatchDir) + "/updater"}, "/", 3600); }));
        }
        if (reference.exitStatus != 0 || update.exitStatus != 0) {
            fprintf(stderr, "round %d: reference exit %d, update exit %d\n%s%s", round + 1, reference.exitStatus,
                    update.exitStatus, reference.err.c_str(), update.err.c_str());
            for (const auto &line : update.syslog)
                fprintf(stderr, "%s\n", line.c_str());
            return 1;
        }
        ownKib = std::max(ownKib, Reported(update.err, "rss-own-kib"));
        wait4Kib = std::max(wait4Kib, Reported(update.err, "rss-wait4-kib"));
        printf("round %d: update %.3f s, xz -dc and cp %.3f s\n", round + 1, updateTimes.back(),
               referenceTimes.back());
    }
    const double update = Median(updateTimes), reference = Median(referenceTimes);
    printf("system archive of %lu MiB, %d rounds\n", mib, ROUNDS);
    printf("median: update %.3f s, xz -dc and cp %.3f s, ratio %.3f (goal: at most 1.1)\n", update, reference,
           update / reference);
    printf("peak resident memory of the update program: %ld KiB (goal: at most 16384 KiB); "
           "with the largest child it waited for: %ld KiB\n",
           ownKib, wait4Kib);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned long mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 512;
    std::string dir = (std::filesystem::temp_directory_path() / "update_bench.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        perror("update_bench: temporary directory");
        return 1;
    }
    const int result = Bench(mib, dir + "/device");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (result != 0)
        fprintf(stderr, "update_bench: failed\n");
    return result;
}
