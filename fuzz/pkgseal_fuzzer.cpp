// Signature files: any bytes are loaded, checked and (when the check passes) verified without a
// memory error, and a check never passes with an error code left in the context.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_work_dir.h"
#include "pkgseal.h"

// The check ends with a random pause of up to a second against timing probes: pointless here,
// and it would cap the fuzzer at a few runs a second. The library's calls land in these.
extern "C" int nanosleep(const struct timespec *, struct timespec *) { return 0; }
extern "C" void syslog(int, const char *, ...) {}

namespace {

// The files the seed signatures list (fuzz/seeds.sh signs the same names and contents).
const std::string &WorkDir()
{
    static const std::string dir = [] {
        const std::string &path = fuzz::MakeWorkDir("pkgseal-fuzz");
        std::ofstream(path + "/alpha") << "alpha\n";
        std::ofstream(path + "/beta") << "beta\n";
        return path;
    }();
    return dir;
}

// The content map's relative paths resolve against the current directory: the work directory
// for the verification only, so that libFuzzer's own relative paths keep theirs.
int VerifyInWorkDir(pkgseal_ctx *ctx)
{
    const int fdHere = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdHere < 0 || chdir(WorkDir().c_str()) != 0)
        abort();
    const int verified = pkgseal_verify(ctx);
    if (fchdir(fdHere) != 0)
        abort();
    close(fdHere);
    return verified;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string signature = WorkDir() + "/signature";
    {
        std::ofstream file(signature, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    pkgseal_ctx *ctx = pkgseal_init();
    if (ctx == nullptr)
        abort();
    if (pkgseal_load_signature(ctx, signature.c_str()) == 1) {
        if (ctx->len != size)
            abort();
        if (pkgseal_check(ctx) == 1 && ctx->error != PKGSEAL_OK)
            abort();
        if (VerifyInWorkDir(ctx) == 1 && ctx->error != PKGSEAL_OK)
            abort();
    }
    pkgseal_free(ctx);
    return 0;
}
