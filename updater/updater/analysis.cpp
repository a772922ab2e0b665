// Analysis of a patch against the installed system, before anything is changed; and the
// disk check, which tests a patch against the system on the device's disk.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>


#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

// Both the running system's and the patch's major version must be at least this; below it
// UPDTCheckVersion reports UPDT_ERR_MAJOR_TOO_OLD.
constexpr int kLowestMajorVersion = 2;
// For a local install, a system of this build or lower cannot take the patch directly and is sent
// to an intermediate release.
constexpr int32_t kLastBuildNeedingIntermediate = 7320;
// Only systems at or below this build get the package space check in CheckAgainstRunningSystem.
constexpr int32_t kLastBuildCheckingPackageSpace = 7277;
// Headroom added to the patch's extract size before it is compared with the system partition's
// capacity.
constexpr int64_t kSysPartitionMarginKB = 10240;
constexpr int64_t kGrowableCapacityKB = 361431;
constexpr uint64_t kPartition3LowestStart = 1333331;
// Partition 1 counts as growable only when its sector count equals one of these exactly.
constexpr uint64_t kGrowablePartition1Sectors[] = {273042, 530082};
constexpr size_t kUniqueCompared = 128;
constexpr const char *kRaidDevice = "/dev/md0";
constexpr const char *kSystemDisk = "/dev/sda";
constexpr const char *kPackageSpaceLabel = "CheckPackageSize";

constexpr const char *kSysPartitionText =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";
constexpr const char *kPackageSpaceFormat =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.";

// One row of the intermediate release table: a system matches when its version and its build are
// both at or below the row's bounds.
struct IntermediateRelease {
    int32_t highestVersion; // systems up to this `version` (and build, below)
    int32_t highestBuild;
    const char *szText;
};
// Chosen by the system's `version` first, then by its build number.
constexpr IntermediateRelease kIntermediateReleases[] = {
    {200, INT32_MAX, "Please upgrade to KRO 2.1 first."},
    {402, INT32_MAX, "Please upgrade to KRO 4.3 first."},
    {499, INT32_MAX, "Please upgrade to KRO 5.0 first."},
    {INT32_MAX, 5564, "Please upgrade to KRO 5.2-5565 first."},
    {INT32_MAX, INT32_MAX, "Please upgrade to KRO 6.0-7321 first."},
};

const char *IntermediateReleaseText(const SYS_VERSION_INFO &sys)
{
    // The first matching row wins, so the order matters. For example, version 450 with build 6000
    // takes the 499 row, and version 600 with build 5000 takes the 5564 row.
    for (const IntermediateRelease &release : kIntermediateReleases) {
        if (sys.version <= release.highestVersion && sys.buildnumber <= release.highestBuild)
            return release.szText;
    }
    // The last row's bounds are both INT32_MAX, so it serves as the catch-all text.
    return kIntermediateReleases[std::size(kIntermediateReleases) - 1].szText;
}

void AppendUpgradeLine(const SYS_VERSION_INFO &sys, const PATCH_VERSION_INFO &patch)
{
    char szLine[1024];
    // A system without a product version string is described by its four numeric fields instead.
    if (sys.productversion[0] != '\0')
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", sys.productversion,
                 sys.buildnumber, patch.productversion, patch.buildnumber);
    else
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.majorversion,
                 sys.minorversion, sys.buildphase, sys.buildnumber, patch.productversion, patch.buildnumber);
    UPDTAppendLog(szLine);
}

// Capacity of the RAID set in KB, or -1 when it cannot be measured.
int64_t RaidCapacityKB()
{
    UpdtFdScope device(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (device.Get() < 0) {
        syslog(LOG_ERR, "%s:%d Failed to open [%s]", VLIBC_MODULE, __LINE__, kRaidDevice);
        return -1;
    }
    uint64_t cbSize = 0;
    if (PlatBlockDeviceSize(device.Get(), &cbSize) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // The device size comes in bytes and is shifted down to KB.
    return static_cast<int64_t>(cbSize >> 10);
}

// Capacity of partition 1 of the system disk in KB, or -1 when it cannot be measured.
int64_t Partition1CapacityKB()
{
    uint64_t start = 0;
    uint32_t id = 0;
    // The return value is partition 1's size in sectors; the start and id outputs are not used
    // here.
    int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
    if (sectors < 0) {
        syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // A resizable partition reports the capacity it would have after growing, not its present
    // size.
    if (UPDTCheckSysPartitionResizable(static_cast<uint64_t>(sectors)) == 1)
        return kGrowableCapacityKB;
    // Converts 512-byte sectors to KB. For example, 530082 sectors gives 265041 KB.
    return sectors >> 1;
}

// Twice the packages' size must be free on an internal volume; 0, or 16.
int CheckPackageSpace(int64_t packageExtractSizeKB)
{
    UPDT_PACKAGE_SPACE space;
    const int found = UPDTFindPackageSpace(packageExtractSizeKB, &space, VLIBC_MODULE, kPackageSpaceLabel);
    // A result of 1 means the space was found. A result of 0 means it was not found and needKB was
    // filled in. Any other result fails without an extra message.
    if (found == 1)
        return UPDT_OK;
    if (found == 0) {
        char szText[256];
        // Converts needKB to MB, with one added so the figure is never below the need. For
        // example, 5000 KB becomes 4 + 1, shown as 5.00 MB.
        snprintf(szText, sizeof(szText), kPackageSpaceFormat, static_cast<double>((space.needKB >> 10) + 1));
        UPDTSetExtraMessage(szText);
    }
    return UPDT_ERR_INSTALL_OR_SPACE;
}

// Mounts the system disk and reads the record of the system on it: 0 (readable tells whether
// there is one; a disk without a readable system refuses no patch), or 5.
int ReadDiskSystem(SYS_VERSION_INFO &disk, bool &readable)
{
    char szDevice[32] = "";
    // The device buffer starts empty, so a failed lookup gives the mount an empty path rather than
    // garbage.
    QUORDiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", VLIBC_MODULE, __LINE__, kRootMountPoint);
        return UPDT_ERR_MOUNT_ROOT;
    }
    int ignored = 0;
    // The record is cleared first, so a failed read leaves no stale fields behind.
    disk = {};
    readable = UPDTGetSysVersionInfo(kRootMountPoint, &disk, &ignored) == 0;
    return UPDT_OK;
}

// The system already on the disk must not be newer than the patch.
int CheckDiskSystem(const PATCH_VERSION_INFO &patch, int networkInstall)
{
    SYS_VERSION_INFO disk;
    bool readable = false;
    int code = ReadDiskSystem(disk, readable);
    // A disk without a readable system passes with UPDT_OK, because no version is there to
    // compare.
    if (code != UPDT_OK || !readable)
        return code;
    // Passing onDisk as 1 lets the disk system accept a patch of the same build.
    if (UPDTCheckVersion(&disk, &patch, networkInstall, 1, &code) != 0)
        return code;
    return UPDT_OK;
}

// Checks that need only the patch and the running system.
int CheckAgainstRunningSystem(int networkInstall, PATCH_VERSION_INFO &patch)
{
    int code = UPDT_OK;
    patch = {};
    if (UPDTGetPatchVersionInfo(gszPatchDir, &patch, &code) != 0)
        return code;
    // A return of 0 covers both too little room and a capacity that could not be measured.
    if (UPDTCheckSysPartitionSize(patch.extractsize) == 0) {
        UPDTSetExtraMessage(kSysPartitionText);
        return UPDT_ERR_INSTALL_OR_SPACE;
    }
    SYS_VERSION_INFO sys = {};
    if (UPDTGetSysVersionInfo("/", &sys, &code) != 0)
        return code;
    if (UPDTCheckVersion(&sys, &patch, networkInstall, 0, &code) != 0)
        return code;
    // The patch must carry the same unique string as the running system, or it is refused
    // regardless of version.
    if (!UPDTSameUnique(sys.unique, patch.unique))
        return UPDT_ERR_UNIQUE_MISMATCH;
    if (sys.buildnumber <= kLastBuildCheckingPackageSpace)
        return CheckPackageSpace(patch.packageextractsize);
    return UPDT_OK;
}

} // namespace

int UPDTAnalyze(int networkInstall, PATCH_VERSION_INFO *pPatch)
{
    // The scope is built before the null check, so it covers every return. Its second argument
    // says whether this is a network install.
    UpdtUnmountScope unmountRoot(kRootMountPoint, networkInstall != 0);
    if (pPatch == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", VLIBC_MODULE, __LINE__);
        return UPDT_ERR_PATCH_VERSION;
    }
    int code = CheckAgainstRunningSystem(networkInstall, *pPatch);
    // A local install stops after the running-system checks. Only a network install also checks
    // the system on the disk.
    if (code != UPDT_OK || !networkInstall)
        return code;
    return CheckDiskSystem(*pPatch, networkInstall);
}

bool UPDTSameUnique(const char *szSystem, const char *szPatch)
{
    // The comparison ignores case and is bounded to kUniqueCompared characters. Anything after
    // that length is not compared.
    if (strncasecmp(szSystem, szPatch, kUniqueCompared) == 0)
        return true;
    syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", VLIBC_MODULE, __LINE__, szSystem, szPatch);
    return false;
}

int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int networkInstall,
                     int onDisk, int *pCode)
{
    if (pSys == nullptr || pPatch == nullptr || pCode == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameters", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // Both sides are tested, so a patch below the lowest major version is refused even on a new
    // system.
    if (pSys->majorversion < kLowestMajorVersion || pPatch->majorversion < kLowestMajorVersion) {
        syslog(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", VLIBC_MODULE, __LINE__, pSys->majorversion,
               pPatch->majorversion);
        *pCode = UPDT_ERR_MAJOR_TOO_OLD;
        return -1;
    }
    // Network installs skip the intermediate-release gate. For local ones, the extra message names
    // the release to install first.
    if (!networkInstall && pSys->buildnumber <= kLastBuildNeedingIntermediate) {
        syslog(LOG_ERR, "%s:%d orgKROVersion=%d", VLIBC_MODULE, __LINE__, pSys->version);
        UPDTSetExtraMessage(IntermediateReleaseText(*pSys));
        *pCode = UPDT_ERR_TOO_OLD_OR_WRITE;
        return -1;
    }
    // Reinstalling the same build is allowed where the system may have been left incomplete.
    bool equalAllowed = networkInstall || onDisk;
    // For example, system build 7400 and patch build 7400: a local check of the running system
    // refuses it, while a network install or the disk check accepts it.
    bool newer = equalAllowed ? pPatch->buildnumber >= pSys->buildnumber : pPatch->buildnumber > pSys->buildnumber;
    syslog(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", VLIBC_MODULE, __LINE__, pSys->buildnumber,
           pPatch->buildnumber);
    if (!newer) {
        *pCode = UPDT_ERR_NOT_NEWER;
        return -1;
    }
    // The upgrade line is logged only once every version check has passed.
    AppendUpgradeLine(*pSys, *pPatch);
    return 0;
}

int UPDTCheckSysPartitionSize(int64_t extractSizeKB)
{
    int64_t capacityKB = VLIBCConfSupportRaid() ? RaidCapacityKB() : Partition1CapacityKB();
    // A capacity that cannot be measured counts as insufficient.
    if (capacityKB < 0)
        return 0;
    int64_t neededKB = INT64_MAX;
    // On overflow the need is clamped to INT64_MAX, so an enormous extract size fails instead of
    // wrapping negative.
    if (__builtin_add_overflow(extractSizeKB, kSysPartitionMarginKB, &neededKB))
        neededKB = INT64_MAX;
    // This is equivalent to neededKB <= capacityKB. For example, extract 100000 KB gives a need of
    // 110240 KB, which passes against 265041 KB.
    if (neededKB - 1 < capacityKB)
        return 1;
    syslog(LOG_ERR, "%s:%d System Partition is not sufficient. (%llu < %lld)", VLIBC_MODULE, __LINE__,
           static_cast<unsigned long long>(capacityKB), static_cast<long long>(neededKB));
    return 0;
}

int UPDTCheckSysPartitionResizable(uint64_t partition1Sectors)
{
    uint64_t start = 0;
    uint32_t id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed", VLIBC_MODULE, __LINE__);
        return 0;
    }
    // Partition 3 must start beyond kPartition3LowestStart, which leaves room for partition 1 to
    // grow.
    if (start <= kPartition3LowestStart) {
        syslog(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", VLIBC_MODULE, __LINE__,
               static_cast<unsigned long long>(start));
        return 0;
    }
    for (uint64_t sectors : kGrowablePartition1Sectors) {
        if (partition1Sectors == sectors)
            return 1;
    }
    return 0;
}

int UPDTCheckDiskVersion(void)
{
    // Unlike UPDTAnalyze, this check reads the patch record from gszVolume and takes the network
    // flag from the global gNetworkInstall.
    UpdtUnmountScope unmountRoot(kRootMountPoint);
    SYS_VERSION_INFO disk;
    bool readable = false;
    int code = ReadDiskSystem(disk, readable);
    if (code != UPDT_OK || !readable)
        return code;
    PATCH_VERSION_INFO patch = {};
    if (UPDTGetPatchVersionInfo(gszVolume, &patch, &code) != 0)
        return code;
    if (UPDTCheckVersion(&disk, &patch, gNetworkInstall, 1, &code) != 0)
        return code;
    return UPDT_OK;
}
