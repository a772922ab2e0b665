// Room for a patch's packages on the internal volumes, asked by the analysis and the pre-check.
#include <syslog.h>

#include "updater.h"
#include "vlibc.h"

namespace {

bool IsInternalVolume(const char *szMountPoint)
{
    VOLUME_PATH_INFO info = {};
    return QUORVolumePathParse(szMountPoint, &info) == 1 && info.type == VOLUME_TYPE_INTERNAL;
}

// Twice the packages' size; a negative or overflowing size asks for more than any volume has.
uint64_t NeedKB(int64_t packageExtractSizeKB)
{
    uint64_t needKB = 0;
    // A negative size asks for UINT64_MAX KB, which no volume's free space can exceed; otherwise
    // 5000 KB of packages need 10000 KB.
    if (packageExtractSizeKB < 0 || __builtin_mul_overflow(static_cast<uint64_t>(packageExtractSizeKB), 2u, &needKB))
        return UINT64_MAX;
    return needKB;
}

// 1, 0 or -1 as UPDTFindPackageSpace answers.
int Walk(UPDT_PACKAGE_SPACE *pSpace)
{
    VLIBCListScope mounts(1024);
    const FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
    // On failure the counts stay 0, so the caller's count line stays quiet.
    if (mounts.p == nullptr || QUORFSPathEnum(&filter, &mounts.p) != 0)
        return -1;
    pSpace->listed = mounts.p->count;
    // Stops at the first internal volume with room, so the counts then cover only the mounts
    // walked so far.
    for (int i = 0; i < pSpace->listed; ++i) {
        const char *szMountPoint = VLIBCListGet(mounts.p, i);
        // An unreadable entry is counted as external.
        if (szMountPoint == nullptr || !IsInternalVolume(szMountPoint))
            ++pSpace->external;
        else if (pSpace->needKB < (QUORFSGetFSAvailSize(szMountPoint) >> 10))
            return 1;
    }
    // Free space is in bytes, shifted to KB, and must be strictly greater: 3 GiB free is 3145728
    // KB, beating a need of 2000000. With no internal volume, an empty list included (0 == 0),
    // there is nothing to fill and the answer is 1.
    return pSpace->external == pSpace->listed ? 1 : 0;
}

} // namespace

int UPDTFindPackageSpace(int64_t packageExtractSizeKB, UPDT_PACKAGE_SPACE *pSpace, const char *szModule,
                         const char *szLabel)
{
    *pSpace = UPDT_PACKAGE_SPACE{NeedKB(packageExtractSizeKB), 0, 0};
    const int found = Walk(pSpace);
    if (found < 0)
        syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", szModule, __LINE__,
               VLIBCErrorGetCode());
    if (pSpace->listed != pSpace->external)
        syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", szModule, __LINE__,
               szLabel, pSpace->listed, pSpace->external);
    // Only an answer of 1 logs err=0.
    syslog(LOG_ERR, "%s:%d %s, err=%d", szModule, __LINE__, szLabel, found == 1 ? 0 : -1);
    return found;
}
