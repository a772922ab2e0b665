#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "conf_markers.h"
#include "vlibc_file.h"
#include "vlibc_internal.h"

namespace {

// Root's markers are made readable by everyone and writable by root alone.
constexpr mode_t kMarkerMode = 0644;

bool MadeByRoot(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Another user cannot have made it, changed it, or reached it through a link of their own: a
// hard link another user made to a file of root's would otherwise count as root's marker.
bool IsRootsAlone(const struct stat &st)
{
    return MadeByRoot(st) && (st.st_mode & 022) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink == 1);
}

void LogIgnored(const char *szMarker, const struct stat &st)
{
    if (!MadeByRoot(st))
        syslog(LOG_ERR, "%s:%d marker [%s] belongs to user %u, not root: ignored", VLIBC_MODULE, __LINE__, szMarker,
               static_cast<unsigned>(st.st_uid));
    else
        syslog(LOG_ERR, "%s:%d marker [%s] has %u links and mode %03o, not root's alone: ignored", VLIBC_MODULE,
               __LINE__, szMarker, static_cast<unsigned>(st.st_nlink), static_cast<unsigned>(st.st_mode & 07777));
}

} // namespace

int ConfMarkerPresent(const char *szMarker, int regularOnly)
{
    struct stat st;
    if (lstat(szMarker, &st) != 0)
        return 0;
    if (!MadeByRoot(st)) {
        LogIgnored(szMarker, st);
        return 0;
    }
    // Root's link: what it names decides, as for any marker of root's.
    if (S_ISLNK(st.st_mode) && stat(szMarker, &st) != 0)
        return 0;
    if (!IsRootsAlone(st)) {
        LogIgnored(szMarker, st);
        return 0;
    }
    return !regularOnly || S_ISREG(st.st_mode) ? 1 : 0;
}

int ConfMarkerMake(const char *szMarker)
{
    struct stat st;
    const bool taken = lstat(szMarker, &st) == 0;
    // Root's own link, directory or FIFO stays what it is: touched as before, never written through.
    if (taken && MadeByRoot(st) && !S_ISREG(st.st_mode))
        return VLIBCFileTouch(szMarker);
    if (taken && IsRootsAlone(st))
        return 0;
    // Made exactly, whatever the caller's file-mode mask: a marker others may write is no marker.
    const int fd = VLIBCFileReplaceRegular(szMarker, O_WRONLY, kMarkerMode);
    if (fd < 0)
        return -1;
    close(fd);
    if (taken && !MadeByRoot(st))
        syslog(LOG_ERR, "%s:%d marker [%s] of user %u replaced by root's", VLIBC_MODULE, __LINE__, szMarker,
               static_cast<unsigned>(st.st_uid));
    else if (taken)
        syslog(LOG_ERR, "%s:%d marker [%s] with %u links and mode %03o replaced by root's alone", VLIBC_MODULE,
               __LINE__, szMarker, static_cast<unsigned>(st.st_nlink), static_cast<unsigned>(st.st_mode & 07777));
    return 0;
}
