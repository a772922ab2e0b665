// System-Migration copy: the patch's own files, with their lines of the patch's checksum list,
// go to "/.quor/patch" on the system disk's root partition, where the recovery check verifies
// them later.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kPatchSubdir = "/.quor/patch";
constexpr const char *kPatchList = "checksum.quor";
constexpr const char *kRecoverList = "/tmp/checksum.quor.recover";
constexpr int kNameSlot = 64;
constexpr int kNameBufferSize = 2048; // 32 names

int64_t SaturatingSub(int64_t a, int64_t b)
{
    int64_t result;
    return __builtin_sub_overflow(a, b, &result) ? (b > 0 ? INT64_MIN : INT64_MAX) : result;
}

int64_t SaturatingMul(int64_t a, int64_t b)
{
    int64_t result;
    return __builtin_mul_overflow(a, b, &result) ? INT64_MAX : result;
}

// Only informs: the copy is tried whatever the estimate says. False when the root partition
// cannot be asked at all.
bool EstimateSpace(const char *rgszNames, int count)
{
    struct statfs st;
    if (statfs(kRootMountPoint, &st) != 0) {
        syslog(LOG_ERR, "%s:%d failed to statfs %s", VLIBC_MODULE, __LINE__, kRootMountPoint);
        syslog(LOG_ERR, "%s:%d not enough space for backup quor image.", VLIBC_MODULE, __LINE__);
        return false;
    }
    int64_t left = SaturatingMul(static_cast<int64_t>(st.f_bavail), static_cast<int64_t>(st.f_bsize));
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames + i * kNameSlot;
        struct stat file;
        if (stat(szName, &file) != 0) {
            syslog(LOG_ERR, "%s:%d can't stat file %s", VLIBC_MODULE, __LINE__, szName);
            return true;
        }
        left = SaturatingSub(left, SaturatingMul(static_cast<int64_t>(file.st_blocks), 512));
    }
    if (left < 0)
        syslog(LOG_ERR, "%s:%d not enough space.", VLIBC_MODULE, __LINE__);
    return true;
}

bool MakeEmptyDestination(const char *szDest)
{
    int status = VLIBCProcExeclQuiet("/bin/rm", "-rf", "--", szDest, nullptr);
    if (status != 0)
        syslog(LOG_ERR, "%s:%d fail to clear quor boot folder (%s). WEXITSTATUS()=%d", VLIBC_MODULE, __LINE__, szDest,
               status);
    status = VLIBCProcExeclQuiet("/bin/mkdir", "-p", "--", szDest, nullptr);
    if (status == 0)
        return true;
    syslog(LOG_ERR, "%s:%d fail to create quor boot folder (%s). WEXITSTATUS()=%d", VLIBC_MODULE, __LINE__, szDest,
           status);
    syslog(LOG_ERR, "%s:%d fail to make quor boot folder (%s).", VLIBC_MODULE, __LINE__, szDest);
    return false;
}

// Copies each file and gathers its checksum lines; a file the list does not name fails the copy,
// since the recovery check could never verify it.
bool CopyFilesWithLines(const char *rgszNames, int count, const char *szDest, int linesFd)
{
    if (linesFd < 0) {
        syslog(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", VLIBC_MODULE, __LINE__, kRecoverList,
               errno);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszNames + i * kNameSlot;
        if (UPDTRunInPlace("/bin/cp", "-f", "--", szName, szDest) != 0) {
            syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", VLIBC_MODULE, __LINE__, szName,
                   szDest);
            return false;
        }
        const int taken = UPDTCksumLinesAppend(linesFd, kPatchList, &szName, 1);
        if (taken <= 0) {
            // The status grep gives: 1 for no line, 2 for trouble.
            syslog(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", VLIBC_MODULE, __LINE__, szName,
                   taken == 0 ? 1 : 2);
            return false;
        }
    }
    return true;
}

// The lines gathered are read back through their descriptor, never by name.
bool InstallRecoverList(const char *szDest, int linesFd)
{
    char szListDest[2048];
    snprintf(szListDest, sizeof(szListDest), "%s/%s", szDest, kPatchList);
    if (UPDTCksumLinesInstall(linesFd, szListDest) == 0)
        return true;
    syslog(LOG_ERR, "%s:%d failed to update recover patch checksum", VLIBC_MODULE, __LINE__);
    return false;
}

// The run records are the program's own state, no member of the patch, and so is what a run
// killed while it wrote one left (the patch directory may be where they lie, or where an earlier
// build kept them): they stay out of the copy.
void LeaveOutRunRecords(char *rgszNames, int &count)
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (UPDTIsRecordFileName(rgszNames + i * kNameSlot))
            continue;
        if (kept != i)
            memcpy(rgszNames + kept * kNameSlot, rgszNames + i * kNameSlot, kNameSlot);
        ++kept;
    }
    count = kept;
}

} // namespace

int UPDTSystemMigrationCopy(void)
{
    // Unmounted on every way out, also when it was never mounted.
    UpdtUnmountScope unmountAtEnd(kRootMountPoint);
    char rgszNames[kNameBufferSize] = {};
    int count = 0;
    if (QUORSystemPatchFileGet(".", rgszNames, sizeof(rgszNames), &count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to get system patch file names", VLIBC_MODULE, __LINE__);
        return -1;
    }
    LeaveOutRunRecords(rgszNames, count);
    char szDevice[32] = "";
    if (QUORDiskSysDevicePathGet(szDevice, sizeof(szDevice)) != 0 || UPDTMountRootPartition(szDevice) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", VLIBC_MODULE, __LINE__, kRootMountPoint);
        return -1;
    }
    char szDest[1024];
    snprintf(szDest, sizeof(szDest), "%s%s", kRootMountPoint, kPatchSubdir);
    if (!EstimateSpace(rgszNames, count) || !MakeEmptyDestination(szDest))
        return -1;
    const UpdtFdScope lines(UPDTCksumLinesCreate(kRecoverList));
    if (!CopyFilesWithLines(rgszNames, count, szDest, lines.Get()) || !InstallRecoverList(szDest, lines.Get())) {
        syslog(LOG_ERR, "%s:%d fail to back up image to %s", VLIBC_MODULE, __LINE__, szDest);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", VLIBC_MODULE, __LINE__,
           szDest);
    return 0;
}
