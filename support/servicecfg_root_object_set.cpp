/*
 * Writes a JSON object to a layer file so that readers see either the old file or the complete new
 * one. The text goes into a uniquely named temporary file beside the target; that file is synced,
 * given mode 0644, closed and then renamed over the target. Finally the directory is synced.
 * TempFile ties cleanup to scope, so every early return closes the descriptor and removes a
 * temporary file that was not renamed.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor_fs.h"
#include "servicecfg_internal.h"
#include "vlibc_heap.h"
#include "vlibc_internal.h"

namespace {

// mkostemp replaces the trailing six X characters, so the suffix must end in exactly six of them.
constexpr char kTempSuffix[] = ".XXXXXX";
constexpr mode_t kFileMode = 0644;

// The temporary file beside the target: closed, and removed unless it was renamed into place.
struct TempFile {
    char szName[kServiceCfgPathSize] = "";
    int fd = -1;
    // Set only after the rename succeeds; the temporary name no longer exists then, and unlinking
    // is skipped.
    bool placed = false;

    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (fd >= 0)
            close(fd);
        if (szName[0] != '\0' && !placed)
            unlink(szName);
    }
};

// Makes the directory of szPath (root, 0755) when it is missing; 0, or -1.
int MakeParentDirectory(const char *szPath)
{
    // dirname may modify its argument, so it works on a copy.
    VLIBCHeapPtr<char> pCopy(strdup(szPath));
    const char *szDir = pCopy ? dirname(pCopy.get()) : nullptr;
    if (szDir == nullptr) {
        syslog(LOG_ERR, "%s:%d faild to get dir path [%s]", VLIBC_MODULE, __LINE__, szPath);
        return -1;
    }
    // Besides a zero return, a failure with errno EEXIST also counts as the directory being
    // present.
    if (QUORFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "%s:%d QUORFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", VLIBC_MODULE, __LINE__, szDir,
               VLIBCErrorGetCode(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        return -1;
    }
    return 0;
}

int OpenTemp(TempFile &temp, const char *szPath)
{
    // Example: "/run/quorservice/service/a.cfg" becomes "/run/quorservice/service/a.cfg.XXXXXX"
    // before mkostemp fills in the X's.
    int length = snprintf(temp.szName, sizeof(temp.szName), "%s%s", szPath, kTempSuffix);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(temp.szName)) {
        // An empty name keeps the destructor from unlinking a path that was never created.
        temp.szName[0] = '\0';
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    temp.fd = mkostemp(temp.szName, O_CLOEXEC);
    if (temp.fd < 0) {
        temp.szName[0] = '\0'; // nothing was created that could be removed later
        VLIBC_RECORD(VLIBC_ERR_OPEN);
        return -1;
    }
    return 0;
}

// The whole text on disk with its final mode before it takes the target's name.
int FillTemp(TempFile &temp, const char *szPath, json_object *pObj)
{
    // The sync puts the data on disk before the target name can point to it.
    if (json_object_to_fd(temp.fd, pObj, JSON_C_TO_STRING_PRETTY) != 0 || fsync(temp.fd) != 0) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    if (fchmod(temp.fd, kFileMode) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", VLIBC_MODULE, __LINE__, szPath);
        return -1;
    }
    // fd is cleared before close, so the destructor never closes it a second time, even when close
    // fails.
    int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0) {
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

// The rename itself must survive a power cut too.
int SyncDirectory(const char *szPath)
{
    VLIBCHeapPtr<char> pCopy(strdup(szPath));
    // Syncing the directory persists the renamed entry itself, not just the file's contents.
    int fd = pCopy ? open(dirname(pCopy.get()), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!synced) {
        syslog(LOG_ERR, "%s:%d Failed to sync the directory of [%s]: %m", VLIBC_MODULE, __LINE__, szPath);
        VLIBC_RECORD(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int QUORServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("((void *)0) != szPath", 0);
        return -1;
    }
    if (pObj == nullptr) {
        VLIBC_LOG_BAD_ARGUMENT("NULL != pObj", 0);
        return -1;
    }
    if (MakeParentDirectory(szPath) != 0)
        return -1;
    TempFile temp;
    if (OpenTemp(temp, szPath) != 0 || FillTemp(temp, szPath, pObj) != 0)
        return -1;
    // rename swaps the target in one step, so no reader sees a half-written file; on failure the
    // destructor removes the temporary file.
    if (rename(temp.szName, szPath) != 0) {
        VLIBC_RECORD(VLIBC_ERR_RENAME);
        return -1;
    }
    temp.placed = true;
    // When the directory sync fails this returns -1, although the new content already carries the
    // target's name.
    return SyncDirectory(szPath);
}

extern "C" int QUORServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int location)
{
    if (szServ == nullptr || pObj == nullptr) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Writes pass the same name and location checks as reads, so a write lands only in one of the
    // three layer folders.
    char szPath[kServiceCfgPathSize];
    if (QUORServiceCfgConfigPathGet(location, szServ, szPath, sizeof(szPath)) != 0)
        return -1;
    return QUORServiceCfgRootObjectWrite(szPath, pObj);
}
