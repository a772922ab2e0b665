// Helpers shared by the check and the verification inside libpkgseal.
#pragma once

#include <cstddef>
#include <cstdint>

#include <msgpack.h>
#include <unistd.h>

#include "pkgseal.h"

constexpr size_t PKGSEAL_DIGEST_BYTES = 32;
constexpr size_t PKGSEAL_KEY_BYTES = 32;

// Closes its descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
};

// One decoded message-pack object at a time; the decoder releases the previous one itself.
struct MsgpackCursor {
    msgpack_unpacked result;
    size_t offset = 0;

    MsgpackCursor() { msgpack_unpacked_init(&result); }
    ~MsgpackCursor() { msgpack_unpacked_destroy(&result); }
    MsgpackCursor(const MsgpackCursor &) = delete;
    MsgpackCursor &operator=(const MsgpackCursor &) = delete;
};

// Decodes the object at cursor.offset within ctx's data and advances past it. Returns
// PKGSEAL_OK, PKGSEAL_ERR_DECODE_NO_MEMORY or PKGSEAL_ERR_DECODE.
int pkgseal_decode_next(const pkgseal_ctx *ctx, MsgpackCursor &cursor);

// The bytes of a str or bin object, which the signature block treats alike.
bool pkgseal_string_bytes(const msgpack_object &object, const unsigned char **bytes, size_t *size);

// Takes the Ed25519 key out of the DER certificate held by object (str or bin).
bool pkgseal_get_signing_key(const msgpack_object &object, unsigned char key[PKGSEAL_KEY_BYTES]);

// Digest of the file at path against the expected bytes, in constant time.
bool pkgseal_verify_file(const char *path, const unsigned char *expected, size_t expectedSize);
