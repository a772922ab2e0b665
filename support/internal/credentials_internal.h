/* Helpers of the credential sources: their log lines and the lookup buffer. */
#ifndef CREDENTIALS_INTERNAL_H
#define CREDENTIALS_INTERNAL_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>

/* Credential failures go to the auth facility. */
#define CRED_LOG(...) syslog(LOG_AUTH | LOG_ERR, __VA_ARGS__)

/* Text of an error number, written into a buffer of its own. */
struct CredErrorText {
    char buf[8192] = {};
    const char *Of(int err) { return strerror_r(err, buf, sizeof(buf)); }
};

/* Heap buffer for getpwnam_r and getpwuid_r; data is null (and logged) when it cannot be had. */
struct CredLookupBuffer {
    size_t size;
    std::unique_ptr<char, decltype(&free)> data;

    CredLookupBuffer() : size(LookupSize()), data(static_cast<char *>(malloc(size)), free)
    {
        if (!data) {
            CredErrorText text;
            CRED_LOG("ERROR: malloc(%ld) [%s]", static_cast<long>(size), text.Of(errno));
        }
    }

private:
    static size_t LookupSize()
    {
        const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        return size == -1 ? 16384 : static_cast<size_t>(size);
    }
};

/* A missing user name fails with a log line instead of reaching the C library. */
inline bool CredNameGiven(const char *szName)
{
    if (szName == nullptr) {
        CRED_LOG("ERROR: name shall NOT be NULL");
        return false;
    }
    return true;
}

#endif
