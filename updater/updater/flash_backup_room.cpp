// The room the flash backup needs on the patch's volume against what is free there, measured
// before the backup starts, so that a failed backup can say whether the volume was too full.
#include <inttypes.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include "flash_internal.h"
#include "updater.h"

UpdtBackupRoom UPDTFlashBackupRoom(const FIS_ENTRY *pEntries, int count)
{
    UpdtBackupRoom room = {0, 0, false};
    for (int i = 0; pEntries != nullptr && i < count; ++i)
        room.needed += pEntries[i].size;
    struct statvfs st;
    room.known = statvfs(gszPatchDir, &st) == 0;
    if (room.known)
        room.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return room;
}

void UPDTLogBackupRoom(const UpdtBackupRoom &room)
{
    const std::string dir = FlashBackupDir();
    if (!room.known) {
        syslog(LOG_ERR, "%s:%d the backup into [%s] needs %" PRIu64 " bytes; the room free there is not known",
               VLIBC_MODULE, __LINE__, dir.c_str(), room.needed);
    } else if (room.available < room.needed) {
        syslog(LOG_ERR,
               "%s:%d the backup into [%s] needs %" PRIu64 " bytes, and only %" PRIu64
               " were free when it started: make room on the volume and run the update again",
               VLIBC_MODULE, __LINE__, dir.c_str(), room.needed, room.available);
    } else {
        syslog(LOG_ERR,
               "%s:%d the backup into [%s] needs %" PRIu64 " bytes, and %" PRIu64
               " were free when it started: the lines above say what failed",
               VLIBC_MODULE, __LINE__, dir.c_str(), room.needed, room.available);
    }
}
