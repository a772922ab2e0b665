/*
 * Checks the per-thread file lock table kept by the library: VLIBCFileLockTableGet builds a
 * calling thread's table on first use, VLIBCFileLockTableCloseAll closes its streams, and the
 * table is closed again at thread exit and in a forked child. Most tests run in a fresh
 * std::thread so that the first Get builds a new table there. CountedStream gives each row a real
 * FILE whose close hook counts calls, so a test can tell when and how often the library closed it.
 * Tests touching fork or process-wide key limits run in a child through RunInChild and judge its
 * exit status.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <string>
#include <thread>

#include "test_proc_helpers.h"
#include "vlibc.h"

using proctest::Describe;
using proctest::RunInChild;
using proctest::Watchdog;

namespace {

// A stream that counts how often it is closed, standing in for an open lock file.
struct CountedStream {
    // closes counts calls into the close hook; closeResult is what the hook returns, so -1 makes
    // the library's fclose report failure.
    int closes = 0;
    int closeResult = 0;

    // The stream's cookie is this object, so the CountedStream must still exist whenever the
    // library closes the stream.
    FILE *Open()
    {
        cookie_io_functions_t functions{};
        // A captureless lambda converts to the plain function pointer the cookie table needs; the
        // counter is reached only through the cookie.
        functions.close = [](void *pCookie) {
            auto *pSelf = static_cast<CountedStream *>(pCookie);
            ++pSelf->closes;
            return pSelf->closeResult;
        };
        return fopencookie(this, "w", functions);
    }
};

// Rows 0 to 27 each own one bit; row 28 ends the table with an empty path and bit 0. The 28 bits
// from 0x10 up fill 0xFFFFFFF0 exactly.
constexpr int kRows = 28;

// Runs body in a thread of its own, which starts without a table.
template <typename Body> void InFreshThread(Body body) { std::thread(body).join(); }

} // namespace

TEST(LockTable, FirstUseBuildsTheThreadsTable)
{
    InFreshThread([] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        // A second call in the same thread returns the same table rather than building another.
        EXPECT_EQ(VLIBCFileLockTableGet(), pTable);

        const struct {
            int row;
            const char *path;
            uint32_t bit;
        } rows[] = {{0, "/run/raroviz/lock/lock_rudorezi", 0x800},
                    {1, "/run/raroviz/lock/lock_pw", 0x10},
                    {5, "/run/raroviz/lock/lock_smb", 0x40},
                    {27, "/run/raroviz/lock/lock_sftp_currlog", 0x80000000},
                    {28, "", 0}};
        for (const auto &r : rows) {
            EXPECT_STREQ(pTable[r.row].path, r.path) << r.row;
            EXPECT_EQ(pTable[r.row].bit, r.bit) << r.row;
        }
        // Every bit from 0x10 up belongs to exactly one row.
        uint32_t bits = 0;
        // With each bit a single one, the OR can reach 0xFFFFFFF0 only if no two rows share a bit
        // and none uses the low four.
        for (int row = 0; row < kRows; ++row) {
            EXPECT_EQ(pTable[row].stream, nullptr);
            EXPECT_EQ(pTable[row].state, 0);
            EXPECT_EQ(pTable[row].extra, 0);
            EXPECT_EQ(std::popcount(pTable[row].bit), 1) << row;
            bits |= pTable[row].bit;
        }
        EXPECT_EQ(bits, 0xFFFFFFF0u);
    });
}

TEST(LockTable, EachThreadHasItsOwnTableClosedOnceAtItsEnd)
{
    FILE_LOCK_ENTRY *pMine = VLIBCFileLockTableGet();
    ASSERT_NE(pMine, nullptr);
    CountedStream lockFile;
    FILE_LOCK_ENTRY *pOther = nullptr;
    InFreshThread([&] {
        pOther = VLIBCFileLockTableGet();
        ASSERT_NE(pOther, nullptr);
        // Row 3 is left open on purpose; only the thread's exit can close it before the join
        // returns.
        pOther[3].stream = lockFile.Open();
    });
    EXPECT_NE(pOther, pMine);
    // Exactly one close shows the table was closed once at the other thread's end, and the main
    // thread's table did not touch it.
    EXPECT_EQ(lockFile.closes, 1);
}

TEST(LockTable, CloseAllClosesEveryStreamAndClearsTheStates)
{
    InFreshThread([] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        // An empty table closes nothing and returns 0.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0); // nothing open

        CountedStream good, failing;
        failing.closeResult = -1;
        pTable[2].stream = failing.Open();
        pTable[2].state = 5;
        pTable[2].extra = 7;
        pTable[9].stream = good.Open();
        pTable[11].state = 3;
        // Row 2 fails and row 9 succeeds; -1 with both counts at 1 shows a failed close does not
        // stop the walk. Row 11 has a state but no stream and is still cleared, while extra is
        // left alone.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), -1); // a failed close, and the walk went on
        EXPECT_EQ(failing.closes, 1);
        EXPECT_EQ(good.closes, 1);
        EXPECT_EQ(pTable[2].stream, nullptr);
        EXPECT_EQ(pTable[9].stream, nullptr);
        EXPECT_EQ(pTable[2].state, 0);
        EXPECT_EQ(pTable[11].state, 0);
        EXPECT_EQ(pTable[2].extra, 7);
    });
}

TEST(LockTable, ForkedChildStartsWithTheForkingThreadsTableClosed)
{
    Watchdog watchdog;
    InFreshThread([] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        ASSERT_NE(pTable, nullptr);
        CountedStream lockFile;
        pTable[1].stream = lockFile.Open();
        pTable[1].state = 4;
        pTable[1].extra = 9;
        // In the child row 1 is cleared, extra included, and the child's own copy of lockFile
        // counts one close; the parent's counter is untouched.
        const int status = RunInChild([&] {
            const FILE_LOCK_ENTRY &row = pTable[1];
            return row.stream == nullptr && row.state == 0 && row.extra == 0 && lockFile.closes == 1 ? 0 : 1;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
        EXPECT_NE(pTable[1].stream, nullptr); // the parent's lock file stays open
        EXPECT_EQ(lockFile.closes, 0);
        // Closes row 1 while lockFile is still alive; left to thread exit, the hook would run
        // after the lambda's locals are gone.
        EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
    });
}

// A key that could not be created must not be used: it may be another library's.
TEST(LockTable, WithoutAKeyThereIsNoTable)
{
    // Using up every pthread key cannot be undone, so it happens in a child process.
    const int status = RunInChild([] {
        pthread_key_t key;
        // Loops until pthread_key_create fails at the system limit, leaving Init no key to take.
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        VLIBCFileLockTableInit();
        if (VLIBCFileLockTableGet() != nullptr || VLIBCErrorGetCode() != VLIBC_ERR_SYSTEM) {
            return 1;
        }
        if (VLIBCFileLockTableCloseAll() != -1) {
            return 2;
        }
        // Fork runs the library's fork handler with no table; the child leaves with _exit so no
        // test-framework exit code runs twice.
        const pid_t pid = fork(); // the fork handler finds no table
        if (pid == 0) {
            _exit(0);
        }
        int childStatus = -1;
        waitpid(pid, &childStatus, 0);
        return childStatus == 0 ? 0 : 3;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
}
