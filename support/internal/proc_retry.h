/* The retry pattern of the descriptor and stream helpers. */
#ifndef PROC_RETRY_H
#define PROC_RETRY_H

#include <errno.h>

/* Calls attempt() up to three times while it fails with EINTR (failed(result) and errno EINTR)
 * and returns its last result; errno is put back as it was on entry. */
template <typename Attempt, typename Failed>
auto ProcRetryOnInterrupt(Attempt attempt, Failed failed)
{
    const int savedErrno = errno;
    decltype(attempt()) result;
    for (int tries = 0; tries < 3; ++tries) {
        errno = 0;
        result = attempt();
        if (!failed(result) || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}

#endif
