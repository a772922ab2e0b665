/* Helpers shared by the process sources of the support library. */
#ifndef PROC_INTERNAL_H
#define PROC_INTERNAL_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

/* waitpid without options, repeated while a signal interrupts it. */
inline pid_t ProcWaitRetry(pid_t pid, int *pStatus)
{
    pid_t waited;
    do {
        waited = waitpid(pid, pStatus, 0);
    } while (waited == -1 && errno == EINTR);
    return waited;
}

/* "/dev/null" onto descriptors 0, 1 and 2; they stay as they are when it cannot be opened. */
inline void ProcNullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

/* Heap vector {szPath, the arguments up to a null pointer, NULL} for execv; null when it cannot
 * be allocated. Free it with free(). */
inline char **ProcArgvFromList(const char *szPath, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *) != nullptr) {
        ++count;
    }
    va_end(counting);

    auto argv = static_cast<char **>(malloc((count + 2) * sizeof(char *)));
    if (argv == nullptr) {
        return nullptr;
    }
    // execv takes char *const[] but does not write the strings.
    argv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = const_cast<char *>(va_arg(args, const char *));
    }
    argv[count + 1] = nullptr;
    return argv;
}

#endif
