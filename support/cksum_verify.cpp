#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "cksum_internal.h"
#include "quor_cksum.h"
#include "vlibc_error.h"
#include "vlibc_fd.h"
#include "vlibc_file.h"
#include "vlibc_heap.h"
#include "vlibc_proc.h"

namespace {

constexpr const char *kListName = "checksum.quor";
constexpr size_t kPathSize = 256;
// cksum prints one short line for one file; more is no answer of cksum's.
constexpr size_t kCksumOutputMax = 4096;
constexpr int kReadAttempts = 3; // as the pipe helpers make on EINTR

struct ListLine {
    std::string cksum; // as cksum prints it; "0" for devices, FIFOs and links
    std::string size;
    std::string name;     // relative to the list's directory
    std::string position; // sample offset plus size
    std::string sum;
};

// What the trailer line must repeat. 64-bit, so that a long list cannot wrap round to a match.
struct Totals {
    int64_t sizes = 0;
    int64_t positions = 0;
    int64_t sums = 0;
};

constexpr int kListFields = 5;

// Reads the fields of a data line in their order; how many there were, up to kListFields.
int ReadListFields(const char *szLine, ListLine &line)
{
    const char *pCursor = szLine;
    int count = 0;
    for (auto [field, width] : {std::pair{&line.cksum, kCksumWordWidth}, std::pair{&line.size, kCksumWordWidth},
                                std::pair{&line.name, kCksumNameWidth}, std::pair{&line.position, kCksumWordWidth},
                                std::pair{&line.sum, kCksumWordWidth}}) {
        if (!CksumFieldRead(pCursor, width, *field))
            break;
        ++count;
    }
    return count;
}

// "%s/%s" into kPathSize bytes; false when it does not fit, since a cut path names another file.
bool JoinPath(char *szPath, const char *szDir, const char *szName)
{
    const int length = snprintf(szPath, kPathSize, "%s/%s", szDir, szName);
    return length >= 0 && static_cast<size_t>(length) < kPathSize;
}

// Writes the whole text into the temporary; a failure leaves its reason in tmpErrno, so that a
// full "/tmp" is told from a file that differs.
bool WriteTmp(int fdTmp, const std::string &text, int &tmpErrno)
{
    if (VLIBCFileWriteAll(fdTmp, text.data(), text.size()) == 0)
        return true;
    tmpErrno = errno;
    return false;
}

int WriteSubstitute(int fdTmp, const std::string &text, int &tmpErrno)
{
    return WriteTmp(fdTmp, text, tmpErrno) ? 0 : VLIBC_ERR_ACCESS;
}

// The next line of cksum's output, -1 at its end or on a read error. A signal that interrupts the
// wait for it cuts nothing off: the read is attempted again. A part of a line read before the
// signal is returned as it is; the rest follows with the next read.
ssize_t ReadOutputLine(VLIBCLineBuffer &line, FILE *pPipe)
{
    for (int attempt = 1;; ++attempt) {
        errno = 0;
        const ssize_t length = line.Read(pPipe);
        if (!ferror(pPipe) || errno != EINTR || attempt == kReadAttempts)
            return length;
        clearerr(pPipe);
        if (length > 0)
            return length;
    }
}

// cksum reads the listed file through a descriptor of the caller's, opened as a regular file
// without following or waiting: a FIFO or link put in its place after the look at it can neither
// hold the check up nor lead it elsewhere. The name cksum prints for the descriptor is put back
// to the listed file's, as a reader of the temporary expects.
int CopyCksumOutput(int fdTmp, const char *szPath, int &tmpErrno)
{
    const VLIBCFd file(VLIBCFileOpenRegular(szPath, O_RDONLY, 0, nullptr));
    if (file.fd < 0)
        return VLIBC_ERR_ACCESS;
    // The child inherits this copy, which has no close-on-exec flag.
    const VLIBCFd inherited(dup(file.fd));
    if (inherited.fd < 0)
        return VLIBC_ERR_ACCESS;
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(inherited.fd);
    FILE *pPipe =
        VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", descriptorPath.c_str(), static_cast<char *>(nullptr));
    if (pPipe == nullptr)
        return VLIBC_ERR_ACCESS;
    std::string output;
    VLIBCLineBuffer line;
    ssize_t length;
    while ((length = ReadOutputLine(line, pPipe)) > 0 && output.size() <= kCksumOutputMax)
        output.append(line.sz, static_cast<size_t>(length));
    // Output cut short by a read error is not what cksum printed.
    const bool readFailed = ferror(pPipe) != 0 || output.size() > kCksumOutputMax;
    if (VLIBCProcPclose(pPipe) != 0 || readFailed)
        return VLIBC_ERR_ACCESS;
    const std::string printedName = " " + descriptorPath + "\n";
    if (output.ends_with(printedName))
        output.replace(output.size() - printedName.size(), printedName.size(), std::string(" ") + szPath + "\n");
    return WriteTmp(fdTmp, output, tmpErrno) ? 0 : VLIBC_ERR_WRITE;
}

// Puts into a fresh temporary of the program's own what the list's first two fields must equal;
// the comparison reads it back through the same descriptor, so no one can swap its content. A
// temporary that cannot be made or written leaves the reason in tmpErrno.
int FillTmp(const char *szPath, const struct stat &st, VLIBCFd &tmp, int &tmpErrno)
{
    tmp.fd = VLIBCFileReplaceRegular(kCksumTmpPath, O_RDWR, 0600);
    if (tmp.fd < 0) {
        tmpErrno = errno;
        return VLIBC_ERR_ACCESS;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
        return WriteSubstitute(tmp.fd, "0 0\n", tmpErrno);
    if (S_ISLNK(st.st_mode))
        return WriteSubstitute(tmp.fd, "0 " + std::to_string(st.st_size) + "\n", tmpErrno);
    return CopyCksumOutput(tmp.fd, szPath, tmpErrno);
}

// Verifies the file of one data line; check says what differs when it fails.
int VerifyListLine(const char *szDir, const ListLine &line, Totals &totals, QUOR_CKSUM_FILE_CHECK &check)
{
    char szPath[kPathSize];
    struct stat st;
    if (!JoinPath(szPath, szDir, line.name.c_str()) || lstat(szPath, &st) != 0)
        return VLIBC_ERR_STAT;
    VLIBCFd tmp(-1);
    int result = FillTmp(szPath, st, tmp, check.tmpErrno);
    if (result != 0)
        return result;

    int position = CksumNumber(line.position);
    totals.positions += position;
    int sum = 0;
    int size = 0;
    check.lineSize = CksumNumber(line.size);
    check.lineSum = CksumNumber(line.sum);
    result = QUORCksumSampleGet(szPath, &position, &sum, &size);
    if (result == VLIBC_ERR_SAMPLE_POSITION) {
        // A stored position below the file's size: the file is longer than its line says, or
        // the line's position is wrong.
        check.fileSize = static_cast<int>(std::min<off_t>(st.st_size, INT32_MAX));
        check.fileSum = 0;
        check.differs = check.fileSize != check.lineSize ? QUOR_CKSUM_DIFF_SIZE : QUOR_CKSUM_DIFF_SAMPLE;
    }
    if (result != 0)
        return result;
    check.fileSize = size;
    check.fileSum = sum;
    if (size != check.lineSize || sum != check.lineSum) {
        check.differs = size != check.lineSize ? QUOR_CKSUM_DIFF_SIZE : QUOR_CKSUM_DIFF_SAMPLE;
        return VLIBC_ERR_CHECKSUM_MISMATCH;
    }
    totals.sums += sum;
    result = CksumTmpCompareFd(tmp.fd, line.cksum.c_str(), line.size.c_str());
    if (result != 0) {
        check.differs = QUOR_CKSUM_DIFF_CKSUM;
        return result;
    }
    totals.sizes += size;
    return 0;
}

int VerifyDataLine(const char *szDir, const char *szLine, Totals &totals)
{
    ListLine line;
    if (ReadListFields(szLine, line) != kListFields)
        return VLIBC_ERR_CHECKSUM_MISMATCH;
    QUOR_CKSUM_FILE_CHECK check = {};
    return VerifyListLine(szDir, line, totals, check);
}

// "#", optional blanks, "Quorcksum" and the totals of sizes, positions and sums. The trailer
// ends the list.
int CheckTrailer(const char *szLine, const Totals &totals, bool dataPassed)
{
    const char *pCursor = szLine + 1;
    std::string field;
    if (!CksumFieldRead(pCursor, kCksumWordWidth, field) || field != "Quorcksum")
        return VLIBC_ERR_CHECKSUM_MISMATCH;
    for (int64_t total : {totals.sizes, totals.positions, totals.sums}) {
        if (!CksumFieldRead(pCursor, kCksumWordWidth, field) || CksumNumber(field) != total)
            return VLIBC_ERR_CHECKSUM_MISMATCH;
    }
    return dataPassed ? 0 : VLIBC_ERR_CHECKSUM_MISMATCH;
}

// The list, from the patch or a partition: nothing but a regular file is read, and a FIFO planted
// in its place never makes the verification wait.
VLIBCStreamPtr OpenList(const char *szList)
{
    const int fd = VLIBCFileOpenRegular(szList, O_RDONLY, 0, nullptr);
    FILE *pStream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fd >= 0 && pStream == nullptr)
        close(fd);
    return VLIBCStreamPtr(pStream);
}

// The list ended without a trailer; a read error is not its end.
int EndOfList(FILE *pList, bool strict, bool dataPassed)
{
    if (ferror(pList))
        return VLIBC_ERR_READ;
    return strict || !dataPassed ? VLIBC_ERR_CHECKSUM_MISMATCH : 0;
}

} // namespace

extern "C" int QUORCksumVerifyList(const char *szDir, int strict)
{
    char szList[kPathSize];
    if (szDir == nullptr || !JoinPath(szList, szDir, kListName))
        return VLIBC_ERR_OPEN;
    VLIBCStreamPtr list(OpenList(szList));
    if (list == nullptr)
        return VLIBC_ERR_OPEN;

    Totals totals;
    bool dataPassed = false;
    char szLine[kCksumLineSize];
    for (;;) {
        if (VLIBCProcFgets(szLine, sizeof(szLine), list.get()) == nullptr)
            return EndOfList(list.get(), strict != 0, dataPassed);
        if (szLine[0] == '\0' || szLine[0] == '\n')
            return VLIBC_ERR_CHECKSUM_MISMATCH;
        if (szLine[0] == '#')
            return CheckTrailer(szLine, totals, dataPassed);
        const int result = VerifyDataLine(szDir, szLine, totals);
        if (result != 0)
            return result;
        // A last line without its line end leaves the stream at its end already.
        if (feof(list.get()) || ferror(list.get()))
            return EndOfList(list.get(), strict != 0, true);
        dataPassed = true;
    }
}

extern "C" int QUORCksumVerify(const char *szDir)
{
    if (szDir == nullptr || szDir[0] == '\0')
        return VLIBC_ERR_EMPTY_DIR;
    return QUORCksumVerifyList(szDir, 0);
}

namespace {

// What a list line says for the totals line: its size, position and sum as numbers.
void AddToTotals(const ListLine &line, Totals &totals)
{
    totals.sizes += CksumNumber(line.size);
    totals.positions += CksumNumber(line.position);
    totals.sums += CksumNumber(line.sum);
}

// Reads the list to its end or its totals line, verifying the lines that name szName; a line that
// fails the list itself (empty, short of a field, or a "#" line that is not the totals line of
// the lines before it) ends the reading with its number in check.badLine, whatever file it is for.
int VerifyNamedLines(FILE *pList, const char *szDir, const char *szName, QUOR_CKSUM_FILE_CHECK &check)
{
    Totals listed;
    Totals compared;
    bool dataSeen = false;
    char szLine[kCksumLineSize];
    for (int number = 1; VLIBCProcFgets(szLine, sizeof(szLine), pList) != nullptr; ++number) {
        if (szLine[0] == '#') {
            if (CheckTrailer(szLine, listed, dataSeen) == 0)
                return 0;
            check.badLine = number;
            return VLIBC_ERR_CHECKSUM_MISMATCH;
        }
        ListLine line;
        const int fields = ReadListFields(szLine, line);
        const bool named = fields >= 3 && line.name == szName;
        if (fields != kListFields && !named) {
            check.badLine = number;
            return VLIBC_ERR_CHECKSUM_MISMATCH;
        }
        dataSeen = true;
        check.lines += named ? 1 : 0;
        if (fields != kListFields) {
            check.differs = QUOR_CKSUM_DIFF_LINE;
            return VLIBC_ERR_CHECKSUM_MISMATCH;
        }
        AddToTotals(line, listed);
        if (!named)
            continue;
        if (const int result = VerifyListLine(szDir, line, compared, check); result != 0)
            return result;
    }
    return ferror(pList) ? VLIBC_ERR_READ : 0;
}

} // namespace

extern "C" int QUORCksumVerifyFile(const char *szDir, const char *szName, QUOR_CKSUM_FILE_CHECK *pCheck)
{
    QUOR_CKSUM_FILE_CHECK check = {};
    if (pCheck != nullptr)
        *pCheck = check;
    char szList[kPathSize];
    if (szDir == nullptr || szName == nullptr || !JoinPath(szList, szDir, kListName))
        return VLIBC_ERR_OPEN;
    VLIBCStreamPtr list(OpenList(szList));
    if (list == nullptr)
        return VLIBC_ERR_OPEN;
    const int result = VerifyNamedLines(list.get(), szDir, szName, check);
    if (pCheck != nullptr)
        *pCheck = check;
    return result;
}
