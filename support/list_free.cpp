/*
 * The list and its texts live in one malloc block, so one free releases everything.
 */
#include <stdlib.h>

#include "vlibc_list.h"

extern "C" void VLIBCListFree(VLIBC_LIST *pList) { free(pList); }
