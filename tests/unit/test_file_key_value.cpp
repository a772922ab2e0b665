/*
 * Tests the key-value configuration reader and writer, the section and directory listers, the line
 * matchers and the text helpers. Each fixture test gets a fresh temporary directory. It writes
 * inputs and reads results with plain streams, so the library's output is checked byte for byte.
 * Tests that need another identity or a file-size limit run their body in a forked child, so the
 * test process keeps its own. One shared fixture text gathers the reader's rules for several
 * tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"
#include "vlibc.h"

namespace {

// Owner given to planted files, and the identity the child takes with setgid and setuid.
constexpr uid_t kNobody = 65534;

// A fresh directory per test; a stuck file operation ends the run instead of hanging it.
class FileKeyValueTest : public ::testing::Test {
protected:
    std::string dir;

    FileKeyValueTest()
    {
        // Armed for each test and cancelled in the destructor after cleanup; SIGALRM's default
        // action ends the process.
        alarm(60);
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char szTemplate[] = "/tmp/vlibc-file-test.XXXXXX";
        dir = mkdtemp(szTemplate);
    }
    ~FileKeyValueTest() override
    {
        // remove_all removes links themselves and not their targets, so the planted links cannot
        // lead it outside the directory.
        std::filesystem::remove_all(dir);
        alarm(0);
    }

    std::string Path(const std::string &name) const { return dir + "/" + name; }

    std::string Write(const std::string &name, const std::string &content) const
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the path is returned.
        std::ofstream(Path(name), std::ios::binary) << content;
        return Path(name);
    }

    std::string Read(const std::string &name) const
    {
        std::ifstream file(Path(name), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Compared with a one-name list after writes to show that no temporary file was left behind.
    std::vector<std::string> Names() const { return testutil::Names(dir); }
};

// Runs body in a child process (for limits and identities the test process must keep) and
// gives back its exit status, or -1 when it did not exit normally.
int RunInChild(const std::function<bool()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    // A failed fork, a failed wait and a child ended by a signal all give -1, which fails every
    // caller's comparison with 0.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> Entries(const VLIBC_LIST *pList)
{
    // Copies the first count entries; the list must not be null.
    return std::vector<std::string>(pList->rgszEntry, pList->rgszEntry + pList->count);
}

// One file that holds every rule of the format at once.
constexpr char kReaderFixture[] =
    "# comment=hidden\n"
    ";semi=hidden\n"
    " lead = a b \n"
    "quoted=  \" a b \"  \n"
    "noval=\n"
    "novalue\n"
    "novalue=later\n"
    "blanks=   \t\n"
    "dq=\"\"\n"
    "\"qkey\"=v\n"
    "eq==x=y\n"
    "=start=v\n"
    " #hash=v\n"
    "dup=\n"
    "dup=late\n"
    "first=\"\"\n"
    "first=late\n"
    "[section]\n"
    "sec=1\n"
    "spaced key = x\n"
    "crlf=w\r\n"
    "last=tail";

} // namespace

TEST_F(FileKeyValueTest, ReaderFollowsEveryRuleOfTheFormat)
{
    const std::string file = Write("fixture.conf", kReaderFixture);
    // Worked values: " lead = a b " trims to "a b" and gives 3+1 = 4. In "eq==x=y" only the first
    // "=" splits, so "=x=y" gives 5. "crlf=w" loses its CR, and "last=tail" is read without a
    // final newline.
    const struct {
        const char *szKey;
        int result; // value length plus one, 0 when absent
        const char *szValue;
    } cases[] = {
        {"lead", 4, "a b"},
        {"quoted", 6, " a b "}, // blanks inside the quotes are kept
        {"noval", 0, nullptr},  // "k=" has no value
        {"novalue", 0, nullptr}, // nor a line without "=", even with a later value
        {"blanks", 1, ""},
        {"dq", 1, ""},
        {"qkey", 2, "v"},
        {"eq", 5, "=x=y"},
        {"start", 2, "v"}, // a line starting with "="
        {"#hash", 2, "v"}, // a blank before "#" makes an ordinary line
        {"comment", 0, nullptr},
        {"# comment", 0, nullptr},
        {";semi", 0, nullptr},
        {"dup", 0, nullptr},  // the first match wins even without a value
        {"first", 1, ""},     // ... and when it is empty
        {"section", 0, nullptr},
        {"[section]", 0, nullptr},
        {"sec", 2, "1"},
        {"spaced key", 2, "x"},
        {"crlf", 2, "w"},
        {"last", 5, "tail"},
        {"missing", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szKey);
        char szBuf[32];
        // Filled with 'Z' so the test can see that a missing key leaves the buffer untouched.
        memset(szBuf, 'Z', sizeof(szBuf));
        EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), c.szKey, szBuf, sizeof(szBuf), 0), c.result);
        if (c.result > 0) {
            EXPECT_STREQ(szBuf, c.szValue);
        } else {
            EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_KEY_NOT_FOUND);
            EXPECT_EQ(szBuf[0], 'Z');
        }
        // A null buffer with size 0 asks only for the length and must give the same result as the
        // full read.
        EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), c.szKey, nullptr, 0, 0), c.result);
    }
}

TEST_F(FileKeyValueTest, ReaderRefusesAValueThatDoesNotFitAndLeavesTheBufferAlone)
{
    const std::string file = Write("fixture.conf", kReaderFixture);
    // "lead" needs 4 bytes, three characters plus the terminator: 4 fits and 3 does not. With size
    // 0, a missing key still reports not-found and 0, while an existing key is too small; the
    // one-byte buffer just holds the empty value of "blanks".
    const struct {
        const char *szKey;
        int cbBuf;
        int result;
        int code;
    } cases[] = {
        {"lead", 4, 4, 0},
        {"lead", 3, -1, VLIBC_ERR_BUFFER_TOO_SMALL},
        {"lead", 0, -1, VLIBC_ERR_BUFFER_TOO_SMALL},
        {"missing", 0, 0, VLIBC_ERR_KEY_NOT_FOUND},
        {"blanks", 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.szKey) + "/" + std::to_string(c.cbBuf));
        // Seven Z's and a terminator: the string comparison after a refused call proves that not
        // even the first byte was written.
        char szBuf[8] = "ZZZZZZZ";
        EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), c.szKey, szBuf, c.cbBuf, 0), c.result);
        if (c.code != 0) {
            EXPECT_EQ(VLIBCErrorGetCode(), c.code);
            EXPECT_STREQ(szBuf, "ZZZZZZZ");
        }
    }
}

TEST_F(FileKeyValueTest, ReaderLastMatchTakesTheLastMatchingLine)
{
    const std::string file = Write("fixture.conf", kReaderFixture);
    const struct {
        const char *szKey;
        int result;
        const char *szValue;
    } cases[] = {{"dup", 5, "late"}, {"first", 5, "late"}, {"lead", 4, "a b"}};
    for (const auto &c : cases) {
        char szBuf[16] = "";
        EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), c.szKey, szBuf, sizeof(szBuf),
                                       VLIBC_FILE_LAST_MATCH),
                  c.result)
            << c.szKey;
        EXPECT_STREQ(szBuf, c.szValue);
    }
    Write("gone.conf", "k=v\nk=\n");
    // The last line has no value here, so the key counts as absent even though an earlier line had
    // one.
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("gone.conf").c_str(), "k", nullptr, 0,
                                   VLIBC_FILE_LAST_MATCH),
              0);
}

TEST_F(FileKeyValueTest, ReaderArgumentsAndMissingFile)
{
    char szBuf[8];
    // A missing file is an open error and -1, unlike a missing key's 0.
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("none").c_str(), "k", szBuf, sizeof(szBuf), 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    const std::string file = Write("kv", "k=v\n");
    // A null buffer is allowed only with size 0; with size 4 it is a bad parameter.
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "k", nullptr, 4, 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    // A flags value of -1 and a null key are refused as well.
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "k", szBuf, sizeof(szBuf), -1), -1);
    EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), nullptr, szBuf, sizeof(szBuf), 0), -1);
}

TEST_F(FileKeyValueTest, CheckKeyValueComparesIgnoringCase)
{
    const std::string file = Write("rudorezi.conf", "support_ha=\"YES\"\nrunha=no\n");
    // Comparison ignores case and the quotes around the value. An absent key returns the last
    // argument (7), but a missing file gives 0 whatever that argument is.
    EXPECT_EQ(VLIBCFileCheckKeyValue(file.c_str(), "support_ha", "yes", 0), 1);
    EXPECT_EQ(VLIBCFileCheckKeyValue(file.c_str(), "runha", "yes", 1), 0);
    EXPECT_EQ(VLIBCFileCheckKeyValue(file.c_str(), "absent", "yes", 7), 7);
    EXPECT_EQ(VLIBCFileCheckKeyValue(Path("none").c_str(), "runha", "no", 1), 0);
}

TEST_F(FileKeyValueTest, WriterRewritesOneLineAndKeepsTheRestByteForByte)
{
    // First case: the first key1 line keeps its text up to "=" and gets the bare value, and later
    // key1 lines, including the bare key1, are dropped. Comments, blank lines, the CRLF line and
    // the unterminated last line stay as they were.
    const struct {
        const char *szBefore;
        const char *szKey;
        const char *szFormat;
        const char *szAfter;
    } cases[] = {
        {"# head\n  key1 = old \nother = \"q\"\r\n;key1=c\nkey1=dup\n\n\tx\nkey1\nlast=x",
         "key1", nullptr, "# head\n  key1 =new\nother = \"q\"\r\n;key1=c\n\n\tx\nlast=x"},
        {"\"key1\"=old\n", "key1", nullptr, "\"key1\"=new\n"},
        {"==key1==a\n", "key1", nullptr, "key1=new\n"},
        {"key1\nz=1\n", "key1", nullptr, "key1=new\nz=1\n"},
        {"a=1", "key1", nullptr, "a=1\nkey1=new\n"},
        {"a=1\n", "key1", "%s=\"%s\"\n", "a=1\nkey1=\"new\"\n"},
        {"", "key1", nullptr, "key1=new\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szBefore);
        const std::string file = Write("kv", c.szBefore);
        EXPECT_EQ(VLIBCFileSetKeyValue(file.c_str(), c.szKey, "new", c.szFormat), 1);
        EXPECT_EQ(Read("kv"), c.szAfter);
        // Only the file remains afterwards, so the writer left no temporary file in the directory.
        EXPECT_EQ(Names(), std::vector<std::string>{"kv"});
    }
}

TEST_F(FileKeyValueTest, WriterKeepsOwnerGroupAndModeAndLeavesNoTemporaryFile)
{
    const std::string file = Write("rudorezi.conf", "a=1\n");
    // chown to arbitrary ids needs privilege; 02640 includes the setgid bit, so the test also
    // checks that special mode bits survive the rewrite.
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(file.c_str(), 02640), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(Read("rudorezi.conf"), "a=2\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"rudorezi.conf"});
}

TEST_F(FileKeyValueTest, WriterCreatesAMissingFileWithTheCallersFormat)
{
    const std::string file = Path("update.message");
    // The umask fixes the expected mode: 0666 with the 022 write bits cleared gives the 0644
    // checked below.
    mode_t oldMask = umask(022);
    ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "extramsg", "Disk is full", "%s=\"%s\"\n"), 1);
    // Restored at once, so later tests see the previous mask.
    umask(oldMask);
    EXPECT_EQ(Read("update.message"), "extramsg=\"Disk is full\"\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileKeyValueTest, WriterRefusesADirectoryAndChangesNothing)
{
    ASSERT_EQ(mkdir(Path("kv").c_str(), 0755), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("kv").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    // A directory at the name fails at open; nothing is written inside it or beside it.
    EXPECT_TRUE(std::filesystem::is_empty(Path("kv")));
    EXPECT_EQ(Names(), std::vector<std::string>{"kv"});
}

TEST_F(FileKeyValueTest, WriterNeverTruncatesAFileItCannotRead)
{
    // Write-only for its owner: the writer cannot read it and must not replace it by one line.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string file = Write("kv", "a=1\nb=2\n");
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    // Owned by kNobody but write-only, so the child, under that identity, may open the file for
    // writing but not for reading.
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    EXPECT_EQ(RunInChild([&] {
                  // Group first: once setuid gives up root, setgid to another group is no longer
                  // allowed.
                  return setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
                         VLIBCFileSetKeyValue(file.c_str(), "a", "9", nullptr) == -1 &&
                         VLIBCErrorGetCode() == VLIBC_ERR_OPEN;
              }),
              0);
    // Read back by the parent, which keeps its privileges, after the child has exited.
    EXPECT_EQ(Read("kv"), "a=1\nb=2\n");
}

TEST_F(FileKeyValueTest, WriterAndTouchDoNotFollowALinkPlantedAtTheName)
{
    // Both links point at a name that does not exist, so following either one would create it.
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("kv").c_str()), 0);
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("marker").c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("kv").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(VLIBCFileTouch(Path("marker").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(Path("victim")));
}

// A FIFO or device in the file's place is refused at once by the reader, the section lister and
// the writer, without waiting for a peer, and left as it is.
TEST_F(FileKeyValueTest, AFifoOrDeviceIsRefusedWithoutWaiting)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // The device joins the list only when mknod succeeds, which needs privilege; otherwise only
    // the FIFO is tried.
    std::vector<std::string> planted{"fifo"};
    if (mknod(Path("device").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) // a second "/dev/zero"
        planted.push_back("device");
    for (const std::string &name : planted) {
        const std::string path = Path(name);
        char szValue[16];
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "a", szValue, sizeof(szValue), 0), -1) << name;
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN) << name;
        VLIBC_LIST *pList = VLIBCListAlloc(4);
        ASSERT_NE(pList, nullptr);
        EXPECT_EQ(VLIBCFileEnumSection(path.c_str(), &pList), -1) << name;
        VLIBCListFree(pList);
        EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "a", "1", nullptr), -1) << name;
        EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN) << name;
    }
    struct stat st;
    // lstat shows that the FIFO itself is still there as a FIFO and was not replaced by a regular
    // file.
    ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // No other name may appear, so no temporary file was left behind either.
    for (const std::string &name : Names())
        EXPECT_TRUE(name == "fifo" || name == "device") << name;
}

// A configuration file linked on purpose is still rewritten: the link's target is read and the
// new file takes the link's name, as before.
TEST_F(FileKeyValueTest, WriterFollowsALinkOfTheFilesOwnDirectory)
{
    Write("real.conf", "a=1\nb=2\n");
    ASSERT_EQ(chmod(Path("real.conf").c_str(), 0640), 0);
    ASSERT_EQ(symlink(Path("real.conf").c_str(), Path("linked.conf").c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("linked.conf").c_str(), "b", "3", nullptr), 1);
    // linked.conf now holds the new content while real.conf is unchanged, so the target was read
    // and the result replaced the link under its name.
    EXPECT_EQ(Read("linked.conf"), "a=1\nb=3\n");
    EXPECT_EQ(Read("real.conf"), "a=1\nb=2\n");
    struct stat st;
    ASSERT_EQ(lstat(Path("linked.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The target's mode 0640 carries over to the new regular file.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A link that another user planted in a sticky directory everyone may write is not followed: the
// file it leads to is neither read into the new file nor changed.
TEST_F(FileKeyValueTest, WriterRefusesALinkPlantedInASharedDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owners can only be given by root";
    Write("secret", "password=hunter2\n");
    ASSERT_EQ(mkdir(Path("shared").c_str(), 01777), 0);
    // chmod after mkdir because the umask may clear bits passed to mkdir; 01777 is writable by
    // everyone and has the sticky bit set.
    ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink(Path("secret").c_str(), Path("shared/status").c_str()), 0);
    // lchown changes the link's own owner, so the link belongs to a user other than the caller and
    // the directory's owner.
    ASSERT_EQ(lchown(Path("shared/status").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(Path("shared/status").c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(Read("secret"), "password=hunter2\n");
    EXPECT_TRUE(std::filesystem::is_symlink(Path("shared/status")));
    // The link stays as it was, and no temporary file appears beside it.
    EXPECT_EQ(testutil::Names(Path("shared")), std::vector<std::string>{"status"});
}

TEST_F(FileKeyValueTest, WriterThatFailsHalfWayLeavesNoPartialFile)
{
    const std::string existing = Write("kv", "a=1\nb=2\n");
    const std::string fresh = Path("new");
    // With no room to write a byte, both ways of writing fail after their file exists.
    EXPECT_EQ(RunInChild([&] {
                  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the
                  // process; when the signal is ignored, the write fails with EFBIG instead.
                  signal(SIGXFSZ, SIG_IGN);
                  // Zero soft and hard limits, so no byte can be written to any file.
                  struct rlimit noBytes = {0, 0};
                  return setrlimit(RLIMIT_FSIZE, &noBytes) == 0 &&
                         VLIBCFileSetKeyValue(fresh.c_str(), "a", "1", nullptr) == -1 &&
                         VLIBCErrorGetCode() == VLIBC_ERR_WRITE &&
                         VLIBCFileSetKeyValue(existing.c_str(), "a", "9", nullptr) == -1 &&
                         VLIBCErrorGetCode() == VLIBC_ERR_WRITE;
              }),
              0);
    // Neither the new file nor any temporary file remains, and the existing file keeps its old
    // content.
    EXPECT_EQ(Names(), std::vector<std::string>{"kv"});
    EXPECT_EQ(Read("kv"), "a=1\nb=2\n");
}

TEST_F(FileKeyValueTest, WriterReadBackAgreesWithTheReader)
{
    const std::string file = Write("kv", "x = 1\n");
    // Each value is written in the quoted format and must read back unchanged. For the quoted
    // value the file holds two pairs of quotes, and the reader strips only the outer pair.
    const char *values[] = {"plain", " padded ", "", "with=equals", "\"quoted\""};
    for (const char *szValue : values) {
        ASSERT_EQ(VLIBCFileSetKeyValue(file.c_str(), "x", szValue, "%s=\"%s\"\n"), 1);
        char szBuf[32];
        EXPECT_EQ(VLIBCFileGetKeyValue(file.c_str(), "x", szBuf, sizeof(szBuf), 0),
                  static_cast<int>(strlen(szValue)) + 1);
        EXPECT_STREQ(szBuf, szValue);
    }
}

TEST_F(FileKeyValueTest, SectionsAreListedInFileOrder)
{
    const std::string file = Write("iscsi_lun.conf", "[one]\n[ two ]  \n[bad\nx=[y]\n[]\n\t[tab]\n"
                                                     "[in[ner]]\n[three]");
    VLIBC_LIST *pList = VLIBCListAlloc(512);
    ASSERT_EQ(VLIBCListAppend(&pList, "before"), 0);
    // Trace: "[one]", "[ two ]  " (inner blanks kept, trailing blanks allowed), "[]", "[in[ner]]"
    // and the unterminated "[three]" are accepted. "[bad", "x=[y]" and "\t[tab]" are not. The
    // result counts the preexisting "before" too, so 5 sections give 6.
    EXPECT_EQ(VLIBCFileEnumSection(file.c_str(), &pList), 6);
    EXPECT_EQ(Entries(pList),
              (std::vector<std::string>{"before", "one", " two ", "", "in[ner]", "three"}));

    // "[" plus 1021 characters plus "]" is 1023 characters, 1024 bytes with the newline; the
    // lister fails there, keeping the "a" found before it and never reaching "b".
    Write("long.conf", "[a]\n[" + std::string(1021, 'x') + "]\n[b]\n");
    // Emptied before reuse so that only entries from the next call are compared.
    VLIBCListClear(pList);
    EXPECT_EQ(VLIBCFileEnumSection(Path("long.conf").c_str(), &pList), -1);
    EXPECT_EQ(Entries(pList), std::vector<std::string>{"a"});
    EXPECT_EQ(VLIBCFileEnumSection(Path("none").c_str(), &pList), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    VLIBCListFree(pList);
}

TEST(FileLine, SectionTest)
{
    const struct {
        const char *szText;
        int result;
    } cases[] = {{"[", 0}, {"[]", 1}, {"[a] \n", 1}, {"[a]\v\f", 1}, {"[a]x", 0}, {"a]", 0},
                 {" [a]", 0}, {"[a", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(VLIBCFileLineIsSection(c.szText, strlen(c.szText)), c.result) << c.szText;
    EXPECT_EQ(VLIBCFileLineIsSection(nullptr, 3), 0);
}

TEST(FileLine, KeyMatchCutsTheLineAfterItsKey)
{
    char szLine[] = "== key =value=more\n";
    EXPECT_EQ(VLIBCFileLineKeyMatch(szLine, "key"), 1);
    // The line holds " key " from offset 2, with a zero where the next "=" stood.
    EXPECT_STREQ(szLine + 2, " key "); // strsep cut the leading "=" bytes too
    char szComment[] = "#key=1";
    // A key starting with "#" never matches, since the line is a comment; an empty key on "==="
    // gives 0 as well.
    EXPECT_EQ(VLIBCFileLineKeyMatch(szComment, "#key"), 0);
    char szEquals[] = "===";
    EXPECT_EQ(VLIBCFileLineKeyMatch(szEquals, ""), 0);
}

TEST(FileLine, MatchByFlags)
{
    const int prefix = VLIBC_FILE_MATCH_PREFIX;
    const int suffix = VLIBC_FILE_MATCH_SUFFIX;
    const int nocase = VLIBC_FILE_MATCH_NOCASE;
    const struct {
        const char *szText;
        const char *szPattern;
        int flags;
        int result;
    } cases[] = {
        {"hello world", "lo w", 0, 1},
        {"hello", "he", prefix, 1},
        {"hello", "lo", prefix, 0},
        {"hello", "lo", suffix, 1},
        {"hello", "hello!", suffix, 0},
        {"line1\nline2", "line1", suffix, 1},
        {"line1\nline2", "line2", suffix, 0},
        {"abc", "c", prefix | suffix, 0},
        {"#hello", "hello", 0, 0},
        {";x", "", 0, 0},
        {"x", "", 0, 1},
        {"Hello", "hELLO", nocase, 1},
        {"stra\xC3\x9F" "e", "SS", nocase, 1},
        {"Config.CONF", ".conf", nocase | suffix, 1},
        // The pattern's upper-case form is longer than the pattern: it must stay whole.
        {"hello", "\xC5\x89", nocase, 0},
        {"\xC5\x89", "\xCA\xBCN", nocase, 1},
        {"x\xC5\x89y", "\xC5\x89Y", nocase | suffix, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VLIBCFileLineMatch(c.szText, c.szPattern, c.flags), c.result)
            << c.szText << " / " << c.szPattern << " / " << c.flags;
    // Invalid UTF-8 under the no-case flag is a Unicode error, and a flags value of -1 is a bad
    // parameter.
    EXPECT_EQ(VLIBCFileLineMatch("\xFF", "a", nocase), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_UNICODE);
    EXPECT_EQ(VLIBCFileLineMatch("a", "a", -1), 0);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
}

TEST_F(FileKeyValueTest, EnumDirSelectsByKindAndPattern)
{
    Write("a.conf", "");
    Write("b.txt", "");
    Write("#x.conf", "");
    ASSERT_EQ(mkdir(Path("d.conf").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("a.conf").c_str(), Path("l.conf").c_str()), 0);
    ASSERT_EQ(symlink(Path("none").c_str(), Path("dangling.conf").c_str()), 0);
    const struct {
        const char *szPattern;
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, VLIBC_FILE_ENUM_REG, {"#x.conf", "a.conf", "b.txt", "l.conf"}},
        {nullptr, VLIBC_FILE_ENUM_DIR, {"d.conf"}},
        {nullptr, 0, {"#x.conf", "a.conf", "b.txt", "d.conf", "l.conf"}},
        {".conf", VLIBC_FILE_ENUM_REG | VLIBC_FILE_MATCH_SUFFIX, {"a.conf", "l.conf"}},
        {"A", VLIBC_FILE_MATCH_PREFIX | VLIBC_FILE_MATCH_NOCASE, {"a.conf"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        VLIBC_LIST *pList = VLIBCListAlloc(512);
        ASSERT_EQ(VLIBCListAppend(&pList, "~kept"), 0);
        EXPECT_EQ(VLIBCFileEnumDir(dir.c_str(), c.szPattern, &pList, c.flags),
                  static_cast<int>(c.names.size()) + 1);
        std::vector<std::string> names = Entries(pList);
        // Sorted because listing order is not fixed; "~" sorts after letters and "#", so pushing
        // it last keeps expected in order.
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = c.names;
        expected.push_back("~kept");
        EXPECT_EQ(names, expected);
        VLIBCListFree(pList);
    }
    VLIBC_LIST *pList = VLIBCListAlloc(512);
    // A missing directory is an open error.
    EXPECT_EQ(VLIBCFileEnumDir(Path("none").c_str(), nullptr, &pList, 0), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_OPEN);
    VLIBCListFree(pList);
}

TEST_F(FileKeyValueTest, TouchCreatesOnlyWhatIsNotARegularFile)
{
    EXPECT_EQ(VLIBCFileTouch(Path("marker").c_str()), 0);
    EXPECT_TRUE(VLIBCFileIsRegular(Path("marker").c_str()));
    EXPECT_EQ(Read("marker"), "");

    Write("kept", "content");
    // An existing regular file is left with its content.
    EXPECT_EQ(VLIBCFileTouch(Path("kept").c_str()), 0);
    EXPECT_EQ(Read("kept"), "content");

    // A FIFO at the name is refused at once instead of waiting for a reader.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(VLIBCFileTouch(Path("fifo").c_str()), -1);
    // A directory at the name is refused as well; a null path is a bad parameter.
    EXPECT_EQ(VLIBCFileTouch(dir.c_str()), -1);
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_FALSE(VLIBCFileIsRegular(dir.c_str()));
    EXPECT_FALSE(VLIBCFileIsRegular(nullptr));
}

TEST(FileText, TrimSpace)
{
    const struct {
        const char *szText;
        const char *szTrimmed;
    } cases[] = {
        {"\"\"", ""}, {"\"", "\""}, {"  \"x\" ", "x"}, {"\vx", "\vx"}, {" \t a b \r\n", "a b"},
        {"\" a \"", " a "}, {"", ""}, {" \t\r\n", ""}, {"\"a\"b\"", "a\"b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szText);
        std::string inPlace = c.szText;
        EXPECT_EQ(VLIBCStringTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.szTrimmed)));
        EXPECT_STREQ(inPlace.c_str(), c.szTrimmed);
        std::string source = c.szText;
        char szDest[32];
        // With a destination, the result goes there and the source stays unchanged.
        EXPECT_EQ(VLIBCStringTrimSpace(source.data(), szDest), static_cast<int>(strlen(c.szTrimmed)));
        EXPECT_STREQ(szDest, c.szTrimmed);
        EXPECT_EQ(source, c.szText);
    }
    char szShifted[] = "..  ab ";
    // A destination before the source in the same buffer is accepted: "  ab " from offset 2
    // becomes "ab" at offset 0.
    EXPECT_EQ(VLIBCStringTrimSpace(szShifted + 2, szShifted), 2);
    EXPECT_STREQ(szShifted, "ab");
    char szOverlap[] = " ab";
    // A destination after the source start is refused as a bad parameter.
    EXPECT_EQ(VLIBCStringTrimSpace(szOverlap, szOverlap + 1), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, nullptr), -1);
}

TEST(FileText, StrSepNonEmptySkipsEmptyTokens)
{
    char szText[] = "==a==b=";
    char *szCursor = szText;
    std::vector<std::string> tokens;
    // Runs of "=" give no empty tokens: "==a==b=" yields only "a" and "b", and then null.
    while (char *szToken = VLIBCStrSepNonEmpty(&szCursor, "="))
        tokens.push_back(szToken);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(VLIBCStrSepNonEmpty(&szCursor, "="), nullptr);
    // A null cursor gives null as well.
    EXPECT_EQ(VLIBCStrSepNonEmpty(nullptr, "="), nullptr);
}
