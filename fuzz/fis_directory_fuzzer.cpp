// FIS directory reader: any bytes on the directory device give a consistent answer, a read
// never writes past its buffer, and every name comes back bounded.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_work_dir.h"
#include "vlibc.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz::MakeWorkDir("fis_directory_fuzzer") + "/mtd5";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);

    int cbDirectory = -1;
    const int entries = QUORMTDGetPartitionInfo(path.c_str(), nullptr, 0, &cbDirectory);
    if (entries < 0)
        return 0;
    Check(cbDirectory == entries * static_cast<int>(sizeof(FIS_ENTRY)) &&
          static_cast<size_t>(cbDirectory) < size);

    // Exactly the counted size reads all entries; one entry less is refused after copying the others.
    std::vector<FIS_ENTRY> buffer(static_cast<size_t>(entries) + 1);
    int cbRead = -1;
    Check(QUORMTDGetPartitionInfo(path.c_str(), buffer.data(), cbDirectory + 1, &cbRead) == entries &&
          cbRead == cbDirectory);
    Check(memcmp(buffer.data(), data, static_cast<size_t>(cbDirectory)) == 0);
    if (entries > 0)
        Check(QUORMTDGetPartitionInfo(path.c_str(), buffer.data(), cbDirectory - 1, &cbRead) == -1);

    for (int i = 0; i < entries; ++i) {
        char szName[FIS_NAME_SIZE + 1];
        Check(strlen(QUORMTDFISName(buffer[static_cast<size_t>(i)].name, szName)) <= FIS_NAME_SIZE);
    }
    return 0;
}
