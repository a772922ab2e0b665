// Decoding of the signature block, one message-pack object at a time.
#include "pkgseal_internal.h"

int pkgseal_decode_next(const pkgseal_ctx *ctx, MsgpackCursor &cursor)
{
    switch (msgpack_unpack_next(&cursor.result, reinterpret_cast<const char *>(ctx->data), ctx->len,
                                &cursor.offset)) {
    case MSGPACK_UNPACK_SUCCESS:
        return PKGSEAL_OK;
    case MSGPACK_UNPACK_NOMEM_ERROR:
        return PKGSEAL_ERR_DECODE_NO_MEMORY;
    default:
        return PKGSEAL_ERR_DECODE;
    }
}

bool pkgseal_string_bytes(const msgpack_object &object, const unsigned char **bytes, size_t *size)
{
    if (object.type == MSGPACK_OBJECT_STR) {
        *bytes = reinterpret_cast<const unsigned char *>(object.via.str.ptr);
        *size = object.via.str.size;
        return true;
    }
    if (object.type == MSGPACK_OBJECT_BIN) {
        *bytes = reinterpret_cast<const unsigned char *>(object.via.bin.ptr);
        *size = object.via.bin.size;
        return true;
    }
    return false;
}
