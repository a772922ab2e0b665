// The images the flash step will write, compared before the first change with their lines in
// the patch's own "checksum.quor": an image cut short or changed after its line was made would
// otherwise be written and reported as success, and a device with a cut kernel does not start.
// A patch without a list, and an image the list does not name, are written as they are.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kListName = "checksum.quor";
// Where the comparison puts what cksum says of an image.
constexpr const char *kCksumTmp = "/tmp/cksum.tmp";

bool InPatch(const char *szFile)
{
    struct stat st;
    return szFile != nullptr && lstat((std::string(gszPatchDir) + "/" + szFile).c_str(), &st) == 0;
}

void AddImage(std::vector<std::string> &images, const char *szFile)
{
    if (std::find(images.begin(), images.end(), szFile) == images.end())
        images.emplace_back(szFile);
}

// The images of the run's tables that the flash step will write: the MTD rows marked for
// writing, and the boot images the patch holds (on the eMMC, or on dedicated boot partitions,
// whose table is the active one).
std::vector<std::string> ImagesToWrite(bool bootPartitions)
{
    std::vector<std::string> images;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCHINFO &row = gPatchInfo[i];
        if (bootPartitions ? InPatch(row.file) : row.fneedupdate == 1 && row.file != nullptr)
            AddImage(images, row.file);
    }
    for (int i = 0; !bootPartitions && gEmmcBoot && i < gEmmcPatchInfoCount; ++i) {
        if (InPatch(gEmmcPatchInfo[i].file))
            AddImage(images, gEmmcPatchInfo[i].file);
    }
    return images;
}

// What differs, in words, for the log.
std::string Difference(int result, const QUOR_CKSUM_FILE_CHECK &check)
{
    switch (result == VLIBC_ERR_CHECKSUM_MISMATCH || result == VLIBC_ERR_SAMPLE_POSITION ? check.differs : -1) {
    case QUOR_CKSUM_DIFF_SIZE:
        return "it holds " + std::to_string(check.fileSize) + " bytes, its line says " +
               std::to_string(check.lineSize);
    case QUOR_CKSUM_DIFF_SAMPLE:
        return result == VLIBC_ERR_SAMPLE_POSITION
                   ? "its line's sample position lies before the image's end"
                   : "its sample sums to " + std::to_string(check.fileSum) + ", its line says " +
                         std::to_string(check.lineSum);
    case QUOR_CKSUM_DIFF_CKSUM:
        return "cksum gives another checksum or size than its line";
    case QUOR_CKSUM_DIFF_LINE:
        return "its line lacks a field";
    default:
        char szResult[16];
        snprintf(szResult, sizeof(szResult), "0x%04X", static_cast<unsigned>(result));
        return std::string("it could not be compared with its line (error ") + szResult + ")";
    }
}

} // namespace

int UPDTCheckImagesWithList(bool bootPartitions)
{
    const std::string list = std::string(gszPatchDir) + "/" + kListName;
    struct stat st;
    if (lstat(list.c_str(), &st) != 0 && errno == ENOENT) {
        syslog(LOG_ERR, "%s:%d the patch has no [%s]: its images are written without comparing them with a list",
               VLIBC_MODULE, __LINE__, list.c_str());
        return UPDT_OK;
    }
    for (const std::string &image : ImagesToWrite(bootPartitions)) {
        QUOR_CKSUM_FILE_CHECK check;
        const int result = QUORCksumVerifyFile(gszPatchDir, image.c_str(), &check);
        if (result == 0 && check.lines == 0)
            syslog(LOG_ERR, "%s:%d image [%s] has no line in [%s]: not compared before it is written", VLIBC_MODULE,
                   __LINE__, image.c_str(), list.c_str());
        if (result == 0)
            continue;
        if (UPDTIsNoRoom(check.tmpErrno))
            return UPDTRefuseForNoRoomInTmp(kCksumTmp, check.tmpErrno,
                                            ("image [" + image + "] cannot be compared with its line").c_str());
        if (check.tmpErrno != 0)
            syslog(LOG_ERR, "%s:%d [%s] cannot be written (%s): image [%s] cannot be compared with its line in [%s], "
                   "and the run is refused", VLIBC_MODULE, __LINE__, kCksumTmp, strerror(check.tmpErrno),
                   image.c_str(), list.c_str());
        else if (result == VLIBC_ERR_OPEN && check.lines == 0)
            syslog(LOG_ERR, "%s:%d the patch's list [%s] cannot be read: its images cannot be compared with it",
                   VLIBC_MODULE, __LINE__, list.c_str());
        else if (check.badLine != 0)
            syslog(LOG_ERR,
                   "%s:%d line %d of the patch's list [%s] is no list line (empty, short of a field, or a \"#\" "
                   "line that is not its totals): its images cannot be compared with it; the patch is refused",
                   VLIBC_MODULE, __LINE__, check.badLine, list.c_str());
        else
            syslog(LOG_ERR, "%s:%d image [%s] is not what its line in [%s] says: %s; the patch is refused",
                   VLIBC_MODULE, __LINE__, image.c_str(), list.c_str(), Difference(result, check).c_str());
        return UPDT_ERR_TOO_OLD_OR_WRITE;
    }
    return UPDT_OK;
}
