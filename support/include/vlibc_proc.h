/* Child processes: fork with options, programs run by path, pipes to and from programs, and
 * descriptor and stream helpers that retry interrupted calls. */
#ifndef VLIBC_PROC_H
#define VLIBC_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a forked child does before it returns; applied in a fixed order, not in bit order. */
#define VLIBC_FORK_NULL_STDIO 0x01u  /* "/dev/null" on descriptors 0, 1 and 2 */
#define VLIBC_FORK_CLOSE_LOCKS 0x02u /* close the calling thread's lock files */
#define VLIBC_FORK_CLOSE_FDS 0x04u   /* close the lock files and every descriptor from 3 up */
#define VLIBC_FORK_CLEAR_ENV 0x08u   /* empty environment but PATH */
#define VLIBC_FORK_CHDIR_ROOT 0x10u
#define VLIBC_FORK_SETSID 0x20u
#define VLIBC_FORK_DETACH 0x40u      /* fork twice; only the grandchild goes on */
#define VLIBC_FORK_NICE_ZERO 0x80u
/* VLIBCProcExecl only: run the program with the credentials of its file's owner. */
#define VLIBC_EXEC_AS_OWNER 0x100u

/* Parent: the child's pid, or with VLIBC_FORK_DETACH 1 when the intermediate child ended well
 * and -1 otherwise. Child: 0. Fork failure: -1 with VLIBC_ERR_FORK. */
int VLIBCProcForkEx(unsigned int options);
/* Plain fork whose child gets "/dev/null" on its standard descriptors. */
pid_t VLIBCProcFork(void);
/* Runs szPath (no PATH search, no shell) with the arguments up to a null pointer and waits:
 * the exit code, 255 when the program could not run, 0 when the child was reaped elsewhere,
 * or -1 with VLIBC_ERR_SYSTEM. */
int VLIBCProcExecl(const char *szPath, unsigned int options, ...);
/* VLIBCProcExecl with the options 0xBB; the first null argument ends the list. */
int VLIBCProcExeclQuiet(const char *szPath, const char *szArg1, const char *szArg2,
                        const char *szArg3, const char *szArg4);

/* 1 when the process exists (also when it may not be signalled), else 0. */
int VLIBCProcIsAlive(pid_t pid);
/* The number in a pid file, 0 when it holds none, -1 for a null path or an unreadable file. */
int VLIBCProcPidFileRead(const char *szPath);

/* read, write and fgets with up to three attempts on EINTR; errno is left as it was. */
ssize_t VLIBCProcRead(int fd, void *pBuf, size_t cbBuf);
ssize_t VLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf);
char *VLIBCProcFgets(char *szBuf, int cbBuf, FILE *pStream);

/* Runs szPath with argv (argv[0] is the program's name) and gives one end of a pipe to it as a
 * stream. Mode letters: exactly one of "r" and "w"; "e" keeps close-on-exec on the caller's end;
 * "p" runs the program as its file's owner; "B" (stdout and stderr) and "E" (stderr only) choose
 * what a read-mode child sends into the pipe. Close the stream with VLIBCProcPclose only. */
FILE *VLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]);
/* VLIBCProcPopenArgv with the vector {szPath, arguments..., NULL}. */
FILE *VLIBCProcPopen(const char *szPath, const char *szMode, ...);
/* Closes the stream and waits for its child: the raw wait status, 0 when the child was reaped
 * elsewhere, or -1 with VLIBC_ERR_PCLOSE (a stream not opened here stays open). */
int VLIBCProcPclose(FILE *pStream);

/* Spin lock of the process-wide list of pipe children; held across fork. */
void VLIBCProcPopenLock(void);
void VLIBCProcPopenUnlock(void);
/* Start-up constructor: releases the list lock in every forked child. */
void VLIBCProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
