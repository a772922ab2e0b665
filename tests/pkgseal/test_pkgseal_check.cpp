// The signature block check: every tampered variant of the test signer fails with its own code.
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <syslog.h>

#include "common/case_name.h"
#include "pkgseal_test_support.h"

namespace {

using namespace pkgseal_test;

// One row per file that the signer's corpus command writes, named after the variant.
struct VariantCase {
    const char *name; // the signer's variant
    // The value ctx->error must hold after pkgseal_check; PKGSEAL_OK also means check must return
    // 1.
    int expectedError;
    const char *expectedLog; // the one syslog line at LOG_ERR, or null for none
};

// EveryVariantOfTheSignerHasACase fails for any corpus file without a row here, so a new signer
// variant needs a row before the suite passes.
const VariantCase VARIANT_CASES[] = {
    {"valid", PKGSEAL_OK, nullptr},
    {"trailing_junk", PKGSEAL_OK, nullptr},
    {"content_type_text", PKGSEAL_ERR_CONTENT_TYPE_FORM, nullptr},
    {"content_type_length_byte", PKGSEAL_ERR_CONTENT_TYPE, nullptr},
    {"content_type_data", PKGSEAL_ERR_CONTENT_TYPE, nullptr},
    {"version_zero", PKGSEAL_ERR_VERSION_ZERO, nullptr},
    {"version_negative", PKGSEAL_ERR_VERSION_FORM, nullptr},
    {"content_not_map", PKGSEAL_ERR_CONTENT_FORM, nullptr},
    {"content_empty", PKGSEAL_ERR_CONTENT_EMPTY, nullptr},
    {"content_reordered", PKGSEAL_ERR_CONTENT_DIGEST, nullptr},
    {"content_integer_key", PKGSEAL_OK, nullptr},
    {"certs_not_array", PKGSEAL_ERR_CERTS_FORM, nullptr},
    {"certs_empty", PKGSEAL_ERR_CERTS_EMPTY, nullptr},
    {"cert_as_text", PKGSEAL_OK, nullptr},
    {"cert_not_der", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_integer", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_no_extensions", PKGSEAL_ERR_NO_SIGNING_KEY, "mbedtls_asn1_get_tag fail ret=-96"},
    {"cert_no_key_extension", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_key_33_bytes", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_key_31_bytes", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_key_short_oid", PKGSEAL_ERR_NO_SIGNING_KEY, nullptr},
    {"cert_other_key", PKGSEAL_ERR_SIGNATURE, nullptr},
    {"object5_array", PKGSEAL_OK, nullptr},
    {"object5_empty_array", PKGSEAL_ERR_OBJECT5, nullptr},
    {"digest_alg_text", PKGSEAL_ERR_DIGEST_ALG_FORM, nullptr},
    {"digest_alg_sha256", PKGSEAL_ERR_DIGEST_ALG, nullptr},
    {"sig_alg_text", PKGSEAL_ERR_SIGNATURE_ALG_FORM, nullptr},
    {"sig_alg_ecdsa", PKGSEAL_ERR_SIGNATURE_ALG, nullptr},
    {"attrs_not_map", PKGSEAL_ERR_SIGNED_ATTRS, nullptr},
    {"attrs_one_entry", PKGSEAL_ERR_SIGNED_ATTRS, nullptr},
    {"attrs_wrong_order", PKGSEAL_ERR_SIGNED_ATTRS, nullptr},
    {"attrs_first_value_text", PKGSEAL_ERR_SIGNED_ATTRS, nullptr},
    {"attrs_digest_under_first", PKGSEAL_ERR_CONTENT_DIGEST, nullptr},
    {"attrs_digest_31_bytes", PKGSEAL_ERR_CONTENT_DIGEST, nullptr},
    {"attrs_digest_mismatch", PKGSEAL_ERR_CONTENT_DIGEST, nullptr},
    {"attrs_digest_as_text", PKGSEAL_OK, nullptr},
    {"attrs_extra_entry", PKGSEAL_OK, nullptr},
    {"signature_text", PKGSEAL_ERR_SIGNATURE_FORM, nullptr},
    {"signature_63_bytes", PKGSEAL_ERR_SIGNATURE, nullptr},
    {"signature_65_bytes", PKGSEAL_OK, nullptr},
    {"signature_other_bytes", PKGSEAL_ERR_SIGNATURE, nullptr},
    {"signature_other_key", PKGSEAL_ERR_SIGNATURE, nullptr},
    {"object10_map", PKGSEAL_OK, nullptr},
    {"object10_empty_map", PKGSEAL_ERR_OBJECT10, nullptr},
    {"object10_array", PKGSEAL_ERR_OBJECT10, nullptr},
    {"truncated_after_signature", PKGSEAL_ERR_DECODE, nullptr},
    {"truncated_inside_certificate", PKGSEAL_ERR_DECODE, nullptr},
};

// One corpus of every variant, signed over two small files, shared by all cases.
class SignatureCorpus : public testing::Test {
protected:
    // Runs the signer once for the whole suite, producing one .sig per variant over the files a
    // and b.
    static void SetUpTestSuite()
    {
        // Held through a static pointer so the corpus outlives each test and is removed only in
        // TearDownTestSuite.
        dir_ = new TempDir;
        WriteFile(*dir_ / "a", "first file\n");
        WriteFile(*dir_ / "b", "second file\n");
        ASSERT_TRUE(RunSigner({"corpus", *dir_ / "corpus", *dir_ / "a", *dir_ / "b"}));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Clearing the record per test makes the sleep and log counts below cover only this test's
    // calls.
    void SetUp() override { Capture().Reset(); }

    // For example, the variant "valid" gives <dir>/corpus/valid.sig.
    static std::string SignaturePath(const std::string &variant) { return *dir_ / "corpus" + "/" + variant + ".sig"; }

    static TempDir *dir_;
};
TempDir *SignatureCorpus::dir_ = nullptr;

class VariantCheck : public SignatureCorpus, public testing::WithParamInterface<VariantCase> {};

TEST_P(VariantCheck, FailsWithItsOwnCodeAfterTheTimingPad)
{
    const VariantCase &c = GetParam();
    Context ctx = LoadedContext(SignaturePath(c.name));
    // A missing corpus file would leave data null, so the test stops here instead of checking a
    // context with nothing loaded.
    ASSERT_NE(ctx->data, nullptr);

    // pkgseal_check returns 1 for a passing block and 0 for any failing one.
    EXPECT_EQ(pkgseal_check(ctx.get()), c.expectedError == PKGSEAL_OK ? 1 : 0);
    EXPECT_EQ(ctx->error, c.expectedError);

    // Every outcome ends in one random sleep below a second.
    ASSERT_EQ(Capture().sleeps.size(), 1u);
    // tv_sec of 0 with tv_nsec below 1000000000 keeps the requested pause under one second.
    EXPECT_EQ(Capture().sleeps[0].tv_sec, 0);
    EXPECT_LT(Capture().sleeps[0].tv_nsec, 1000000000L);

    if (c.expectedLog == nullptr) {
        // The streamed text is evaluated only when the expectation fails, that is, when at least
        // one line was logged.
        EXPECT_TRUE(Capture().syslog.empty()) << Capture().syslog[0].text;
    } else {
        ASSERT_EQ(Capture().syslog.size(), 1u);
        EXPECT_EQ(Capture().syslog[0].priority, LOG_ERR);
        EXPECT_EQ(Capture().syslog[0].text, c.expectedLog);
    }
}

INSTANTIATE_TEST_SUITE_P(Signer, VariantCheck, testing::ValuesIn(VARIANT_CASES),
                         NameOfCase);

TEST_F(SignatureCorpus, EveryVariantOfTheSignerHasACase)
{
    std::set<std::string> known;
    for (const VariantCase &c : VARIANT_CASES) known.insert(c.name);
    // The stem drops the .sig suffix, so valid.sig is matched against the row named "valid".
    for (const auto &entry : std::filesystem::directory_iterator(*dir_ / "corpus"))
        EXPECT_TRUE(known.count(entry.path().stem().string())) << entry.path();
}

TEST_F(SignatureCorpus, ValidBlockRecordsWhereTheContentMapStarts)
{
    Context ctx = LoadedContext(SignaturePath("valid"));
    ASSERT_EQ(pkgseal_check(ctx.get()), 1);
    // Object 1 is a bin8 of 11 bytes (13 bytes), object 2 a positive fixint (1 byte).
    EXPECT_EQ(ctx->content_offset, 14u);
    // A message-pack fixmap header has 0x8 in its high nibble, for example 0x81 for a one-entry
    // map.
    EXPECT_EQ(ctx->data[ctx->content_offset] & 0xF0, 0x80); // a fixmap header
}

TEST_F(SignatureCorpus, EmptyContentMapLeavesTheOffsetAlone)
{
    Context ctx = LoadedContext(SignaturePath("content_empty"));
    // A marker value lets the test tell whether the failing check wrote the offset.
    ctx->content_offset = 7;
    EXPECT_EQ(pkgseal_check(ctx.get()), 0);
    EXPECT_EQ(ctx->error, PKGSEAL_ERR_CONTENT_EMPTY);
    EXPECT_EQ(ctx->content_offset, 7u);
}

TEST_F(SignatureCorpus, RepeatedCheckGivesTheSameVerdict)
{
    // One passing and one failing variant, so both verdicts must survive a second check on the
    // same context.
    for (const char *variant : {"valid", "signature_other_bytes"}) {
        Context ctx = LoadedContext(SignaturePath(variant));
        const int first = pkgseal_check(ctx.get());
        const int firstError = ctx->error;
        EXPECT_EQ(pkgseal_check(ctx.get()), first) << variant;
        EXPECT_EQ(ctx->error, firstError) << variant;
    }
}

TEST_F(SignatureCorpus, FailedTimingPadSleepTurnsAnyVerdictInto123)
{
    // With every sleep failing, a passing and a failing block both end as PKGSEAL_ERR_SLEEP with a
    // 0 result, so the sleep failure replaces the earlier verdict.
    Capture().failSleeps = true;
    for (const char *variant : {"valid", "content_type_text"}) {
        Context ctx = LoadedContext(SignaturePath(variant));
        EXPECT_EQ(pkgseal_check(ctx.get()), 0) << variant;
        EXPECT_EQ(ctx->error, PKGSEAL_ERR_SLEEP) << variant;
    }
}

TEST_F(SignatureCorpus, ContextWithoutDataFailsAtOnceWithoutCode)
{
    Context ctx(pkgseal_init());
    ASSERT_NE(ctx, nullptr);
    // With no data loaded, check and verify return 0 without setting a code, and the empty sleep
    // record shows that no timing pad ran; null contexts behave the same.
    EXPECT_EQ(pkgseal_check(ctx.get()), 0);
    EXPECT_EQ(pkgseal_verify(ctx.get()), 0);
    EXPECT_EQ(ctx->error, PKGSEAL_OK);
    EXPECT_EQ(pkgseal_check(nullptr), 0);
    EXPECT_EQ(pkgseal_verify(nullptr), 0);
    EXPECT_TRUE(Capture().sleeps.empty());
}

TEST_F(SignatureCorpus, EmptySignatureFileLoadsButDoesNotDecode)
{
    // A zero-byte file still loads to a non-null buffer of length 0, which check then rejects as a
    // decoding failure.
    WriteFile(*dir_ / "empty.sig", "");
    Context ctx = LoadedContext(*dir_ / "empty.sig");
    ASSERT_NE(ctx->data, nullptr);
    EXPECT_EQ(ctx->len, 0u);
    EXPECT_EQ(pkgseal_check(ctx.get()), 0);
    EXPECT_EQ(ctx->error, PKGSEAL_ERR_DECODE);
}

} // namespace
