/* Umbrella header of the support library: every public header, one line each. */
#ifndef VLIBC_H
#define VLIBC_H

#include "vlibc_error.h"
#include "quor_boot.h"
#include "vlibc_list.h"
#include "vlibc_unicode.h"
#include "vlibc_file.h"

#endif
