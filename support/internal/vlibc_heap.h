/* Owners for C heap blocks and line buffers, so that every way out of a function releases them. */
#ifndef VLIBC_HEAP_H
#define VLIBC_HEAP_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <utility>

struct VLIBCFreeDeleter {
    void operator()(void *p) const noexcept { free(p); }
};

// A block from malloc, calloc, realloc or strdup.
template <typename T>
using VLIBCHeapPtr = std::unique_ptr<T, VLIBCFreeDeleter>;

template <typename T>
VLIBCHeapPtr<T> VLIBCHeapAlloc(size_t count)
{
    return VLIBCHeapPtr<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

// A getline buffer; lines may be of any length.
struct VLIBCLineBuffer {
    char *sz = nullptr;
    size_t cbAlloc = 0;

    VLIBCLineBuffer() = default;
    VLIBCLineBuffer(const VLIBCLineBuffer &) = delete;
    VLIBCLineBuffer &operator=(const VLIBCLineBuffer &) = delete;
    ~VLIBCLineBuffer() { free(sz); }

    // Length of the next line, its line end included, or -1 at end of file or on error.
    ssize_t Read(FILE *pStream) { return getline(&sz, &cbAlloc, pStream); }

    void Swap(VLIBCLineBuffer &other) noexcept
    {
        std::swap(sz, other.sz);
        std::swap(cbAlloc, other.cbAlloc);
    }
};

#endif
