/*
 * Lists the regular files of a patch directory into the caller's table of 64-byte name slots,
 * leaving out six fixed member names. Entries come in readdir order, each name copied whole with
 * its NUL into the next slot while *pCount counts them. A name too long for a slot, or more names
 * than slots, fails with -7 and keeps the slots filled so far.
 */
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "quor_cksum.h"
#include "vlibc_fd.h"
#include "vlibc_internal.h"

namespace {

constexpr size_t kSlotSize = 64;

// Members of the patch that the System-Migration copy leaves out.
constexpr char kExcludedNames[6][kSlotSize] = {"hda1.tgz",      "indexdb.txz", "quorhdpack_img.txz",
                                               "checksum.quor", "Quorith.sig", "RedBoot.msys"};

bool IsExcluded(const char *szName)
{
    for (const char *szExcluded : kExcludedNames) {
        if (strcmp(szName, szExcluded) == 0)
            return true;
    }
    return false;
}

// Some file systems do not report the type in the entry; those entries are asked about.
bool IsRegularFile(DIR *pDir, const dirent *pEntry)
{
    if (pEntry->d_type != DT_UNKNOWN)
        return pEntry->d_type == DT_REG;
    struct stat st;
    // A link is judged as itself, not as what it names, the same as a DT_LNK entry, so links are
    // never listed.
    return fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" int QUORSystemPatchFileGet(const char *szDir, char *rgszPathInfo, int cbPathInfo, int *pCount)
{
    // Bad arguments give -1 and an unopenable directory -5, both before *pCount is set.
    if (szDir == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo <= 0) {
        syslog(LOG_ERR, "%s:%d parameter cannot be NULL", VLIBC_MODULE, __LINE__);
        return -1;
    }
    VLIBCDirPtr dir(opendir(szDir));
    if (dir == nullptr) {
        syslog(LOG_ERR, "%s:%d failed to open %s directory", VLIBC_MODULE, __LINE__, szDir);
        return -5;
    }
    *pCount = 0;
    // Whole slots only: a cbPathInfo of 200 gives 3 slots, with the last 8 bytes unused.
    const size_t slots = static_cast<size_t>(cbPathInfo) / kSlotSize;
    // The "." and ".." entries are directories, so IsRegularFile drops them.
    while (const dirent *pEntry = readdir(dir.get())) {
        if (!IsRegularFile(dir.get(), pEntry) || IsExcluded(pEntry->d_name))
            continue;
        // A cut name would name another file, or none.
        const size_t length = strlen(pEntry->d_name);
        if (length >= kSlotSize) {
            syslog(LOG_ERR, "%s:%d name %s does not fit rgszPathInfo[][]", VLIBC_MODULE, __LINE__, pEntry->d_name);
            return -7;
        }
        if (static_cast<size_t>(*pCount) >= slots) {
            syslog(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]", VLIBC_MODULE, __LINE__);
            return -7;
        }
        // Slot n starts n * 64 bytes into the table.
        memcpy(rgszPathInfo + *pCount * kSlotSize, pEntry->d_name, length + 1);
        ++*pCount;
    }
    return 0;
}
