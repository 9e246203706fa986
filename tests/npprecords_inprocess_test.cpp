// The host's NPP records (motifwrapper/npprecords): an address is handed out
// once in the life of the process; a record keeps what the host and the
// plugin wrote into it while it is out, whatever happens to its neighbours;
// a page whose records have all come back gives its memory back and reads
// as zeros.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

#include "motifwrapper/npprecords.h"

using namespace kelvo;

namespace {

const size_t kPerPage = nppRecords::kRecordsPerPage;

// Whether the page holding `record` has memory of its own.
bool resident(NPP record)
{
    const uintptr_t page = reinterpret_cast<uintptr_t>(record) & ~(nppRecords::kPageBytes - 1);
    unsigned char in = 0;
    EXPECT_EQ(mincore(reinterpret_cast<void*>(page), nppRecords::kPageBytes, &in), 0);
    return (in & 1) != 0;
}

void* mark(size_t i)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));
}

// Takes `n` records, each marked with its index in pdata and ndata.
std::vector<NPP> takeMarked(nppRecords& records, size_t n)
{
    std::vector<NPP> out;
    for (size_t i = 0; i < n; ++i) {
        NPP r = records.take();
        EXPECT_NE(r, nullptr);
        if (!r)
            break;
        EXPECT_EQ(r->pdata, nullptr);
        EXPECT_EQ(r->ndata, nullptr);
        r->pdata = mark(i);
        r->ndata = mark(i);
        out.push_back(r);
    }
    return out;
}

// Instances made and destroyed one at a time, as a browser does over three
// mappings' worth: every address is new, and every record comes empty.
TEST(NppRecords, NoAddressIsHandedOutTwice)
{
    nppRecords records;
    std::unordered_set<const void*> seen;
    const size_t n = 3 * nppRecords::kRecordsPerChunk + 1;
    for (size_t i = 0; i < n; ++i) {
        NPP r = records.take();
        ASSERT_NE(r, nullptr) << "after " << i;
        ASSERT_TRUE(seen.insert(r).second) << "handed out again after " << i << " records";
        ASSERT_EQ(r->pdata, nullptr);
        ASSERT_EQ(r->ndata, nullptr);
        r->pdata = mark(i);
        records.give(r);
    }
}

// Three pages of records; some come back in each order that ends a page.
// The records still out keep their contents; a page whose records have all
// come back has no memory and reads as zeros.
TEST(NppRecords, APageGoesOnlyWhenAllItsRecordsHaveComeBack)
{
    nppRecords records;
    std::vector<NPP> r = takeMarked(records, 3 * kPerPage);
    ASSERT_EQ(r.size(), 3 * kPerPage);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(r[0]) % nppRecords::kPageBytes, 0u);
    const size_t kept = 5;
    for (size_t i = 0; i < 2 * kPerPage; ++i)
        if (i != kept)
            records.give(r[i]);
    // Page 0 holds one record still; page 2 all of its own.
    EXPECT_EQ(r[kept]->pdata, mark(kept));
    EXPECT_EQ(r[kept]->ndata, mark(kept));
    for (size_t i = 2 * kPerPage; i < 3 * kPerPage; ++i)
        ASSERT_EQ(r[i]->pdata, mark(i)) << i;
    EXPECT_TRUE(resident(r[kept]));
    EXPECT_FALSE(resident(r[kPerPage])) << "page 1 kept its memory";
    EXPECT_EQ(r[kPerPage + 1]->pdata, nullptr);

    records.give(r[kept]);
    EXPECT_FALSE(resident(r[kept])) << "page 0 kept its memory once its last record came back";
    // Page 2, the last one handed out so far, is full: it goes as well.
    for (size_t i = 2 * kPerPage; i < 3 * kPerPage; ++i)
        records.give(r[i]);
    EXPECT_FALSE(resident(r[2 * kPerPage])) << "page 2 kept its memory";
    // The next record is on a page of its own.
    NPP next = records.take();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next, r[0] + 3 * kPerPage);
    EXPECT_TRUE(resident(next));
    records.give(next);
}

// A record given back twice counts once, and one the records never handed
// out is left alone: neither lets a page go while one of its records is out.
TEST(NppRecords, RecordsGivenTwiceOrNotOursChangeNothing)
{
    nppRecords records;
    std::vector<NPP> r = takeMarked(records, kPerPage + 1);
    ASSERT_EQ(r.size(), kPerPage + 1);
    records.give(r[0]);
    records.give(r[0]);
    records.give(nullptr);
    NPP_t foreign = {mark(7), mark(8)};
    records.give(&foreign);
    EXPECT_EQ(foreign.pdata, mark(7));
    EXPECT_EQ(foreign.ndata, mark(8));
    const size_t kept = kPerPage - 1;
    for (size_t i = 1; i < kept; ++i)
        records.give(r[i]);
    EXPECT_TRUE(resident(r[kept]));
    EXPECT_EQ(r[kept]->pdata, mark(kept));
    EXPECT_EQ(r[kept]->ndata, mark(kept));
}

} // namespace
