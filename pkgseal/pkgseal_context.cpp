// Lifetime of a context and loading of the signature file into it.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include "pkgseal_internal.h"

namespace {

// Drops an earlier signature so that a reload neither leaks it nor leaves its length behind.
void release_signature(pkgseal_ctx *ctx)
{
    sodium_free(ctx->data);
    ctx->data = nullptr;
    ctx->len = 0;
    ctx->content_offset = 0;
}

} // namespace

extern "C" PKGSEAL_API pkgseal_ctx *pkgseal_init(void)
{
    if (sodium_init() == -1) return nullptr;
    auto *ctx = static_cast<pkgseal_ctx *>(sodium_malloc(sizeof(pkgseal_ctx)));
    if (ctx == nullptr) return nullptr;
    memset(ctx, 0, sizeof(*ctx));
    return ctx;
}

extern "C" PKGSEAL_API int pkgseal_load_signature(pkgseal_ctx *ctx, const char *path)
{
    if (ctx == nullptr) return 0;
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return 0;
    struct stat status;
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    // len is 32 bits wide: a larger file would be cut short silently.
    if (static_cast<uint64_t>(status.st_size) > UINT32_MAX) return 0;
    const auto size = static_cast<size_t>(status.st_size);

    release_signature(ctx);
    ctx->data = static_cast<unsigned char *>(sodium_malloc(size));
    if (ctx->data == nullptr) {
        ctx->error = PKGSEAL_ERR_NO_MEMORY;
        return 0;
    }
    if (read(file.fd, ctx->data, size) != static_cast<ssize_t>(size)) return 0;
    ctx->len = static_cast<uint32_t>(size);
    return 1;
}

extern "C" PKGSEAL_API void pkgseal_free(pkgseal_ctx *ctx)
{
    if (ctx == nullptr) return;
    sodium_free(ctx->data);
    sodium_free(ctx);
}
