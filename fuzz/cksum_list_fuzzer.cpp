// Checksum list: any list file verifies against a fixed directory without a memory error and
// with one of the list's codes, a strict verification differs from a lenient one only by
// requiring the trailer, a sample leaves its outputs alone when it fails and samples the same
// bytes again from the position it reports, and any temporary compares without a memory error.
//
// The fixed directory is the one the tests' fixture generator writes with "--example", so that
// the seeds (fuzz/seeds.sh) list exactly its files. Every regular file a list names costs a
// forked cksum child, milliseconds in a sanitized process: each list is therefore verified
// against a quiet copy of the directory that holds only its links, FIFOs and devices, and one
// list in kFullEvery, chosen by its bytes so that a finding reproduces, against the whole of it.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_work_dir.h"
#include "quor_cksum.h"
#include "vlibc_error.h"

extern char **environ;

namespace {

constexpr const char *kCksumPath = "/usr/bin/cksum";
constexpr const char *kTmpPath = "/tmp/cksum.tmp";
constexpr uint32_t kFullEvery = 128;
constexpr unsigned kRandomSeed = 1; // fresh samples (negative positions) draw the same offsets each call
constexpr uint32_t kCrcPolynomial = 0x04C11DB7;
constexpr size_t kMaxWordLength = 20;
constexpr int kUnset = -12345;

// Files of the fixture, and a few names that are not there or not files.
constexpr const char *kSampleNames[] = {"empty", "one",  "two",  "three", "four", "ten", "sub/hundred",
                                        "text",  "link", "fifo", "null",  "loop", "sub", "absent"};

constexpr int kListCodes[] = {0,
                              VLIBC_ERR_OPEN,
                              VLIBC_ERR_READ,
                              VLIBC_ERR_WRITE,
                              VLIBC_ERR_SEEK,
                              VLIBC_ERR_STAT,
                              VLIBC_ERR_SAMPLE_POSITION,
                              VLIBC_ERR_CHECKSUM_MISMATCH,
                              VLIBC_ERR_ACCESS};

std::string gDir;   // the fixed directory, in this process's own working directory
std::string gQuiet; // the entries of gDir that verify without a cksum child
std::string gTmp;   // what "/tmp/cksum.tmp" stands for in this process

// Hard links to the fixed directory's links, FIFOs and devices (a link is linked, not followed).
void MakeQuietCopy(const std::string &work)
{
    gQuiet = work + "/quiet";
    std::filesystem::create_directory(gQuiet);
    for (const auto &entry : std::filesystem::directory_iterator(gDir)) {
        const auto type = entry.symlink_status().type();
        if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory &&
            link(entry.path().c_str(), (gQuiet + "/" + entry.path().filename().string()).c_str()) != 0)
            abort();
    }
}

void MakeFixture()
{
    const std::string &work = fuzz::MakeWorkDir("cksum-list-fuzz");
    gDir = work + "/dir";
    gTmp = work + "/cksum.tmp";
    const std::filesystem::path tool =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/tools/cksum_fixture.py";
    const std::string command = "/usr/bin/python3 '" + tool.string() + "' '" + gDir + "' --example";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "cksum_list_fuzzer: %s failed\n", command.c_str());
        exit(1);
    }
    MakeQuietCopy(work);
}

void WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// The POSIX cksum CRC: the bytes, then the length in as few bytes as it takes, low byte first.
uint32_t CrcAdd(uint32_t crc, unsigned char byte)
{
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit)
        crc = crc & 0x80000000u ? crc << 1 ^ kCrcPolynomial : crc << 1;
    return crc;
}

// What the device's cksum prints for one file with "-o 3", and its exit status. Only files of
// the fixed directory are read: a path that leaves it could name a file that never ends.
int PrintCksum(char *const argv[])
{
    if (argv[1] == nullptr || strcmp(argv[1], "-o") != 0 || argv[2] == nullptr || strcmp(argv[2], "3") != 0 ||
        argv[3] == nullptr || argv[4] != nullptr)
        return 1;
    char *szReal = realpath(argv[3], nullptr);
    const bool inside = szReal != nullptr && strncmp(szReal, (gDir + "/").c_str(), gDir.size() + 1) == 0;
    free(szReal);
    const int fd = inside ? open(argv[3], O_RDONLY) : -1;
    if (fd < 0)
        return 1;
    uint32_t crc = 0;
    uint64_t length = 0;
    unsigned char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            crc = CrcAdd(crc, buffer[i]);
        length += static_cast<uint64_t>(got);
    }
    close(fd);
    if (got < 0) // a directory, for one
        return 1;
    for (uint64_t rest = length; rest != 0; rest >>= 8)
        crc = CrcAdd(crc, static_cast<unsigned char>(rest & 0xff));
    dprintf(STDOUT_FILENO, "%u %llu %s\n", ~crc, static_cast<unsigned long long>(length), argv[3]);
    return 0;
}

bool IsListCode(int result)
{
    for (int code : kListCodes) {
        if (result == code)
            return true;
    }
    return false;
}

uint32_t Fnv1a(const uint8_t *data, size_t size)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash;
}

// Strictness changes only the end of a list without trailer: a passing list fails instead.
void VerifyBothWays(const std::string &dir, const uint8_t *data, size_t size)
{
    WriteFile(dir + "/checksum.quor", data, size);
    srandom(kRandomSeed);
    const int lenient = QUORCksumVerify(dir.c_str());
    srandom(kRandomSeed);
    const int strict = QUORCksumVerifyList(dir.c_str(), 1);
    if (!IsListCode(lenient) || (strict != lenient && !(lenient == 0 && strict == VLIBC_ERR_CHECKSUM_MISMATCH)))
        abort();
}

void SampleTwice(const std::string &path, int asked)
{
    srandom(kRandomSeed);
    int position = asked, sum = kUnset, size = kUnset;
    if (QUORCksumSampleGet(path.c_str(), &position, &sum, &size) != 0) {
        if (position != asked || sum != kUnset || size != kUnset)
            abort();
        return;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
    // The sampled bytes lie inside the file, and the position as a list stores it finds them again.
    const int sampled = std::min(size, 4);
    if (size != st.st_size || position < 0 || position + sampled > size || sum < 0 || sum > sampled * 255)
        abort();
    int again = position + size, sumAgain = kUnset, sizeAgain = kUnset;
    if (QUORCksumSampleGet(path.c_str(), &again, &sumAgain, &sizeAgain) != 0 || again != position ||
        sumAgain != sum || sizeAgain != size)
        abort();
}

void CompareTmp(const uint8_t *data, size_t size, FuzzedDataProvider &provider)
{
    WriteFile(gTmp, data, size);
    const std::string cksum = provider.ConsumeRandomLengthString(kMaxWordLength);
    const std::string length = provider.ConsumeRandomLengthString(kMaxWordLength);
    const int result = QUORCksumTmpCompare(cksum.c_str(), length.c_str());
    if (result != 0 && result != VLIBC_ERR_CHECKSUM_MISMATCH)
        abort();
}

} // namespace

// Verification writes and reads the fixed "/tmp/cksum.tmp": each fuzzing process (libFuzzer's
// fork-mode workers too) uses a temporary of its own instead, so that parallel workers never
// read each other's. The library's opens, looks and removals of that name land here (the build
// asks for 64-bit file offsets).
const char *OwnTmp(const char *szPath) { return strcmp(szPath, kTmpPath) == 0 ? gTmp.c_str() : szPath; }

extern "C" int lstat64(const char *szPath, struct stat64 *pStat)
{
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, OwnTmp(szPath), pStat, AT_SYMLINK_NOFOLLOW));
}

extern "C" int unlink(const char *szPath)
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, OwnTmp(szPath), 0));
}

// Each verified line claims the name afresh by renaming a new temporary of the library's own onto
// it, and reads that temporary back through its descriptor: the name matters only to
// QUORCksumTmpCompare, which reads this process's own. So the temporary is dropped instead of
// being put at the shared name.
extern "C" int rename(const char *szFrom, const char *szTo)
{
    if (strcmp(szTo, kTmpPath) == 0)
        return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, szFrom, 0));
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, szFrom, AT_FDCWD, szTo, 0));
}

extern "C" int open64(const char *szPath, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, OwnTmp(szPath), flags | O_LARGEFILE, mode));
}

// The library runs "/usr/bin/cksum" "-o" "3" FILE in a forked child for every regular file a
// list names: the device's cksum, whose "-o 3" this machine's does not take. The child lands
// here and prints what that cksum prints, without the cost of starting a program.
extern "C" int execv(const char *path, char *const argv[])
{
    if (strcmp(path, kCksumPath) != 0)
        return execve(path, argv, environ);
    _exit(PrintCksum(argv));
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    MakeFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VerifyBothWays(gQuiet, data, size);
    if (Fnv1a(data, size) % kFullEvery == 0)
        VerifyBothWays(gDir, data, size);

    FuzzedDataProvider provider(data, size);
    const std::string name = provider.PickValueInArray(kSampleNames);
    SampleTwice(gDir + "/" + name, provider.ConsumeIntegral<int>());
    CompareTmp(data, size, provider);
    return 0;
}
