/*
 * Builds file-system records for listed mount directories from the mount table. FSInfoGetAll reads
 * it line by line, skips aufs lines, and fills a fresh FS_INFO in the list slot whose entry equals
 * the line's mount directory. The type comes from the mount type when kMountTypeCodes knows it,
 * otherwise from the statfs magic; a line whose statfs fails or whose type stays unknown leaves
 * its slot null. The caller gets one slot per list entry and owns the array and each record.
 * FSInfoGet does the same for a single path.
 */
#include <mntent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>

#include "fs_mount_table.h"
#include "quor_fs.h"
#include "vlibc_internal.h"

namespace {

// Pairs a mount-table type string with the FS_TYPE code it reports.
struct MountTypeCode {
    const char *szType;
    int32_t type;
};

// Mount types that name their file system better than its magic number does.
constexpr MountTypeCode kMountTypeCodes[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.dozurevuded", FS_TYPE_DOZUREVUDED},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicCode {
    uint32_t magic;
    int32_t type;
};

// Maps statfs f_type values to FS_TYPE codes, consulted only when the mount type matched nothing;
// several values share one code.
constexpr MagicCode kMagicCodes[] = {
    {0x4D44, FS_TYPE_VFAT},       {0xEF53, FS_TYPE_EXT3},      {0x01021994, FS_TYPE_EXT3},
    {0x9123683E, FS_TYPE_BTRFS},  {0x5346544E, FS_TYPE_NTFS},  {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},    {0x9660, FS_TYPE_ISO9660},   {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},  {0x61756673, FS_TYPE_AUFS},  {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

constexpr int kTypeUnknown = -1;

int TypeOfMountType(const char *szType)
{
    for (const MountTypeCode &entry : kMountTypeCodes) {
        if (strcmp(szType, entry.szType) == 0)
            return entry.type;
    }
    return kTypeUnknown;
}

// f_type is a signed word whose width differs between machines; the magic numbers are 32-bit.
int TypeOfMagic(__fsword_t fType)
{
    // Only the low 32 bits are compared, so a sign-extended negative f_type still matches its
    // 32-bit magic.
    const uint32_t magic = static_cast<uint32_t>(fType);
    for (const MagicCode &entry : kMagicCodes) {
        if (magic == entry.magic)
            return entry.type;
    }
    return kTypeUnknown;
}

// The pointer array with its records; releases both unless handed over.
struct RecordArray {
    FS_INFO **rgp = nullptr;
    // Slots in the array, and how many the destructor and Held scan; 0 for an empty list even
    // though one slot is allocated.
    int count = 0;

    RecordArray(const RecordArray &) = delete;
    RecordArray &operator=(const RecordArray &) = delete;
    explicit RecordArray(int slots)
        // One slot at least, so that an empty list still yields an array.
        : rgp(static_cast<FS_INFO **>(calloc(slots > 0 ? slots : 1, sizeof(FS_INFO *)))), count(slots)
    {
    }
    ~RecordArray()
    {
        if (rgp == nullptr)
            return;
        for (int i = 0; i < count; ++i)
            free(rgp[i]);
        free(rgp);
    }
    // Frees the slot's record and nulls it, so a later fill or the destructor never frees it
    // twice.
    void Drop(int slot)
    {
        free(rgp[slot]);
        rgp[slot] = nullptr;
    }
    int Held() const
    {
        int held = 0;
        for (int i = 0; i < count; ++i)
            held += rgp[i] != nullptr;
        return held;
    }
    // Hands the array and its records to the caller; the destructor then frees nothing.
    FS_INFO **Release()
    {
        FS_INFO **rgpOut = rgp;
        rgp = nullptr;
        return rgpOut;
    }
};

// Cyclic search from slot iStart, so that a list in mount-table order costs one comparison a line.
int FindSlot(const VLIBC_LIST *pList, const char *szDir, int iStart)
{
    for (int step = 0; step < pList->count; ++step) {
        // Example: with three entries and iStart 2 the slots tried are 2, 0, 1; an empty list
        // tries none, so there is no modulo by zero.
        int slot = (iStart + step) % pList->count;
        if (strcmp(pList->rgszEntry[slot], szDir) == 0)
            return slot;
    }
    return -1;
}

int StateOfOptions(const char *szOptions)
{
    // Read-only when the options begin with ro or mention corrupt anywhere; everything else counts
    // as read-write.
    return strncmp(szOptions, "ro", 2) == 0 || strstr(szOptions, "corrupt") != nullptr ? FS_STATE_READ_ONLY
                                                                                       : FS_STATE_READ_WRITE;
}

// Fills the record of one mount-table line; false when the line gives no record.
bool FillRecord(FS_INFO *pInfo, const char *szName, const mntent &entry)
{
    snprintf(pInfo->szName, sizeof(pInfo->szName), "%s", szName);
    snprintf(pInfo->szDevice, sizeof(pInfo->szDevice), "%s", entry.mnt_fsname);
    pInfo->state = StateOfOptions(entry.mnt_opts);
    int type = TypeOfMountType(entry.mnt_type);
    struct statfs st;
    if (statfs(pInfo->szName, &st) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s", VLIBC_MODULE, __LINE__, pInfo->szName);
        return false;
    }
    pInfo->cbAvail = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    pInfo->cbTotal = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    pInfo->freeInodes = st.f_ffree;
    pInfo->totalInodes = st.f_files;
    if (type == kTypeUnknown)
        type = TypeOfMagic(st.f_type);
    pInfo->type = type;
    // When only the type stays unknown the record is already filled, yet the caller drops it.
    return type != kTypeUnknown;
}

} // namespace

extern "C" int FSInfoGetAll(const VLIBC_LIST *pList, FS_INFO ***prgpFSInfo)
{
    if (prgpFSInfo != nullptr)
        *prgpFSInfo = nullptr;
    if (pList == nullptr || prgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", VLIBC_MODULE, __LINE__);
        return -1;
    }
    FSMountTablePtr pTable = FSMountTableOpen();
    if (!pTable) {
        syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", VLIBC_MODULE, __LINE__);
        return -1;
    }
    RecordArray records(pList->count);
    if (records.rgp == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", VLIBC_MODULE, __LINE__);
        VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    mntent entry;
    char szLine[kFSMountLineSize];
    int iSearch = 0;
    while (getmntent_r(pTable.get(), &entry, szLine, sizeof(szLine)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        int slot = FindSlot(pList, entry.mnt_dir, iSearch);
        if (slot < 0)
            continue;
        iSearch = slot;
        // A later line for the same directory replaces the earlier one's record.
        records.Drop(slot);
        records.rgp[slot] = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (records.rgp[slot] == nullptr) {
            syslog(LOG_ERR, "%s:%d Failed to calloc for %s", VLIBC_MODULE, __LINE__, pList->rgszEntry[slot]);
            VLIBC_RECORD(VLIBC_ERR_OUT_OF_MEMORY);
            // An allocation failure gives up the whole call: the destructor frees the records made
            // so far and the output stays null.
            return -1;
        }
        if (!FillRecord(records.rgp[slot], pList->rgszEntry[slot], entry))
            records.Drop(slot);
    }
    // Counted before Release, which nulls the pointer Held reads.
    int held = records.Held();
    *prgpFSInfo = records.Release();
    return held;
}

extern "C" int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo)
{
    if (ppFSInfo != nullptr)
        *ppFSInfo = nullptr;
    if (szPath == nullptr || ppFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d bad parameter", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // A list of just szPath runs the full mount-table walk.
    VLIBC_LIST *pList = VLIBCListAlloc(1024);
    if (pList == nullptr)
        return -1;
    FS_INFO **rgpFSInfo = nullptr;
    int result = VLIBCListAppend(&pList, szPath) < 0 ? -1 : FSInfoGetAll(pList, &rgpFSInfo);
    VLIBCListFree(pList);
    // Null only when the append or the walk failed; a path that is not itself a mount directory
    // instead yields a null record and a result of 0.
    if (rgpFSInfo == nullptr) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", VLIBC_MODULE, __LINE__);
        return -1;
    }
    *ppFSInfo = rgpFSInfo[0];
    // Only the array is freed here; the record from slot 0 now belongs to the caller.
    free(rgpFSInfo);
    return result;
}

// Releases a record from FSInfoGet or one slot of FSInfoGetAll's array; that array itself needs
// its own free.
extern "C" void FSInfoFree(FS_INFO *pFSInfo) { free(pFSInfo); }
