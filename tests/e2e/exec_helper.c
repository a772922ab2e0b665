/* Starts a program the way some callers do: with SIGCHLD ignored, or with no arguments at all. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int i = 1;
    int noArgv = 0;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--ignore-sigchld") == 0)
            signal(SIGCHLD, SIG_IGN);
        else if (strcmp(argv[i], "--no-argv") == 0)
            noArgv = 1;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: exec-helper [--ignore-sigchld] [--no-argv] PROGRAM [ARGS...]\n");
        return 2;
    }
    char *empty[] = {NULL};
    execv(argv[i], noArgv ? empty : argv + i);
    perror(argv[i]);
    return 127;
}
