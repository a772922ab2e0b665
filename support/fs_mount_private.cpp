// A mount namespace of the process's own for the mounts that no other user may reach.
#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>

#include "quor_fs.h"
#include "vlibc_internal.h"

namespace {

// Set once the process is in a namespace of its own; a forked child inherits both.
bool gMountsPrivate = false;

} // namespace

extern "C" int QUORFSMountsMakePrivate(void)
{
    if (gMountsPrivate)
        return 0;
    if (unshare(CLONE_NEWNS) != 0) {
        syslog(LOG_ERR, "%s:%d no mount namespace of the program's own [%m]", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // The copied mounts would otherwise stay peers of the originals, and a mount made here would
    // appear in every namespace that shares them.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        syslog(LOG_ERR, "%s:%d the program's mounts cannot be kept from others [%m]", VLIBC_MODULE, __LINE__);
        return -1;
    }
    gMountsPrivate = true;
    return 0;
}
