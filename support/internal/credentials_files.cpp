#include <stdio.h>

#include <functional>
#include <new>

#include "credentials_internal.h"
#include "vlibc_fd.h"

namespace {

constexpr const char *kPasswdPath = "/etc/passwd";
constexpr const char *kGroupPath = "/etc/group";

template <typename Entry>
using EntryReader = int (*)(FILE *, Entry *, char *, size_t, Entry **);

// Reads the file's entries in order until matches answers true. Returns 0 with pFound at the
// matching entry, or null at the end of the file; else the error number. An entry longer than
// the buffer grows it and is read again.
template <typename Entry>
int FindEntry(const char *szPath, EntryReader<Entry> read, CredLookupBuffer &buffer,
              const std::function<bool(const Entry &)> &matches, Entry &entry, Entry *&pFound)
{
    pFound = nullptr;
    VLIBCStreamPtr file(fopen(szPath, "re"));
    if (!file) {
        return errno;
    }
    for (;;) {
        Entry *pRead = nullptr;
        const int rc = read(file.get(), &entry, buffer.data.get(), buffer.size, &pRead);
        if (rc == ERANGE) {
            if (!buffer.Grow()) {
                return ENOMEM;
            }
        } else if (rc == ENOENT) { // the end of the file, unless reading it failed
            return ferror(file.get()) ? EIO : 0;
        } else if (rc != 0) {
            return rc;
        } else if (matches(entry)) {
            pFound = &entry;
            return 0;
        }
    }
}

bool IsCompatName(const char *szName) { return szName[0] == '+' || szName[0] == '-'; }

bool ListsMember(const group &entry, const char *szName)
{
    for (char **ppMember = entry.gr_mem; *ppMember != nullptr; ++ppMember) {
        if (strcmp(*ppMember, szName) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int CredUserByName(const char *szName, CredLookupBuffer &buffer, passwd &entry, passwd *&pFound)
{
    return FindEntry<passwd>(
        kPasswdPath, fgetpwent_r, buffer,
        [&](const passwd &user) { return !IsCompatName(szName) && strcmp(user.pw_name, szName) == 0; }, entry,
        pFound);
}

int CredUserById(uid_t uid, CredLookupBuffer &buffer, passwd &entry, passwd *&pFound)
{
    return FindEntry<passwd>(
        kPasswdPath, fgetpwent_r, buffer,
        [&](const passwd &user) { return user.pw_uid == uid && !IsCompatName(user.pw_name); }, entry, pFound);
}

int CredGroupList(const char *szName, gid_t gid, std::vector<gid_t> &groups)
{
    CredLookupBuffer buffer;
    if (!buffer.data) {
        return ENOMEM;
    }
    const long limit = sysconf(_SC_NGROUPS_MAX);
    try {
        groups.assign(1, gid);
        group entry {};
        group *pFound = nullptr;
        const int rc = FindEntry<group>(
            kGroupPath, fgetgrent_r, buffer,
            [&](const group &other) {
                if (other.gr_gid != gid && ListsMember(other, szName) &&
                    (limit <= 0 || groups.size() < static_cast<size_t>(limit))) {
                    groups.push_back(other.gr_gid);
                }
                return false;
            },
            entry, pFound);
        return rc == ENOENT ? 0 : rc; // no group file: no further groups
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}
