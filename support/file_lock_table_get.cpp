/*
 * Gives each thread its own table of lock files. Each row holds a path, a bit, an open stream and
 * state. The table is made on the thread's first Get, is kept under a pthread key, and is freed
 * with its streams when the thread exits. Init runs before main: it creates the key and registers
 * a fork handler that makes the child start with no open lock streams and no state. CloseAll
 * closes the calling thread's streams but keeps its table.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <syslog.h>

#include "vlibc_file_lock.h"
#include "vlibc_internal.h"

namespace {

// The fixed data copied into every new table's rows.
struct LockFile {
    const char *path;
    uint32_t bit;
};

// Not in bit order: the row order is what the lock operations' callers know.
constexpr LockFile kLockFiles[] = {
    {"/run/raroviz/lock/lock_rudorezi", 0x800},
    {"/run/raroviz/lock/lock_pw", 0x10},
    {"/run/raroviz/lock/lock_gr", 0x20},
    {"/run/raroviz/lock/lock_rc", 0x80},
    {"/run/raroviz/lock/lock_host", 0x100},
    {"/run/raroviz/lock/lock_smb", 0x40},
    {"/run/raroviz/lock/lock_exports", 0x200},
    {"/run/raroviz/lock/lock_nw", 0x400},
    {"/run/raroviz/lock/lock_apple", 0x1000},
    {"/run/raroviz/lock/lock_snmp", 0x2000},
    {"/run/raroviz/lock/lock_win", 0x4000},
    {"/run/raroviz/lock/lock_tapebkp", 0x8000},
    {"/run/raroviz/lock/lock_connect", 0x10000},
    {"/run/raroviz/lock/lock_usbidmap", 0x20000},
    {"/run/raroviz/lock/lock_duseruid", 0x40000},
    {"/run/raroviz/lock/lock_dusergid", 0x80000},
    {"/run/raroviz/lock/lock_fstab", 0x100000},
    {"/run/raroviz/lock/lock_hotswap", 0x200000},
    {"/run/raroviz/lock/lock_space", 0x400000},
    {"/run/raroviz/lock/lock_ttys1", 0x800000},
    {"/run/raroviz/lock/lock_srvmgr", 0x1000000},
    {"/run/raroviz/lock/lock_quormount", 0x2000000},
    {"/run/raroviz/lock/lock_lunbkptask", 0x4000000},
    {"/run/raroviz/lock/lock_lunbkp_env", 0x8000000},
    {"/run/raroviz/lock/lock_pkg", 0x10000000},
    {"/run/raroviz/lock/lock_ftp_currlog", 0x20000000},
    {"/run/raroviz/lock/lock_sshd_refernce", 0x40000000},
    {"/run/raroviz/lock/lock_sftp_currlog", 0x80000000},
};
// 28 rows, each with a distinct nonzero bit, which the end-of-table walk relies on.
constexpr size_t kLockFileCount = sizeof(kLockFiles) / sizeof(kLockFiles[0]);

// Set once by Init before main; read by every later call.
pthread_key_t gTableKey;
// A key that could not be created holds no value of ours; it must never be used.
bool gTableKeyReady = false;

// Only reads and never creates a table, so it can return null without recording an error.
FILE_LOCK_ENTRY *ExistingTable()
{
    return gTableKeyReady ? static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gTableKey)) : nullptr;
}

FILE_LOCK_ENTRY *NewTable()
{
    // One extra zeroed row, 29 entries in all, ends the table: its bit of 0 stops CloseAll's walk.
    // calloc leaves every stream null and every state zero.
    auto pTable = static_cast<FILE_LOCK_ENTRY *>(calloc(kLockFileCount + 1, sizeof(FILE_LOCK_ENTRY)));
    if (pTable == nullptr) {
        return nullptr;
    }
    for (size_t row = 0; row < kLockFileCount; ++row) {
        pTable[row].path = kLockFiles[row].path;
        pTable[row].bit = kLockFiles[row].bit;
    }
    pTable[kLockFileCount].path = "";
    return pTable;
}

// Walks by count rather than by end row, and nulls each stream so a later close does not repeat
// it.
void CloseStreams(FILE_LOCK_ENTRY *pTable)
{
    for (size_t row = 0; row < kLockFileCount; ++row) {
        if (pTable[row].stream != nullptr) {
            fclose(pTable[row].stream);
            pTable[row].stream = nullptr;
        }
    }
}

} // namespace

// Also the key's destructor, so it runs at thread exit for each thread whose table is non-null.
extern "C" void VLIBCFileLockTableFree(void *pTable)
{
    if (pTable == nullptr) {
        return;
    }
    CloseStreams(static_cast<FILE_LOCK_ENTRY *>(pTable));
    free(pTable);
}

extern "C" FILE_LOCK_ENTRY *VLIBCFileLockTableGet(void)
{
    if (!gTableKeyReady) {
        VLIBC_RECORD(VLIBC_ERR_SYSTEM);
        return nullptr;
    }
    // A thread builds its table once; later calls return the same pointer.
    if (FILE_LOCK_ENTRY *pTable = ExistingTable()) {
        return pTable;
    }
    FILE_LOCK_ENTRY *pTable = NewTable();
    if (pTable == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to create lock table (%m)", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The pthread calls return their error instead of setting errno.
    const int rc = pthread_setspecific(gTableKey, pTable);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(rc == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_SYSTEM);
        // The key never took the table, so it is freed here.
        VLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

extern "C" int VLIBCFileLockTableCloseAll(void)
{
    // May create the table, in which case there is nothing open and the result is 0.
    FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
    if (pTable == nullptr) {
        return -1;
    }
    int result = 0;
    for (FILE_LOCK_ENTRY *pRow = pTable; pRow->bit != 0; ++pRow) {
        // Every row is cleared and closed even after a failed fclose; -1 reports that at least one
        // close failed.
        pRow->state = 0;
        if (pRow->stream != nullptr) {
            if (fclose(pRow->stream) == -1) {
                result = -1;
            }
            pRow->stream = nullptr;
        }
    }
    return result;
}

extern "C" void VLIBCFileLockTableAtforkChild(void)
{
    // In the child only the forking thread's table exists, and it is reset, not created.
    FILE_LOCK_ENTRY *pTable = ExistingTable();
    if (pTable == nullptr) {
        return;
    }
    CloseStreams(pTable);
    for (size_t row = 0; row < kLockFileCount; ++row) {
        pTable[row].state = 0;
        pTable[row].extra = 0;
    }
}

extern "C" void VLIBCFileLockTableInit(void)
{
    // The destructor is called at thread exit only for threads whose value is non-null.
    int rc = pthread_key_create(&gTableKey, VLIBCFileLockTableFree);
    gTableKeyReady = rc == 0;
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to create key (%m)", VLIBC_MODULE, __LINE__);
    }
    // Registered even when the key failed, in which case ExistingTable returns null and the
    // handler does nothing.
    rc = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableAtforkChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", VLIBC_MODULE, __LINE__);
    }
}

namespace {
// Before main, after the pipe list's constructor (101): see proc_popen.
__attribute__((constructor(102))) void StartFileLockTable() { VLIBCFileLockTableInit(); }
} // namespace
