// Decoding of the block's objects from raw bytes: every message-pack type decodes, a cut one does
// not, and a header that declares more elements than the file can hold fails as a decoding
// failure before anything is reserved for them.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/case_name.h"
#include "pkgseal_test_support.h"

namespace {

using namespace pkgseal_test;

constexpr int CHECK_SECONDS = 30;
constexpr uint64_t SPARE_ADDRESS_SPACE = 256ull << 20;

std::string Hex(const char *text)
{
    std::string bytes;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return bytes;
}

// depth arrays, each the only element of the one around it, the innermost empty.
std::string NestedArrays(size_t depth) { return std::string(depth - 1, '\x91') + '\x90'; }

// Object 1 and 2 of a valid block: the signed-data identifier and version 1.
const std::string BLOCK_START = Hex("c4 0b 06092a864886f70d010702 01");

// Checks the block in a child whose address space may grow by SPARE_ADDRESS_SPACE only, so that
// a large reservation fails there; returns the error code the check left, or -1.
int CheckWithLittleMemory(const TempDir &dir, const std::string &block)
{
    const std::string path = dir / "block.sig";
    WriteFile(path, block);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(CHECK_SECONDS);
        Context ctx = LoadedContext(path);
        const rlim_t available = AddressSpaceInUse() + SPARE_ADDRESS_SPACE;
        const rlimit limit = {available, available};
        if (ctx == nullptr || ctx->data == nullptr || setrlimit(RLIMIT_AS, &limit) != 0) _exit(255);
        pkgseal_check(ctx.get());
        _exit(ctx->error);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct DecodeCase {
    const char *name;
    std::string block;
    int expectedError;
};

// The smallest object of every type as object 1: it decodes (and then is no identifier).
const DecodeCase WHOLE_OBJECTS[] = {
    {"positive_fixint", Hex("05"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"negative_fixint", Hex("ff"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixmap", Hex("81 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixarray", Hex("92 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixstr", Hex("a1 61"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"nil", Hex("c0"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"true", Hex("c3"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"bin8", Hex("c4 01 06"), PKGSEAL_ERR_CONTENT_TYPE},
    {"bin16", Hex("c5 0001 06"), PKGSEAL_ERR_CONTENT_TYPE},
    {"bin32", Hex("c6 00000001 06"), PKGSEAL_ERR_CONTENT_TYPE},
    {"ext8", Hex("c7 01 05 aa"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"ext16", Hex("c8 0001 05 aa"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"ext32", Hex("c9 00000001 05 aa"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"float32", Hex("ca 3f800000"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"float64", Hex("cb 3ff0000000000000"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"uint8", Hex("cc 01"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"uint16", Hex("cd 0001"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"uint32", Hex("ce 00000001"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"uint64", Hex("cf 0000000000000001"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"int8", Hex("d0 ff"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"int16", Hex("d1 ffff"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"int32", Hex("d2 ffffffff"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"int64", Hex("d3 ffffffffffffffff"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixext1", Hex("d4 05 aa"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixext2", Hex("d5 05 aabb"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixext4", Hex("d6 05 aabbccdd"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixext8", Hex("d7 05 aabbccddeeff0011"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"fixext16", Hex("d8 05 aabbccddeeff0011 2233445566778899"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"str8", Hex("d9 01 61"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"str16", Hex("da 0001 61"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"str32", Hex("db 00000001 61"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"array16", Hex("dc 0002 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"array32", Hex("dd 00000002 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"map16", Hex("de 0001 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"map32", Hex("df 00000001 01 02"), PKGSEAL_ERR_CONTENT_TYPE_FORM},
    {"nested_32_deep", NestedArrays(32), PKGSEAL_ERR_CONTENT_TYPE_FORM},
};

class WholeObject : public testing::TestWithParam<DecodeCase> {
protected:
    TempDir dir_;
};

TEST_P(WholeObject, DecodesAndFailsToDecodeWhenCutByOneByte)
{
    const DecodeCase &c = GetParam();
    EXPECT_EQ(CheckWithLittleMemory(dir_, c.block), c.expectedError);
    EXPECT_EQ(CheckWithLittleMemory(dir_, c.block.substr(0, c.block.size() - 1)), PKGSEAL_ERR_DECODE);
}

INSTANTIATE_TEST_SUITE_P(Types, WholeObject, testing::ValuesIn(WHOLE_OBJECTS),
                         NameOfCase);

// Headers whose declared elements cannot all be in the file, each element taking a byte at least.
const DecodeCase HOSTILE_HEADERS[] = {
    {"array32_of_4G_elements", Hex("dd ffffffff"), PKGSEAL_ERR_DECODE},
    {"map32_of_4G_entries", Hex("df ffffffff"), PKGSEAL_ERR_DECODE},
    {"array16_longer_than_the_file", Hex("dc ffff") + std::string(64, '\x01'), PKGSEAL_ERR_DECODE},
    {"map_entries_take_two_bytes", Hex("82 01 02 03"), PKGSEAL_ERR_DECODE},
    {"huge_map_inside_an_array", Hex("91 df ffffffff"), PKGSEAL_ERR_DECODE},
    {"elements_of_all_levels_count", Hex("92 dc 0003 01 02 03"), PKGSEAL_ERR_DECODE},
    {"content_map_of_4G_entries", BLOCK_START + Hex("df ffffffff 01 02"), PKGSEAL_ERR_DECODE},
    {"certificates_of_4G", BLOCK_START + Hex("81 a1 61 c4 01 00 dd ffffffff"), PKGSEAL_ERR_DECODE},
    {"nested_33_deep", NestedArrays(33), PKGSEAL_ERR_DECODE},
    {"reserved_type_byte", Hex("c1 00"), PKGSEAL_ERR_DECODE},
};

class HostileHeader : public testing::TestWithParam<DecodeCase> {
protected:
    TempDir dir_;
};

TEST_P(HostileHeader, FailsAsDecodingFailureWithoutReservingMemory)
{
    EXPECT_EQ(CheckWithLittleMemory(dir_, GetParam().block), GetParam().expectedError);
}

INSTANTIATE_TEST_SUITE_P(Headers, HostileHeader, testing::ValuesIn(HOSTILE_HEADERS),
                         NameOfCase);

} // namespace
