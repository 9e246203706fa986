#include "motifwrapper/npprecords.h"

#include <string.h>
#include <sys/mman.h>

#include <new>

namespace kelvo {

nppRecords instanceRecords;

static_assert(nppRecords::kRecordsPerPage * sizeof(NPP_t) == nppRecords::kPageBytes,
              "records fill their pages exactly");
static_assert(nppRecords::kRecordsPerPage <= UINT16_MAX, "a page's count fits its counter");
static_assert(nppRecords::kRecordsPerChunk % 64 == 0, "a chunk's records fill their bits");

nppRecords::~nppRecords()
{
    while (chunk* c = mChunks) {
        mChunks = c->next;
        delete c;
    }
}

NPP nppRecords::take()
{
    chunk* c = mChunks;
    if (!c || c->handedOut == kRecordsPerChunk) {
        c = newChunk();
        if (!c)
            return nullptr;
    }
    const size_t index = c->handedOut++;
    const size_t page = index / kRecordsPerPage;
    ++c->livePerPage[page];
    ++c->live;
    c->out[index / 64] |= uint64_t(1) << (index % 64);
    NPP record = reinterpret_cast<NPP>(c->base + index * sizeof(NPP_t));
    record->pdata = nullptr;
    record->ndata = nullptr;
    return record;
}

void nppRecords::give(NPP record)
{
    if (!record)
        return;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(record);
    chunk** link = &mChunks;
    while (*link && !(at >= (*link)->base && at < (*link)->base + kPageBytes * kPagesPerChunk))
        link = &(*link)->next;
    chunk* c = *link;
    if (!c)
        return;
    const size_t offset = static_cast<size_t>(at - c->base);
    const size_t index = offset / sizeof(NPP_t);
    const size_t page = index / kRecordsPerPage;
    const uint64_t bit = uint64_t(1) << (index % 64);
    if (offset % sizeof(NPP_t) != 0 || (c->out[index / 64] & bit) == 0)
        return;
    c->out[index / 64] &= ~bit;
    record->pdata = nullptr;
    record->ndata = nullptr;
    --c->live;
    // A page is released when the last of its records comes back after all
    // of them were handed out; its last one cannot come back before that.
    if (--c->livePerPage[page] == 0 && (page + 1) * kRecordsPerPage <= c->handedOut)
        releasePage(c, page);
    // Every record handed out and back: only the address space stays.
    if (c->live == 0 && c->handedOut == kRecordsPerChunk) {
        *link = c->next;
        delete c;
    }
}

nppRecords::chunk* nppRecords::newChunk()
{
    chunk* c = new (std::nothrow) chunk;
    if (!c)
        return nullptr;
    // Pages are given memory as the records on them are first written.
    void* base = mmap(nullptr, kPageBytes * kPagesPerChunk, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        delete c;
        return nullptr;
    }
    c->base = static_cast<unsigned char*>(base);
    c->handedOut = 0;
    c->live = 0;
    memset(c->livePerPage, 0, sizeof c->livePerPage);
    memset(c->out, 0, sizeof c->out);
    c->next = mChunks;
    mChunks = c;
    return c;
}

void nppRecords::releasePage(chunk* c, size_t page)
{
    // A failure leaves the memory where it is, which is only a cost.
    madvise(c->base + page * kPageBytes, kPageBytes, MADV_DONTNEED);
}

} // namespace kelvo
