// Check of the signature block: ten message-pack objects in the order of a PKCS #7
// signed-data object, the content map's digest and the Ed25519 signature over the attributes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sodium.h>

#include "pkgseal_internal.h"

namespace {

// Object identifiers as their complete DER encodings.
constexpr unsigned char OID_SIGNED_DATA[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char OID_BLAKE2B_256[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x8D, 0x3A,
                                             0x0C, 0x02, 0x01, 0x08};
constexpr unsigned char OID_ED25519[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr unsigned char OID_MESSAGE_DIGEST[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr unsigned char OID_SIGNING_TIME[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};

constexpr uint32_t NANOSECONDS_PER_SECOND = 1000000000;

struct CheckState {
    pkgseal_ctx *ctx;
    size_t objectStart = 0; // offsets of the object under test within ctx->data
    size_t objectEnd = 0;
    unsigned char contentDigest[PKGSEAL_DIGEST_BYTES] = {};
    unsigned char signingKey[PKGSEAL_KEY_BYTES] = {};
    size_t attributesStart = 0;
    size_t attributesEnd = 0;
};

bool bin_equals(const msgpack_object &object, const unsigned char *expected, size_t size)
{
    return object.type == MSGPACK_OBJECT_BIN && object.via.bin.size == size &&
           sodium_memcmp(object.via.bin.ptr, expected, size) == 0;
}

template <size_t N>
int test_identifier(const msgpack_object &object, const unsigned char (&oid)[N], int formError, int valueError)
{
    if (object.type != MSGPACK_OBJECT_BIN) return formError;
    return bin_equals(object, oid, N) ? PKGSEAL_OK : valueError;
}

int test_content_type(const msgpack_object &object, CheckState &)
{
    return test_identifier(object, OID_SIGNED_DATA, PKGSEAL_ERR_CONTENT_TYPE_FORM, PKGSEAL_ERR_CONTENT_TYPE);
}

int test_version(const msgpack_object &object, CheckState &)
{
    if (object.type != MSGPACK_OBJECT_POSITIVE_INTEGER) return PKGSEAL_ERR_VERSION_FORM;
    return object.via.u64 == 0 ? PKGSEAL_ERR_VERSION_ZERO : PKGSEAL_OK;
}

// The digest covers the map's bytes as they stand in the file, not a re-encoding.
int test_content_map(const msgpack_object &object, CheckState &state)
{
    if (object.type != MSGPACK_OBJECT_MAP) return PKGSEAL_ERR_CONTENT_FORM;
    if (object.via.map.size == 0) return PKGSEAL_ERR_CONTENT_EMPTY;
    state.ctx->content_offset = static_cast<uint32_t>(state.objectStart);
    crypto_generichash(state.contentDigest, sizeof(state.contentDigest), state.ctx->data + state.objectStart,
                       state.objectEnd - state.objectStart, nullptr, 0);
    return PKGSEAL_OK;
}

int test_certificates(const msgpack_object &object, CheckState &state)
{
    if (object.type != MSGPACK_OBJECT_ARRAY) return PKGSEAL_ERR_CERTS_FORM;
    if (object.via.array.size == 0) return PKGSEAL_ERR_CERTS_EMPTY;
    return pkgseal_get_signing_key(object.via.array.ptr[0], state.signingKey) ? PKGSEAL_OK
                                                                                : PKGSEAL_ERR_NO_SIGNING_KEY;
}

int test_object5(const msgpack_object &object, CheckState &)
{
    const bool valid = object.type == MSGPACK_OBJECT_NIL ||
                       (object.type == MSGPACK_OBJECT_ARRAY && object.via.array.size > 0);
    return valid ? PKGSEAL_OK : PKGSEAL_ERR_OBJECT5;
}

int test_digest_algorithm(const msgpack_object &object, CheckState &)
{
    return test_identifier(object, OID_BLAKE2B_256, PKGSEAL_ERR_DIGEST_ALG_FORM, PKGSEAL_ERR_DIGEST_ALG);
}

int test_signature_algorithm(const msgpack_object &object, CheckState &)
{
    return test_identifier(object, OID_ED25519, PKGSEAL_ERR_SIGNATURE_ALG_FORM, PKGSEAL_ERR_SIGNATURE_ALG);
}

// The content map's digest sits under the second attribute; the first is only type-tested.
int test_signed_attributes(const msgpack_object &object, CheckState &state)
{
    if (object.type != MSGPACK_OBJECT_MAP || object.via.map.size < 2) return PKGSEAL_ERR_SIGNED_ATTRS;
    const msgpack_object_kv &first = object.via.map.ptr[0];
    const msgpack_object_kv &second = object.via.map.ptr[1];
    const bool firstValueValid =
        first.val.type == MSGPACK_OBJECT_POSITIVE_INTEGER || first.val.type == MSGPACK_OBJECT_BIN;
    if (!bin_equals(first.key, OID_MESSAGE_DIGEST, sizeof(OID_MESSAGE_DIGEST)) || !firstValueValid ||
        !bin_equals(second.key, OID_SIGNING_TIME, sizeof(OID_SIGNING_TIME)))
        return PKGSEAL_ERR_SIGNED_ATTRS;

    const unsigned char *digest = nullptr;
    size_t digestSize = 0;
    if (!pkgseal_string_bytes(second.val, &digest, &digestSize) || digestSize != PKGSEAL_DIGEST_BYTES ||
        sodium_memcmp(digest, state.contentDigest, PKGSEAL_DIGEST_BYTES) != 0)
        return PKGSEAL_ERR_CONTENT_DIGEST;
    state.attributesStart = state.objectStart;
    state.attributesEnd = state.objectEnd;
    return PKGSEAL_OK;
}

int test_signature(const msgpack_object &object, CheckState &state)
{
    if (object.type != MSGPACK_OBJECT_BIN) return PKGSEAL_ERR_SIGNATURE_FORM;
    if (object.via.bin.size < crypto_sign_BYTES) return PKGSEAL_ERR_SIGNATURE;
    const int verified = crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char *>(object.via.bin.ptr), state.ctx->data + state.attributesStart,
        state.attributesEnd - state.attributesStart, state.signingKey);
    return verified == 0 ? PKGSEAL_OK : PKGSEAL_ERR_SIGNATURE;
}

int test_object10(const msgpack_object &object, CheckState &)
{
    const bool valid =
        object.type == MSGPACK_OBJECT_NIL || (object.type == MSGPACK_OBJECT_MAP && object.via.map.size > 0);
    return valid ? PKGSEAL_OK : PKGSEAL_ERR_OBJECT10;
}

using ObjectTest = int (*)(const msgpack_object &, CheckState &);

// The ten objects of the block, in their order.
constexpr ObjectTest OBJECT_TESTS[] = {
    test_content_type,     test_version,          test_content_map,         test_certificates,
    test_object5,          test_digest_algorithm, test_signature_algorithm, test_signed_attributes,
    test_signature,        test_object10,
};

// Walks the objects, leaving in ctx->error the code of the first that fails (0 when none).
void walk_objects(pkgseal_ctx *ctx)
{
    CheckState state{ctx};
    MsgpackCursor cursor;
    for (ObjectTest test : OBJECT_TESTS) {
        state.objectStart = cursor.offset;
        ctx->error = pkgseal_decode_next(ctx, cursor);
        if (ctx->error != PKGSEAL_OK) return;
        state.objectEnd = cursor.offset;
        ctx->error = test(cursor.result.data, state);
        if (ctx->error != PKGSEAL_OK) return;
    }
}

// A random delay at the end of every check, so that its duration tells little about where it
// failed. Processor time of whole seconds counts against it; false when the sleep failed.
bool timing_pad(clock_t start)
{
    const clock_t used = clock() - start;
    // Clamped below too: a processor clock that wrapped must not ask for an invalid sleep.
    const double elapsedNanoseconds =
        std::clamp(static_cast<double>(used / CLOCKS_PER_SEC) * NANOSECONDS_PER_SECOND, 0.0,
                   static_cast<double>(INT32_MAX));
    const auto elapsed = static_cast<int32_t>(elapsedNanoseconds);
    const uint32_t delay = randombytes_uniform(NANOSECONDS_PER_SECOND);
    if (static_cast<int64_t>(elapsed) >= delay) return true;
    const timespec pad = {0, static_cast<long>(delay - static_cast<uint32_t>(elapsed))};
    return nanosleep(&pad, nullptr) == 0;
}

} // namespace

extern "C" PKGSEAL_API int pkgseal_check(pkgseal_ctx *ctx)
{
    if (ctx == nullptr || ctx->data == nullptr) return 0;
    const clock_t start = clock();
    walk_objects(ctx);
    const bool valid = ctx->error == PKGSEAL_OK;
    if (!timing_pad(start)) {
        ctx->error = PKGSEAL_ERR_SLEEP;
        return 0;
    }
    return valid ? 1 : 0;
}
