/* rss_launcher PROGRAM [ARGS...]
 * Runs PROGRAM, waits for it with wait4 and prints on standard error its peak resident memory:
 * "rss-own-kib N" (the program's own high-water mark, read at its exit, so that the programs it
 * starts are not counted) and "rss-wait4-kib N" (wait4's ru_maxrss, which also takes in the
 * largest child it reaped). Exits with the program's exit status. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* VmHWM of a process that is stopped at its exit, in KiB; -1 when unreadable. */
static long OwnPeakKib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE *status = fopen(path, "r");
    if (status == NULL)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status) != NULL) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    }
    fclose(status);
    return kib;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return 2;
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    long ownKib = -1;
    struct rusage usage;
    for (;;) {
        memset(&usage, 0, sizeof(usage));
        pid_t waited = wait4(pid, &status, 0, &usage);
        if (waited < 0 && errno == EINTR)
            continue;
        if (waited != pid)
            return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int forward = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            ownKib = OwnPeakKib(pid);
        else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP)
            forward = WSTOPSIG(status); /* a signal meant for the program */
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)forward);
    }
    fprintf(stderr, "rss-own-kib %ld\nrss-wait4-kib %ld\n", ownKib, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
