/*
 * Maps private memory, fills it at once and unmaps it when the object goes.
 */
#include "bench/touchedmemory.h"

#include <string.h>
#include <sys/mman.h>

namespace kelvo {

touchedMemory::touchedMemory(long long mib) : mSize(static_cast<size_t>(mib) << 20), mData(nullptr)
{
    void* p = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    mData = static_cast<char*>(p);
    // Before the memset, since pages are made when first written.
    madvise(mData, mSize, MADV_NOHUGEPAGE);
    memset(mData, 1, mSize);
}

touchedMemory::~touchedMemory()
{
    if (mData)
        munmap(mData, mSize);
}

} // namespace kelvo
