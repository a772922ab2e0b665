/* Switching the process to another user's credentials and back to root. All operations
 * return 1 for success and 0 for failure, which they log to syslog (auth, err). */
#ifndef VLIBC_CREDENTIALS_H
#define VLIBC_CREDENTIALS_H

#include <pwd.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#else
#include <stdbool.h>
#endif

int CredentialsInitGroups(const char *szName, gid_t gid);
/* Effective gid, then effective uid, each only when it differs; real and saved ids stay. */
int CredentialsSetEffective(uid_t uid, gid_t gid);
/* 1 when an executable file with these ids leads to an effective-only switch (group 1). */
int CredentialsIsEffectiveOnly(uid_t uid, gid_t gid);

/* Takes the entry's group list and ids: all of them, or the effective ones only. */
int SetCredentials(struct passwd entry, bool effectiveOnly);
int SetCredentialsByName(const char *szName, int effectiveOnly);
/* As the owner of the file at szPath (of the link itself when followLinks is 0). */
int SetCredentialsByExecutable(const char *szPath, int followLinks);

/* Regain root first, then as the matching Set operation. */
int ResetCredentials(struct passwd entry, bool effectiveOnly);
int ResetCredentialsByName(const char *szName, int effectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, int followLinks);

#ifdef __cplusplus
}

int SetCredentialsByNameStr(const std::string &name, int effectiveOnly);
int SetCredentialsByExecutableStr(const std::string &path, int followLinks);
int ResetCredentialsByNameStr(const std::string &name, int effectiveOnly);
int ResetCredentialsByExecutableStr(const std::string &path, int followLinks);
#endif

#endif
