/* The ids and the group list of the calling process on one line, the groups in ascending order,
 * so that two programs that switched to the same user print the same text. */
#ifndef CREDENTIALS_IDS_H
#define CREDENTIALS_IDS_H

#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int CompareGids(const void *pLeft, const void *pRight)
{
    const gid_t left = *(const gid_t *)pLeft, right = *(const gid_t *)pRight;
    return (left > right) - (left < right);
}

static int PrintIds(void)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    static gid_t groups[65536];
    const int count = getgroups(sizeof(groups) / sizeof(groups[0]), groups);
    if (count < 0 || getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        perror("ids");
        return 1;
    }
    qsort(groups, (size_t)count, sizeof(groups[0]), CompareGids);
    printf("uid=%u/%u/%u gid=%u/%u/%u groups=", ruid, euid, suid, rgid, egid, sgid);
    for (int i = 0; i < count; ++i) {
        printf(i == 0 ? "%u" : ",%u", groups[i]);
    }
    printf("\n");
    return 0;
}

#endif
