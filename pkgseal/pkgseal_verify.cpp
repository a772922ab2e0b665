// Verification of every file that the content map lists against its BLAKE2b-256 digest.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <syslog.h>

#include "pkgseal_internal.h"

namespace {

// Bytes hashed per read; the file is streamed, so its size does not bound memory use.
constexpr size_t READ_CHUNK_BYTES = 8192;

using PathBuffer = std::unique_ptr<char, decltype(&free)>;

// A key names the file up to its first NUL byte.
PathBuffer copy_path(const unsigned char *bytes, size_t size)
{
    const auto *nul = static_cast<const unsigned char *>(memchr(bytes, 0, size));
    // A key "a/b\0c" of size 5 gives length 3 and the path "a/b"; a key without a NUL is used
    // whole. If the allocation fails, the returned pointer is empty and the caller reports
    // PKGSEAL_ERR_PATH.
    const size_t length = nul != nullptr ? static_cast<size_t>(nul - bytes) : size;
    PathBuffer path(static_cast<char *>(malloc(length + 1)), free);
    if (path) {
        memcpy(path.get(), bytes, length);
        path.get()[length] = '\0';
    }
    return path;
}

// Checks one path-and-digest pair of the content map. It returns PKGSEAL_OK, or PKGSEAL_ERR_PATH
// for a key that is not a string or cannot be copied. It returns PKGSEAL_ERR_FILE for a file that
// is missing, unreadable or of another digest.
int verify_entry(const msgpack_object_kv &entry)
{
    const unsigned char *key = nullptr;
    size_t keySize = 0;
    if (!pkgseal_string_bytes(entry.key, &key, &keySize)) return PKGSEAL_ERR_PATH;
    PathBuffer path = copy_path(key, keySize);
    if (!path) return PKGSEAL_ERR_PATH;

    const unsigned char *digest = nullptr;
    size_t digestSize = 0;
    pkgseal_string_bytes(entry.val, &digest, &digestSize);
    if (pkgseal_verify_file(path.get(), digest, digestSize)) return PKGSEAL_OK;
    syslog(LOG_ERR, "%s: FAILED", path.get());
    return PKGSEAL_ERR_FILE;
}

// Decodes the map at ctx->content_offset and checks its entries in order. It stops at the first
// failure and returns that failure's code. A map with no entries is an error, not a pass.
int verify_content_map(pkgseal_ctx *ctx)
{
    MsgpackCursor cursor;
    cursor.offset = ctx->content_offset;
    const int decoded = pkgseal_decode_next(ctx, cursor);
    if (decoded != PKGSEAL_OK) return decoded;

    const msgpack_object &content = cursor.result.data;
    if (content.type != MSGPACK_OBJECT_MAP) return PKGSEAL_ERR_CONTENT_FORM;
    if (content.via.map.size == 0) return PKGSEAL_ERR_CONTENT_EMPTY;
    for (uint32_t i = 0; i < content.via.map.size; ++i) {
        const int result = verify_entry(content.via.map.ptr[i]);
        if (result != PKGSEAL_OK) return result;
    }
    return PKGSEAL_OK;
}

} // namespace

bool pkgseal_verify_file(const char *path, const unsigned char *expected, size_t expectedSize)
{
    // A digest of any other length can never match, so the check fails before the file is opened.
    if (expectedSize != PKGSEAL_DIGEST_BYTES) return false;
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return false;

    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, PKGSEAL_DIGEST_BYTES);
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    unsigned char chunk[READ_CHUNK_BYTES];
    for (;;) {
        const ssize_t got = read(file.fd, chunk, sizeof(chunk));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            // A read error is not the end of the file: the digest would cover a prefix.
            return false;
        }
        crypto_generichash_update(&state, chunk, static_cast<size_t>(got));
    }
    unsigned char digest[PKGSEAL_DIGEST_BYTES];
    crypto_generichash_final(&state, digest, sizeof(digest));
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(digest, expected, PKGSEAL_DIGEST_BYTES) == 0;
}

// Returns 1 or 0 and leaves the result code in ctx->error. A context that fails pkgseal_check
// returns 0 without setting it.
extern "C" PKGSEAL_API int pkgseal_verify(pkgseal_ctx *ctx)
{
    if (!pkgseal_check(ctx)) return 0;
    ctx->error = verify_content_map(ctx);
    return ctx->error == PKGSEAL_OK ? 1 : 0;
}
