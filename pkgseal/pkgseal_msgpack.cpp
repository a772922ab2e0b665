// Decoding of the signature block, one message-pack object at a time.
#include "pkgseal_internal.h"

namespace {

// The decoder reserves room for a container's declared number of elements before it reads any
// of them, so a few header bytes could ask for gigabytes. Each object is therefore first walked
// without allocating: every declared element needs at least one byte of what is left, and
// containers nest no deeper than the decoder's own stack allows.
constexpr size_t MAX_NESTING = 32;

enum class Kind : unsigned char { Scalar, Sized, Array, Map, Invalid };

// How an object's header tells its extent: bytes of a big-endian length or count field after the
// type byte, then fixed bytes (an ext's type byte, a number's value).
struct Layout {
    Kind kind;
    unsigned char fieldBytes;
    unsigned char fixedBytes;
};

// Type bytes 0xc0 to 0xdf, in order.
constexpr Layout LAYOUTS[] = {
    {Kind::Scalar, 0, 0},  {Kind::Invalid, 0, 0}, {Kind::Scalar, 0, 0},  {Kind::Scalar, 0, 0},  // nil, -, bool
    {Kind::Sized, 1, 0},   {Kind::Sized, 2, 0},   {Kind::Sized, 4, 0},                          // bin
    {Kind::Sized, 1, 1},   {Kind::Sized, 2, 1},   {Kind::Sized, 4, 1},                          // ext
    {Kind::Scalar, 0, 4},  {Kind::Scalar, 0, 8},                                                // float
    {Kind::Scalar, 0, 1},  {Kind::Scalar, 0, 2},  {Kind::Scalar, 0, 4},  {Kind::Scalar, 0, 8},  // uint
    {Kind::Scalar, 0, 1},  {Kind::Scalar, 0, 2},  {Kind::Scalar, 0, 4},  {Kind::Scalar, 0, 8},  // int
    {Kind::Scalar, 0, 2},  {Kind::Scalar, 0, 3},  {Kind::Scalar, 0, 5},  {Kind::Scalar, 0, 9},  // fixext
    {Kind::Scalar, 0, 17},
    {Kind::Sized, 1, 0},   {Kind::Sized, 2, 0},   {Kind::Sized, 4, 0},                          // str
    {Kind::Array, 2, 0},   {Kind::Array, 4, 0},   {Kind::Map, 2, 0},     {Kind::Map, 4, 0},
};
static_assert(sizeof(LAYOUTS) / sizeof(LAYOUTS[0]) == 0xe0 - 0xc0);

struct Element {
    bool valid = false;
    bool container = false;
    uint64_t bytes = 0;    // header and payload; a container's elements follow
    uint64_t elements = 0; // objects the container holds (a map two per entry)
};

Element container(uint64_t headerBytes, uint64_t elements)
{
    return {true, true, headerBytes, elements};
}

Element read_element(const unsigned char *bytes, size_t size)
{
    const unsigned char type = bytes[0];
    if (type <= 0x7f || type >= 0xe0) return {true, false, 1, 0};
    if (type <= 0x8f) return container(1, 2 * uint64_t{type & 0x0fu});
    if (type <= 0x9f) return container(1, type & 0x0fu);
    if (type <= 0xbf) return {true, false, 1 + uint64_t{type & 0x1fu}, 0};

    const Layout &layout = LAYOUTS[type - 0xc0];
    if (layout.kind == Kind::Invalid || size < 1u + layout.fieldBytes) return {};
    uint64_t field = 0;
    for (unsigned i = 1; i <= layout.fieldBytes; ++i) field = field << 8 | bytes[i];
    const uint64_t headerBytes = 1u + layout.fieldBytes + layout.fixedBytes;
    switch (layout.kind) {
    case Kind::Array:
        return container(headerBytes, field);
    case Kind::Map:
        return container(headerBytes, 2 * field);
    case Kind::Sized:
        return {true, false, headerBytes + field, 0};
    default:
        return {true, false, headerBytes, 0};
    }
}

// True when one whole object of sane extent starts at bytes.
bool object_fits(const unsigned char *bytes, size_t size)
{
    uint64_t unread[MAX_NESTING + 1] = {1}; // elements still to come in each open container
    size_t depth = 0;
    uint64_t pending = 1; // elements still to come in all of them
    size_t offset = 0;
    while (pending > 0) {
        if (offset == size) return false;
        const Element element = read_element(bytes + offset, size - offset);
        if (!element.valid || element.bytes > size - offset) return false;
        offset += element.bytes;
        --unread[depth];
        --pending;
        if (element.container) {
            if (depth == MAX_NESTING) return false;
            unread[++depth] = element.elements;
            pending += element.elements;
        }
        if (pending > size - offset) return false;
        while (depth > 0 && unread[depth] == 0) --depth;
    }
    return true;
}

} // namespace

int pkgseal_decode_next(const pkgseal_ctx *ctx, MsgpackCursor &cursor)
{
    if (!object_fits(ctx->data + cursor.offset, ctx->len - cursor.offset)) return PKGSEAL_ERR_DECODE;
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
