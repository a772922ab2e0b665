/* Umbrella header of the support library: every public header, one line each. */
#ifndef VLIBC_H
#define VLIBC_H

#include "vlibc_error.h"
#include "quor_boot.h"
#include "vlibc_list.h"
#include "vlibc_unicode.h"
#include "vlibc_file.h"
#include "vlibc_proc.h"
#include "vlibc_file_lock.h"
#include "vlibc_credentials.h"
#include "quor_fs.h"
#include "quor_volume.h"
#include "quor_conf.h"
#include "quor_disk.h"
#include "quor_cksum.h"
#include "quor_mtd.h"
#include "quor_external.h"
#include "quor_service.h"

#endif
