/* Another local user, inside the sandbox: started as root, it becomes the user UID (no groups) and
 * then plants a name the update program uses, or races it for that name.
 *   planter UID file PATH TEXT     a regular file of that user holding TEXT (mode 0666)
 *   planter UID dir PATH           a directory of that user with a file and a link inside
 *   planter UID fifo PATH          a FIFO
 *   planter UID link PATH TARGET   a symbolic link
 *   planter UID race PATH TEXT LOG until ended by SIGTERM: makes PATH a file of its own holding
 *                                  TEXT whenever the name is free, and writes TEXT into whatever
 *                                  file at PATH it can open for writing. Every file it made stays
 *                                  open (the oldest are looked at and closed beyond 256), and
 *                                  whatever else it finds in one of them at the end (something the
 *                                  program wrote) is appended to LOG, as is every file of another
 *                                  user it managed to write into. LOG stays empty when the name
 *                                  never served anyone but this user.
 *   planter UID dwell PATH LOG     until ended by SIGTERM: keeps entering PATH, so that its working
 *                                  directory holds busy whatever is mounted there while it can
 *                                  reach it; appends to LOG when it found itself inside a mount
 *                                  there. Prints "ready" after its first try.
 *   planter UID fill PATH LOG      makes PATH a directory of its own and, until ended by SIGTERM,
 *                                  keeps making and removing files in it (1024 names at
 *                                  most) through a descriptor held open,
 *                                  wherever the directory is moved; prints "ready" once it is
 *                                  there. LOG gets nothing: the argument keeps the race's form.
 *   planter UID lock PATH LOG      until ended by SIGTERM: opens each regular file it finds at PATH
 *                                  for reading (anyone may) and holds an exclusive flock on it,
 *                                  the one there at the start and every one that takes the name
 *                                  later. Prints "ready" once it holds the first. LOG gets
 *                                  nothing: the argument keeps the race's form.
 *   planter UID hardlink PATH TARGET  a hard link at PATH to TARGET, a file of another user's; a
 *                                  kernel that protects hard links may refuse it (EPERM), and
 *                                  then the command exits 0: the attempt is what counts
 *   planter UID use-up DIR [names] makes DIR a directory of its own and fills the file system it
 *                                  lies on: one file written until no byte is left, then, with
 *                                  "names", empty files until no inode is left either; exits 0
 *                                  once the file system refused more for want of room
 *   planter UID sem-make           the boot-device lock's semaphore set, mode 0666, left at 0
 *   planter UID sem-take           takes the boot-device lock's semaphore without undo and exits
 *   planter UID sem-exhaust        makes private semaphore sets until the kernel refuses more
 *                                  (ENOSPC), and leaves them all
 * A planted name is made before the program starts: the command exits when it is there (race
 * prints "ready" once it has had its first try at the name). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#define SEM_KEY 0x09335808
#define MAX_KEPT 256
#define MAX_FILLED 1024
#define MAX_LOCKED 256

static volatile sig_atomic_t gStop = 0;

static void Stop(int signal)
{
    (void)signal;
    gStop = 1;
}

static int BecomeUser(uid_t uid)
{
    return setgroups(0, NULL) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 ? 0 : -1;
}

static int WriteText(int fd, const char *szText)
{
    const size_t length = strlen(szText);
    return pwrite(fd, szText, length, 0) == (ssize_t)length ? 0 : -1;
}

static int MakeFile(const char *szPath, const char *szText)
{
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0 || WriteText(fd, szText) != 0)
        return -1;
    return close(fd);
}

static int MakeDirectory(const char *szPath)
{
    char szInside[4096];
    if (mkdir(szPath, 0777) != 0 || chmod(szPath, 0777) != 0)
        return -1;
    snprintf(szInside, sizeof(szInside), "%s/inside", szPath);
    if (MakeFile(szInside, "planted\n") != 0)
        return -1;
    snprintf(szInside, sizeof(szInside), "%s/out", szPath);
    return symlink("/etc", szInside);
}

/* What one of its own files holds, when that is not the text it wrote: appended to the log. */
static void CheckKept(int fd, const char *szText, FILE *pLog)
{
    char buffer[4096];
    const ssize_t length = pread(fd, buffer, sizeof(buffer) - 1, 0);
    if (length < 0)
        return;
    buffer[length] = '\0';
    if (strcmp(buffer, szText) != 0) {
        fprintf(pLog, "in a file of its own: [%s]\n", buffer);
        fflush(pLog);
        WriteText(fd, szText);
        ftruncate(fd, (off_t)strlen(szText));
    }
}

static int Race(const char *szPath, const char *szText, const char *szLog)
{
    FILE *pLog = fopen(szLog, "a");
    if (pLog == NULL)
        return 1;
    signal(SIGTERM, Stop);
    int kept[MAX_KEPT];
    int count = 0;
    int ready = 0;
    while (!gStop) {
        int fd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            WriteText(fd, szText);
            if (count == MAX_KEPT) {
                CheckKept(kept[0], szText, pLog);
                close(kept[0]);
                memmove(kept, kept + 1, sizeof(kept[0]) * (MAX_KEPT - 1));
                --count;
            }
            kept[count++] = fd;
        } else if ((fd = open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK)) >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != getuid() && WriteText(fd, szText) == 0) {
                fprintf(pLog, "wrote into a file of user %u\n", (unsigned)st.st_uid);
                fflush(pLog);
            }
            close(fd);
        }
        if (!ready) {
            printf("ready\n");
            fflush(stdout);
            ready = 1;
        }
        sched_yield();
    }
    for (int i = 0; i < count; ++i)
        CheckKept(kept[i], szText, pLog);
    return fclose(pLog) == 0 ? 0 : 1;
}

static int Dwell(const char *szPath, const char *szLog)
{
    FILE *pLog = fopen(szLog, "a");
    if (pLog == NULL)
        return 1;
    signal(SIGTERM, Stop);
    int ready = 0;
    int logged = 0;
    while (!gStop) {
        struct stat here, parent;
        if (chdir(szPath) == 0 && stat(".", &here) == 0 && stat("..", &parent) == 0 && here.st_dev != parent.st_dev &&
            !logged) {
            fprintf(pLog, "inside what is mounted at %s\n", szPath);
            fflush(pLog);
            logged = 1;
        }
        if (!ready) {
            printf("ready\n");
            fflush(stdout);
            ready = 1;
        }
        sched_yield();
    }
    return fclose(pLog) == 0 ? 0 : 1;
}

static int Fill(const char *szPath)
{
    signal(SIGTERM, Stop);
    if (mkdir(szPath, 0777) != 0 || chmod(szPath, 0777) != 0)
        return 1;
    const int dirFd = open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dirFd < 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    /* A writer that never stops, over a bounded set of names: however slow the program under test
     * (sanitizers, an emulator), the directory never holds more than MAX_FILLED entries. */
    for (unsigned long serial = 0; !gStop; ++serial) {
        char szName[32];
        snprintf(szName, sizeof(szName), "f%lu", serial % MAX_FILLED);
        const int fd = openat(dirFd, szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0)
            close(fd);
        else if (errno != EEXIST || unlinkat(dirFd, szName, 0) != 0)
            sched_yield();
    }
    return 0;
}

static int IsOutOfRoom(int err) { return err == ENOSPC || err == EDQUOT; }

static int UseUp(const char *szDir, int names)
{
    static char block[65536];
    char szPath[4096];
    if (mkdir(szDir, 0700) != 0)
        return -1;
    snprintf(szPath, sizeof(szPath), "%s/space", szDir);
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0)
        return IsOutOfRoom(errno) ? 0 : -1;
    while (write(fd, block, sizeof(block)) > 0)
        ;
    const int err = errno;
    close(fd);
    if (!IsOutOfRoom(err))
        return -1;
    for (unsigned long serial = 0; names; ++serial) {
        snprintf(szPath, sizeof(szPath), "%s/n%lu", szDir, serial);
        const int name = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (name < 0)
            return IsOutOfRoom(errno) ? 0 : -1;
        close(name);
    }
    return 0;
}

/* Whether the file open as fd is one of the count files held in held[]. */
static int IsHeld(int fd, const int *held, int count)
{
    struct stat st, other;
    if (fstat(fd, &st) != 0)
        return 1;
    for (int i = 0; i < count; ++i) {
        if (fstat(held[i], &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
            return 1;
    }
    return 0;
}

static int Lock(const char *szPath)
{
    signal(SIGTERM, Stop);
    int held[MAX_LOCKED];
    int count = 0;
    while (!gStop) {
        const int fd = open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && count < MAX_LOCKED && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !IsHeld(fd, held, count) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held[count++] = fd;
            if (count == 1) {
                printf("ready\n");
                fflush(stdout);
            }
        } else if (fd >= 0) {
            close(fd);
        }
        sched_yield();
    }
    return 0;
}

static int HardLink(const char *szPath, const char *szTarget)
{
    return link(szTarget, szPath) == 0 || errno == EPERM ? 0 : -1;
}

static int SemMake(void) { return semget(SEM_KEY, 1, IPC_CREAT | 0666) >= 0 ? 0 : -1; }

static int SemTake(void)
{
    int semId = semget(SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0 && semctl(semId, 0, SETVAL, 1) != 0)
        return -1;
    if (semId < 0)
        semId = semget(SEM_KEY, 1, 0);
    struct sembuf take = {0, -1, IPC_NOWAIT};
    return semId >= 0 && semop(semId, &take, 1) == 0 ? 0 : -1;
}

static int SemExhaust(void)
{
    while (semget(IPC_PRIVATE, 1, 0600) >= 0)
        ;
    return errno == ENOSPC ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: planter UID ACTION [ARGS...]\n");
        return 2;
    }
    if (BecomeUser((uid_t)strtoul(argv[1], NULL, 10)) != 0) {
        perror("planter: setresuid");
        return 2;
    }
    const char *szAction = argv[2];
    int result = -1;
    if (strcmp(szAction, "file") == 0 && argc == 5)
        result = MakeFile(argv[3], argv[4]);
    else if (strcmp(szAction, "dir") == 0 && argc == 4)
        result = MakeDirectory(argv[3]);
    else if (strcmp(szAction, "fifo") == 0 && argc == 4)
        result = mkfifo(argv[3], 0666);
    else if (strcmp(szAction, "link") == 0 && argc == 5)
        result = symlink(argv[4], argv[3]);
    else if (strcmp(szAction, "race") == 0 && argc == 6)
        return Race(argv[3], argv[4], argv[5]);
    else if (strcmp(szAction, "dwell") == 0 && argc == 5)
        return Dwell(argv[3], argv[4]);
    else if (strcmp(szAction, "fill") == 0 && argc == 5)
        return Fill(argv[3]);
    else if (strcmp(szAction, "use-up") == 0 && (argc == 4 || (argc == 5 && strcmp(argv[4], "names") == 0)))
        result = UseUp(argv[3], argc == 5);
    else if (strcmp(szAction, "lock") == 0 && argc == 5)
        return Lock(argv[3]);
    else if (strcmp(szAction, "hardlink") == 0 && argc == 5)
        result = HardLink(argv[3], argv[4]);
    else if (strcmp(szAction, "sem-make") == 0)
        result = SemMake();
    else if (strcmp(szAction, "sem-take") == 0)
        result = SemTake();
    else if (strcmp(szAction, "sem-exhaust") == 0)
        result = SemExhaust();
    else {
        fprintf(stderr, "planter: unknown action %s\n", szAction);
        return 2;
    }
    if (result != 0) {
        perror(szAction);
        return 1;
    }
    return 0;
}
