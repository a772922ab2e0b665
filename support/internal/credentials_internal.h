/* Helpers of the credential sources: their log lines, the lookup buffer, and the lookups in the
 * user and group files. */
#ifndef CREDENTIALS_INTERNAL_H
#define CREDENTIALS_INTERNAL_H

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "vlibc_heap.h"

/* Credential failures go to the auth facility. */
#define CRED_LOG(...) syslog(LOG_AUTH | LOG_ERR, __VA_ARGS__)

/* Text of an error number, written into a buffer of its own. */
struct CredErrorText {
    char buf[8192] = {};
    const char *Of(int err) { return strerror_r(err, buf, sizeof(buf)); }
};

/* Heap buffer for the entries of the user and group files; data is null (and logged) when it
 * cannot be had. */
struct CredLookupBuffer {
    size_t size;
    VLIBCHeapPtr<char> data;

    CredLookupBuffer() : size(LookupSize()), data(VLIBCHeapAlloc<char>(size))
    {
        if (!data) {
            LogNoMemory(size);
        }
    }

    /* Doubles the buffer for an entry that did not fit; false (logged) when memory is short. */
    bool Grow()
    {
        char *pBigger = static_cast<char *>(realloc(data.get(), size * 2));
        if (pBigger == nullptr) {
            LogNoMemory(size * 2);
            return false;
        }
        data.release();
        data.reset(pBigger);
        size *= 2;
        return true;
    }

private:
    static void LogNoMemory(size_t size)
    {
        CredErrorText text;
        CRED_LOG("ERROR: malloc(%ld) [%s]", static_cast<long>(size), text.Of(errno));
    }
    static size_t LookupSize()
    {
        const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        return size == -1 ? 16384 : static_cast<size_t>(size);
    }
};

/* The user and group databases are the files "/etc/passwd" and "/etc/group", read here as the C
 * library's "files" source reads them (blank lines, comments and unreadable lines skipped; names
 * starting with '+' or '-' never match), so that a static program loads no shared NSS module at
 * run time. Each returns 0, or the error number of a file that cannot be read; a user that is
 * not found leaves pFound null. The entry's strings lie in buffer. */
int CredUserByName(const char *szName, CredLookupBuffer &buffer, struct passwd &entry, struct passwd *&pFound);
int CredUserById(uid_t uid, CredLookupBuffer &buffer, struct passwd &entry, struct passwd *&pFound);
/* The group list initgroups would set: gid first, then every other group listing the user as a
 * member, in the file's order, at most sysconf(_SC_NGROUPS_MAX). A missing "/etc/group" adds none. */
int CredGroupList(const char *szName, gid_t gid, std::vector<gid_t> &groups);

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
