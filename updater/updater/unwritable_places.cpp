// Places a run writes that may not take what it writes, named as the machine's fault before any
// change: its patch directory and its volume on a volume that cannot be written (a failing volume
// remounted read-only), and "/tmp", which any local user may fill.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kUnwritableVolumeFormat =
    "The volume [%s] cannot be written (%s): the update changed nothing. Repair the volume, or unpack the update "
    "on a volume that can be written and run it there.";
constexpr const char *kNoRoomInTmpFormat =
    "There is no room left in /tmp (%s) for the update's temporary files. Free space in /tmp, then run the update "
    "again.";

// The volume that holds dir, for the user: the root of a volume path, else dir itself.
std::string VolumeOf(const char *szDir)
{
    VOLUME_ROOT_INFO root = {};
    return QUORVolumeRootPathGet(szDir, &root) == 0 ? std::string(root.szRoot) : std::string(szDir);
}

// Why dir cannot be written: 0 when it can. A directory that is missing is made by the run that
// writes there (the boot images' backup makes the volume's): its nearest ancestor must take it.
int UnwritableReason(const char *szDir)
{
    std::string dir = szDir;
    while (access(dir.c_str(), W_OK) != 0) {
        const size_t slash = dir.rfind('/');
        if (errno != ENOENT || slash == std::string::npos || dir == "/")
            return errno;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return 0;
}

} // namespace

int UPDTCheckPlacesWritable(const UPDT_RUN_OPTIONS &options)
{
    // A group update keeps no backup and hands nothing over: it writes only its records.
    if (gGroupUpdate)
        return UPDT_OK;
    // The volume takes the boot images' backup and, but in a small update, the system archive.
    const bool volumeWritten = !options.smallUpdate || options.bootPartitions || gEmmcBoot;
    const char *const rgszDirs[] = {gszPatchDir, volumeWritten ? gszVolume : nullptr};
    for (const char *szDir : rgszDirs) {
        const int reason = szDir != nullptr ? UnwritableReason(szDir) : 0;
        if (reason == 0)
            continue;
        const std::string volume = VolumeOf(szDir);
        syslog(LOG_ERR, "%s:%d [%s] cannot be written (%s): the volume [%s] takes what this run writes, and the run "
               "is refused before any change", VLIBC_MODULE, __LINE__, szDir, strerror(reason), volume.c_str());
        char szMessage[512];
        snprintf(szMessage, sizeof(szMessage), kUnwritableVolumeFormat, volume.c_str(), strerror(reason));
        UPDTSetExtraMessage(szMessage);
        return UPDT_ERR_BACKUP;
    }
    return UPDT_OK;
}

bool UPDTIsNoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

int UPDTRefuseForNoRoomInTmp(const char *szTemporary, int err, const char *szWhat)
{
    syslog(LOG_ERR, "%s:%d [%s] cannot be written (%s): \"/tmp\" has no room left for the run's temporaries, so %s; "
           "the patch is not at fault", VLIBC_MODULE, __LINE__, szTemporary, strerror(err), szWhat);
    char szMessage[512];
    snprintf(szMessage, sizeof(szMessage), kNoRoomInTmpFormat, strerror(err));
    UPDTSetExtraMessage(szMessage);
    return UPDT_ERR_INSTALL_OR_SPACE;
}
