/* Helpers shared by the support library's own sources; not part of its interface. */
#ifndef VLIBC_INTERNAL_H
#define VLIBC_INTERNAL_H

#include <syslog.h>

#include "vlibc_error.h"

/* VLIBC_MODULE is the source file's name without its extension, set by the build. */
#ifndef VLIBC_MODULE
#error "VLIBC_MODULE must be defined by the build"
#endif

/* Records code with this module and line in the calling thread's error state. */
#define VLIBC_RECORD(code) VLIBCErrorSet((code), VLIBC_MODULE, __LINE__)

/* Parameter check of the operations that also log the failed condition: szCondition is the
 * condition's text as the log line must show it, value the tested value as a signed int. */
#define VLIBC_LOG_BAD_ARGUMENT(szCondition, value)                                            \
    do {                                                                                      \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", VLIBC_MODULE, __LINE__,        \
               (szCondition), (int)(value));                                                  \
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);                                                \
    } while (0)

#endif
