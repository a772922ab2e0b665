// Shared by the flash sources of the updater module: constants, FIS records, the backup
// folder's files and the comparison of a file with a flash device.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "updater.h"

// Erase requests go in steps of this size; a device erase block above it cannot be handled.
inline constexpr uint32_t kFlashEraseStep = 0x80000;
inline constexpr int kFlashWriteAttempts = 3;
inline constexpr size_t kFlashCopyChunk = 0x4000;
inline constexpr size_t kFlashVerifyChunk = 0x2000;

// The record that rewrites one FIS entry: cleared, so that no byte of an earlier name stays
// behind a shorter one, and the name cut to the 15 characters the record holds.
inline FIS_ENTRY_MODIFY FlashFisRecord(const char *szName, uint32_t base, uint32_t size, uint32_t datalen)
{
    FIS_ENTRY_MODIFY record;
    memset(&record, 0, sizeof(record));
    strncpy(record.name, szName, sizeof(record.name) - 1);
    record.flash_base = base;
    record.size = size;
    record.data_length = datalen;
    return record;
}

// "<patch directory>/b@ckup/mtd_<name>", the copy of one partition as it was before the update.
inline std::string FlashBackupPath(const char *szName)
{
    return std::string(gszPatchDir) + "/" + kFlashBackupDir + "/mtd_" + szName;
}

// Compares the first expected bytes of szDevice, read through the platform's flash reads,
// with the file szSrc, which must hold exactly that many; with countProgress each chunk
// counts as done flash work. 0 when they agree, else -1 with the difference logged.
int FlashCompareFile(const char *szSrc, const char *szDevice, int64_t expected, size_t cbChunk, bool countProgress);
