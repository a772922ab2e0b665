// Verification of the listed files: the first file that fails ends the walk with code 20.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/case_name.h"
#include "pkgseal_test_support.h"

namespace {

using namespace pkgseal_test;

// A FIFO that the library opened would block it for good: the watchdog ends such a run.
constexpr unsigned WATCHDOG_SECONDS = 20;

// Each test runs under an alarm, so an open that blocks on a FIFO ends the process instead of
// hanging the suite.
class Verify : public testing::Test {
protected:
    void SetUp() override
    {
        alarm(WATCHDOG_SECONDS);
        Capture().Reset();
    }
    // Cancelling the alarm keeps a finished test's timer from killing a later one.
    void TearDown() override { alarm(0); }

    // Signs the entries and verifies them after tamper() ran; returns pkgseal_verify's result.
    int SignAndVerify(const std::vector<std::string> &signerArgs, const std::function<void()> &tamper = [] {})
    {
        // The leading "sign" selects the signer's command; signerArgs then start with the
        // signature path, followed by the files.
        std::vector<std::string> args = {"sign"};
        args.insert(args.end(), signerArgs.begin(), signerArgs.end());
        EXPECT_TRUE(RunSigner(args));
        // Tampering runs after signing and before loading, so the signature describes the
        // untouched files.
        tamper();
        // Kept as a member so tests can read ctx_->error after SignAndVerify returns.
        ctx_ = LoadedContext(signature_);
        EXPECT_NE(ctx_->data, nullptr);
        return pkgseal_verify(ctx_.get());
    }
    void ExpectFailedLine(const std::string &path)
    {
        ASSERT_EQ(Capture().syslog.size(), 1u);
        EXPECT_EQ(Capture().syslog[0].priority, LOG_ERR);
        // The only log line must be exactly the failing path followed by ": FAILED".
        EXPECT_EQ(Capture().syslog[0].text, path + ": FAILED");
    }

    TempDir dir_;
    // Initialised from dir_, which works only because dir_ is declared above it.
    std::string signature_ = dir_ / "files.sig";
    Context ctx_;
};

struct TamperCase {
    const char *name;
    // The empty content used by the directory case means the signed file was empty.
    const char *signedContent; // of the middle file, when it was signed
    void (*tamper)(const std::string &path);
};

const TamperCase TAMPER_CASES[] = {
    {"Changed", "original", [](const std::string &p) { WriteFile(p, "0riginal"); }},
    {"AppendedTo", "original", [](const std::string &p) { AppendFile(p, "x"); }},
    {"Missing", "original", [](const std::string &p) { unlink(p.c_str()); }},
    {"DanglingSymlink", "original", [](const std::string &p) {
         unlink(p.c_str());
         // The link points at a name that is never created, so opening the entry fails.
         symlink((p + ".absent").c_str(), p.c_str());
     }},
    // Reading a directory fails at once: that must not count as an empty file.
    {"DirectoryWhereAnEmptyFileWas", "", [](const std::string &p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);
     }},
};

class VerifyTampered : public Verify, public testing::WithParamInterface<TamperCase> {};

TEST_P(VerifyTampered, FailsThatEntryAndOpensNothingAfterIt)
{
    const TamperCase &c = GetParam();
    const std::string first = dir_ / "first", middle = dir_ / "middle", last = dir_ / "last";
    WriteFile(first, "first");
    WriteFile(middle, c.signedContent);
    WriteFile(last, "last");
    const int result = SignAndVerify({signature_, first, middle, last}, [&] {
        c.tamper(middle);
        unlink(last.c_str());
        // Replacing the last file with a FIFO means any attempt to open it would block until the
        // watchdog fires, which proves the walk stopped at the middle file.
        mkfifo(last.c_str(), 0600);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ctx_->error, PKGSEAL_ERR_FILE);
    ExpectFailedLine(middle);
}

INSTANTIATE_TEST_SUITE_P(Files, VerifyTampered, testing::ValuesIn(TAMPER_CASES),
                         NameOfCase);

TEST_F(Verify, UntouchedFilesPass)
{
    WriteFile(dir_ / "a", "alpha");
    WriteFile(dir_ / "empty", "");
    EXPECT_EQ(SignAndVerify({signature_, dir_ / "a", dir_ / "empty"}), 1);
    EXPECT_EQ(ctx_->error, PKGSEAL_OK);
    EXPECT_TRUE(Capture().syslog.empty());
}

TEST_F(Verify, LargeFileIsHashedWhole)
{
    // Several read chunks and a partial last one.
    WriteFile(dir_ / "large", std::string(5 * 8192 + 100, 'z'));
    // The file is 5*8192+100 = 41060 bytes; one appended byte must fail it, and re-signing the
    // same content must pass.
    EXPECT_EQ(SignAndVerify({signature_, dir_ / "large"}, [&] { AppendFile(dir_ / "large", "z"); }), 0);
    EXPECT_EQ(ctx_->error, PKGSEAL_ERR_FILE);
    EXPECT_EQ(SignAndVerify({signature_, dir_ / "large"}), 1);
}

TEST_F(Verify, ByteStringKeysAreReadLikeTextKeys)
{
    WriteFile(dir_ / "a", "alpha");
    EXPECT_EQ(SignAndVerify({"--bin-keys", signature_, dir_ / "a"}), 1);
}

TEST_F(Verify, KeyNamesTheFileUpToItsFirstNul)
{
    WriteFile(dir_ / "a", "alpha");
    EXPECT_EQ(SignAndVerify({signature_, dir_ / "a%00ignored"}), 1);
}

TEST_F(Verify, DigestOfWrongLengthFailsWithoutOpeningTheFile)
{
    mkfifo((dir_ / "fifo").c_str(), 0600);
    // The entry is a FIFO, so reaching open would block; failing with a logged line instead shows
    // the digest length is rejected before the file is touched.
    EXPECT_EQ(SignAndVerify({signature_, dir_ / "fifo=" + std::string(62, 'a')}), 0);
    EXPECT_EQ(ctx_->error, PKGSEAL_ERR_FILE);
    ExpectFailedLine(dir_ / "fifo");
}

TEST_F(Verify, KeyThatIsNoStringIsNotAVerifiedFile)
{
    WriteFile(dir_ / "a", "alpha");
    EXPECT_EQ(SignAndVerify({"--variant", "content_integer_key", signature_, dir_ / "a"}), 0);
    // An integer key fails with PKGSEAL_ERR_PATH rather than PKGSEAL_ERR_FILE.
    EXPECT_EQ(ctx_->error, PKGSEAL_ERR_PATH);
}

TEST_F(Verify, FailedCheckKeepsItsCodeAndReadsNoFile)
{
    mkfifo((dir_ / "fifo").c_str(), 0600);
    // The signature fails the check, so verify keeps PKGSEAL_ERR_SIGNATURE, never opens the FIFO
    // and logs nothing.
    EXPECT_EQ(SignAndVerify({"--variant", "signature_other_key", signature_, dir_ / "fifo=" + std::string(64, 'a')}),
              0);
    EXPECT_EQ(ctx_->error, PKGSEAL_ERR_SIGNATURE);
    EXPECT_TRUE(Capture().syslog.empty());
}

} // namespace
