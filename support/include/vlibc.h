/* Umbrella header of the support library: every public header, one line each. */
#ifndef VLIBC_H
#define VLIBC_H

#include "vlibc_error.h"

#endif
