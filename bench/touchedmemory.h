// Memory in use in this process, every page written, as a large embedder
// has it: what copying the process's page tables would cost. In small
// pages, as a browser's heaps mostly are: with transparent huge pages one
// table entry would map 2 MiB and the copy would cost next to nothing.
#ifndef KELVO_BENCH_TOUCHEDMEMORY_H
#define KELVO_BENCH_TOUCHEDMEMORY_H

#include <stddef.h>

namespace kelvo {

class touchedMemory {
public:
    explicit touchedMemory(long long mib);
    ~touchedMemory();
    touchedMemory(const touchedMemory&) = delete;
    touchedMemory& operator=(const touchedMemory&) = delete;
    bool made() const { return mData != nullptr; }

private:
    size_t mSize;
    char* mData;
};

} // namespace kelvo

#endif
