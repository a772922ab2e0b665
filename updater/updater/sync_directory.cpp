// A directory's entries on disk: what a rename or a new name in it did outlives a power cut.
#include <fcntl.h>
#include <unistd.h>

#include "updater.h"

bool UPDTSyncDirectory(const char *szDir)
{
    const UpdtFdScope dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.Get() >= 0 && fsync(dir.Get()) == 0;
}
