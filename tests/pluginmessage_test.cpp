// The message record: typed little-endian appends, reads at any offset
// across item boundaries, string measuring, borrowed and owned items, and
// the list links of the inbound queue.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "wire/littleendian.h"
#include "wire/pluginmessage.h"

using namespace kelvo;

namespace {

// The payload bytes as the item walk sees them, item by item.
std::vector<std::vector<unsigned char>> itemsOf(const pluginMessage& m)
{
    std::vector<std::vector<unsigned char>> items;
    void* data = nullptr;
    int length = 0;
    for (int i = 0; m.getDataIndexed(i, &data, &length); ++i) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        items.emplace_back(p, p + length);
    }
    return items;
}

std::vector<unsigned char> payloadOf(const pluginMessage& m)
{
    std::vector<unsigned char> flat;
    for (const auto& item : itemsOf(m))
        flat.insert(flat.end(), item.begin(), item.end());
    return flat;
}

int itemCount(const pluginMessage& m)
{
    return static_cast<int>(itemsOf(m).size());
}

// Every way of cutting n bytes into consecutive items (2^(n-1) of them).
std::vector<std::vector<int>> compositions(int n)
{
    std::vector<std::vector<int>> all;
    for (unsigned mask = 0; mask < (1u << (n - 1)); ++mask) {
        std::vector<int> parts;
        int run = 1;
        for (int bit = 0; bit < n - 1; ++bit) {
            if (mask & (1u << bit)) {
                parts.push_back(run);
                run = 1;
            } else {
                ++run;
            }
        }
        parts.push_back(run);
        all.push_back(parts);
    }
    return all;
}

} // namespace

TEST(PluginMessage, NewMessageIsEmptyAndUnset)
{
    pluginMessage m;
    EXPECT_EQ(-1, m.mId);
    EXPECT_EQ(msgUnset, m.mType);
    EXPECT_EQ(0, m.getDataLength());
    void* data = reinterpret_cast<void*>(1);
    int length = 77;
    EXPECT_FALSE(m.getDataIndexed(0, &data, &length));
    EXPECT_EQ(reinterpret_cast<void*>(1), data) << "nothing stored on failure";
    EXPECT_EQ(77, length);
    EXPECT_EQ(nullptr, m.getDataPtrOffset(0, nullptr));
    EXPECT_EQ(0, m.getUint8(0));
    EXPECT_EQ(0, m.getInt8(0));
    EXPECT_EQ(0, m.getUint16(0));
    EXPECT_EQ(0, m.getInt16(0));
    EXPECT_EQ(0u, m.getUint32(0));
    EXPECT_EQ(0, m.getInt32(0));
    EXPECT_FALSE(m.isDataContiguous(0, 0));
    EXPECT_EQ(nullptr, m.mNext);
    EXPECT_EQ(nullptr, m.mPrev);
}

TEST(PluginMessage, TypedAppendsWriteLittleEndianBytesInOneOwnedItem)
{
    struct Case {
        const char* name;
        std::function<bool(pluginMessage&)> append;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"uint8 keeps bits 0-7", [](pluginMessage& m) { return m.appendUint8(0x1a5); }, {0xa5}},
        {"int8 -1", [](pluginMessage& m) { return m.appendInt8(-1); }, {0xff}},
        {"uint16 258", [](pluginMessage& m) { return m.appendUint16(258); }, {2, 1}},
        {"uint16 keeps bits 0-15", [](pluginMessage& m) { return m.appendUint16(0x12345); }, {0x45, 0x23}},
        {"int16 -2", [](pluginMessage& m) { return m.appendInt16(-2); }, {0xfe, 0xff}},
        {"uint32", [](pluginMessage& m) { return m.appendUint32(0x01020304); }, {4, 3, 2, 1}},
        {"int32 -2", [](pluginMessage& m) { return m.appendInt32(-2); }, {0xfe, 0xff, 0xff, 0xff}},
        {"int32 min", [](pluginMessage& m) { return m.appendInt32(INT_MIN); }, {0, 0, 0, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pluginMessage m;
        ASSERT_TRUE(c.append(m));
        auto items = itemsOf(m);
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ(c.bytes, items[0]);
        EXPECT_EQ(static_cast<int>(c.bytes.size()), m.mFirstItem->mAllocated);
        EXPECT_EQ(static_cast<int>(c.bytes.size()), m.getDataLength());
    }
}

TEST(PluginMessage, GettersInterpretSignAndWidth)
{
    pluginMessage m;
    ASSERT_TRUE(m.appendInt32(-2));      // 0..3
    ASSERT_TRUE(m.appendUint8(0x00));    // 4
    ASSERT_TRUE(m.appendUint8(0x80));    // 5
    ASSERT_TRUE(m.appendUint8(0xff));    // 6
    ASSERT_TRUE(m.appendUint16(0x7fff)); // 7..8

    EXPECT_EQ(-2, m.getInt32(0));
    EXPECT_EQ(4294967294u, m.getUint32(0));
    EXPECT_EQ(-32768, m.getInt16(4));
    EXPECT_EQ(32768, m.getUint16(4));
    EXPECT_EQ(-1, m.getInt8(6));
    EXPECT_EQ(255, m.getUint8(6));
    EXPECT_EQ(-128, m.getInt8(5));
    EXPECT_EQ(32767, m.getInt16(7));
    EXPECT_EQ(0x7fff, m.getUint16(7));
}

// Every cut of an 8-byte payload into items, read at every offset, in both
// directions (a backward read must restart the offset walk), with and
// without empty items between the pieces.
TEST(PluginMessage, MultiByteReadsAtEverySplitAcrossItems)
{
    const int n = 8;
    unsigned char bytes[n];
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(0x81 + 0x13 * i); // high bits set: signs matter

    for (bool withEmptyItems : {false, true}) {
        for (const auto& parts : compositions(n)) {
            std::string layout;
            for (int p : parts)
                layout += std::to_string(p) + " ";
            SCOPED_TRACE("items: " + layout + (withEmptyItems ? "with empty items" : ""));

            pluginMessage m;
            int at = 0;
            for (int p : parts) {
                if (withEmptyItems) {
                    ASSERT_TRUE(m.appendDataPtr(bytes, 0));
                }
                ASSERT_TRUE(m.appendDataPtr(bytes + at, p));
                at += p;
            }
            ASSERT_EQ(n, m.getDataLength());

            std::vector<int> offsets;
            for (int o = 0; o < n + 2; ++o)
                offsets.push_back(o);
            for (int o = n + 1; o >= 0; --o)
                offsets.push_back(o);
            for (int o : offsets) {
                SCOPED_TRACE("offset " + std::to_string(o));
                EXPECT_EQ(o < n ? bytes[o] : 0, m.getUint8(o));
                uint32_t u16 = o + 2 <= n ? loadLe16(bytes + o) : 0;
                uint32_t u32 = o + 4 <= n ? loadLe32(bytes + o) : 0;
                EXPECT_EQ(static_cast<int>(u16), m.getUint16(o));
                EXPECT_EQ(static_cast<int16_t>(u16), m.getInt16(o));
                EXPECT_EQ(u32, m.getUint32(o));
                EXPECT_EQ(static_cast<int32_t>(u32), m.getInt32(o));
            }
        }
    }
}

TEST(PluginMessage, ReadsPastTheEndOrAtNegativeOffsetsYieldZero)
{
    pluginMessage m;
    const unsigned char bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_TRUE(m.appendDataPtr(bytes, 2));
    ASSERT_TRUE(m.appendDataPtr(bytes + 2, 3));

    EXPECT_EQ(0u, m.getUint32(2)) << "only 3 bytes remain: no partial value";
    EXPECT_EQ(0, m.getInt32(2));
    EXPECT_EQ(0, m.getUint16(4)) << "16-bit read at the last byte";
    EXPECT_EQ(0x55443322u, m.getUint32(1)) << "4 bytes up to the very end";
    for (int offset : {-1, -2, -4, INT_MIN, 5, 6, INT_MAX}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(0, m.getUint8(offset));
        EXPECT_EQ(0, m.getUint16(offset));
        EXPECT_EQ(0, m.getInt16(offset));
        EXPECT_EQ(0u, m.getUint32(offset));
    }
    EXPECT_EQ(nullptr, m.getDataPtrOffset(5, nullptr));
    EXPECT_EQ(nullptr, m.getDataPtrOffset(UINT_MAX, nullptr));
}

TEST(PluginMessage, OffsetLookupReportsBytesLeftInItem)
{
    pluginMessage m;
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(m.appendDataPtr(bytes, 4));
    ASSERT_TRUE(m.appendDataPtr(bytes, 0));
    ASSERT_TRUE(m.appendDataPtr(bytes + 4, 2));

    struct Case {
        unsigned offset;
        const unsigned char* pointer;
        int available;
    };
    const Case cases[] = {
        {0, bytes, 4}, {3, bytes + 3, 1}, {4, bytes + 4, 2}, {5, bytes + 5, 1}, {1, bytes + 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        int available = -1;
        EXPECT_EQ(c.pointer, m.getDataPtrOffset(c.offset, &available));
        EXPECT_EQ(c.available, available);
    }
}

TEST(PluginMessage, StringItemsCountTheirNulWhoeverMeasuresFirst)
{
    static const char abc[] = "abc";
    struct Case {
        const char* name;
        std::function<bool(pluginMessage&)> append;
        std::function<void(pluginMessage&)> firstUse;
    };
    const auto byCString = [](pluginMessage& m) { return m.appendCStringPtr(abc); };
    const auto byDataPtr = [](pluginMessage& m) { return m.appendDataPtr(abc, -1); };
    const auto lengthFirst = [](pluginMessage& m) { EXPECT_EQ(5, m.getDataLength()); };
    const auto offsetFirst = [](pluginMessage& m) {
        int available = 0;
        unsigned char* p = m.getDataPtrOffset(3, &available);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, *p) << "the NUL is payload";
        EXPECT_EQ(1, available);
    };
    const auto indexFirst = [](pluginMessage& m) {
        void* data = nullptr;
        int length = 0;
        ASSERT_TRUE(m.getDataIndexed(0, &data, &length));
        EXPECT_EQ(abc, data);
        EXPECT_EQ(4, length);
    };
    const auto getterFirst = [](pluginMessage& m) { EXPECT_EQ(7, m.getUint8(4)); };
    const Case cases[] = {
        {"cstring, length first", byCString, lengthFirst}, {"cstring, offset first", byCString, offsetFirst},
        {"cstring, index first", byCString, indexFirst},   {"cstring, getter first", byCString, getterFirst},
        {"data -1, length first", byDataPtr, lengthFirst}, {"data -1, offset first", byDataPtr, offsetFirst},
        {"data -1, index first", byDataPtr, indexFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pluginMessage m;
        ASSERT_TRUE(c.append(m));
        ASSERT_TRUE(m.appendUint8(7));
        EXPECT_EQ(-1, m.mFirstItem->mLength) << "measured only when needed";
        EXPECT_EQ(0, m.mFirstItem->mAllocated) << "the string is borrowed";
        c.firstUse(m);
        EXPECT_EQ(4, m.mFirstItem->mLength);
        EXPECT_EQ(5, m.getDataLength());
        EXPECT_EQ('c', m.getUint8(2));
        EXPECT_EQ(7, m.getUint8(4));
    }
}

TEST(PluginMessage, PointerAppendsBorrowWithoutCopying)
{
    unsigned char block[3] = {1, 2, 3};
    pluginMessage m;
    ASSERT_TRUE(m.appendDataPtr(block, 3));
    EXPECT_EQ(block, m.getDataPtrOffset(0, nullptr));
    block[1] = 9;
    EXPECT_EQ(9, m.getUint8(1)) << "the message reads the caller's bytes";
    EXPECT_FALSE(m.appendDataPtr(block, -2)) << "no meaning for lengths below -1";
    EXPECT_EQ(1, itemCount(m));
}

TEST(PluginMessage, TakenBuffersAreReleasedWithTheMessage)
{
    // The leak checker of the sanitizer build watches these buffers.
    pluginMessage m;
    void* p = malloc(16);
    memset(p, 0x5a, 16);
    ASSERT_TRUE(m.appendDataPtrTakeOwnership(p, 16));
    EXPECT_EQ(16, m.mFirstItem->mAllocated);
    EXPECT_EQ(0x5a5a5a5au, m.getUint32(12));

    pluginMessage cleared;
    ASSERT_TRUE(cleared.appendDataPtrTakeOwnership(malloc(8), 8));
    cleared.clear();
    EXPECT_EQ(0, cleared.getDataLength());
    ASSERT_TRUE(cleared.appendUint16(0x0102));
    EXPECT_EQ(0x0102, cleared.getUint16(0));
}

TEST(PluginMessage, NewDataItemSizes)
{
    pluginMessage m;
    EXPECT_EQ(nullptr, m.newDataItem(-1));
    EXPECT_EQ(nullptr, m.mFirstItem);
    EXPECT_EQ(0, itemCount(m));

    dataItem* empty = m.newDataItem(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty->mData);
    EXPECT_EQ(0, empty->mAllocated);
    EXPECT_EQ(0, empty->mLength);

    dataItem* filled = m.newDataItem(3);
    ASSERT_NE(nullptr, filled);
    EXPECT_EQ(3, filled->mAllocated);
    EXPECT_EQ(0, filled->mLength) << "the caller sets the length";
    memcpy(filled->mData, "xyz", 3);
    filled->mLength = 3;
    EXPECT_EQ(3, m.getDataLength());
    EXPECT_EQ('y', m.getUint8(1));
    EXPECT_EQ(2, itemCount(m));
}

#if defined(__SANITIZE_ADDRESS__)
#define KELVO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_UNDER_ASAN 1
#endif
#endif

// A buffer that cannot be allocated leaves the message as it was. The child
// of the death test runs with an address-space limit that makes a large
// malloc fail for real.
int allocationFailureChild()
{
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        return 2;
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = pages * sysconf(_SC_PAGESIZE) + (64u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;

    pluginMessage first;
    if (first.newDataItem(INT_MAX) != nullptr || first.mFirstItem != nullptr || first.getDataLength() != 0 ||
        first.getDataIndexed(0, nullptr, nullptr))
        return 4;
    if (!first.appendUint16(0x0304) || first.getUint16(0) != 0x0304 || itemCount(first) != 1)
        return 5;
    pluginMessage later;
    if (!later.appendUint8(1) || later.newDataItem(INT_MAX) != nullptr || !later.appendUint8(2) ||
        later.getUint16(0) != 0x0201 || itemCount(later) != 2)
        return 6;
    return 0;
}

TEST(PluginMessageDeathTest, FailedBufferAllocationLeavesMessageUsable)
{
#ifdef KELVO_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit allows";
#else
    EXPECT_EXIT(_exit(allocationFailureChild()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(PluginMessage, IndexedWalkForwardAndBack)
{
    pluginMessage m;
    const int count = 6;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(m.appendUint16(i * 0x101));
    std::vector<int> order = {0, 1, 2, 3, 4, 5, 2, 5, 0, 3, 3, 1};
    for (int index : order) {
        SCOPED_TRACE(index);
        void* data = nullptr;
        int length = 0;
        ASSERT_TRUE(m.getDataIndexed(index, &data, &length));
        EXPECT_EQ(2, length);
        EXPECT_EQ(index, static_cast<unsigned char*>(data)[0]);
    }
    EXPECT_FALSE(m.getDataIndexed(count, nullptr, nullptr));
    EXPECT_FALSE(m.getDataIndexed(-1, nullptr, nullptr));
    void* data = nullptr;
    ASSERT_TRUE(m.getDataIndexed(4, &data, nullptr)) << "a failed look-up keeps the walk usable";
    EXPECT_EQ(4, static_cast<unsigned char*>(data)[0]);
}

TEST(PluginMessage, AppendMessageDataBorrowsEveryItem)
{
    static const char text[] = "hi";
    pluginMessage source;
    ASSERT_TRUE(source.appendUint16(0x0a0b));
    ASSERT_TRUE(source.appendCStringPtr(text));
    ASSERT_TRUE(source.appendDataPtr(text, 0));

    pluginMessage target;
    ASSERT_TRUE(target.appendUint8(0xee));
    ASSERT_TRUE(target.appendMessageData(source));
    dataItem* copied = target.mFirstItem->mNext;
    ASSERT_NE(nullptr, copied);
    ASSERT_NE(nullptr, copied->mNext);
    EXPECT_EQ(-1, copied->mNext->mLength) << "an unmeasured string stays a string item";
    ASSERT_EQ(4, itemCount(target));
    EXPECT_EQ(source.mFirstItem->mData, copied->mData) << "same bytes, not a copy";
    EXPECT_EQ(0, copied->mAllocated);
    EXPECT_EQ(static_cast<const void*>(text), copied->mNext->mData);
    EXPECT_EQ(0x0a0b, target.getUint16(1));
    EXPECT_EQ('i', target.getUint8(4));
    EXPECT_EQ(6, target.getDataLength());

    pluginMessage empty;
    EXPECT_TRUE(target.appendMessageData(empty));
    EXPECT_EQ(4, itemCount(target));

    // Appended to itself, the message doubles once instead of chasing its tail.
    ASSERT_TRUE(target.appendMessageData(target));
    EXPECT_EQ(8, itemCount(target));
    EXPECT_EQ(payloadOf(source).size() * 2 + 2, payloadOf(target).size());
}

TEST(PluginMessage, IsDataContiguous)
{
    pluginMessage m;
    const unsigned char bytes[8] = {};
    ASSERT_TRUE(m.appendDataPtr(bytes, 4));
    ASSERT_TRUE(m.appendDataPtr(bytes + 4, 4));
    struct Case {
        int from, to;
        bool contiguous;
    };
    const Case cases[] = {
        {0, 4, true}, {0, 5, false}, {4, 8, true},  {5, 8, true},  {3, 4, true},   {3, 5, false}, {2, 1, true},
        {7, 7, true}, {8, 8, false}, {8, 9, false}, {9, 9, false}, {-1, 0, false}, {0, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        EXPECT_EQ(c.contiguous, m.isDataContiguous(c.from, c.to));
    }
}

TEST(PluginMessage, ClearResetsPayloadAndKeepsLinks)
{
    pluginMessage head, m;
    head.insertMessage(&m);
    m.mId = 12;
    m.mType = msgNppNew;
    ASSERT_TRUE(m.appendUint32(5));
    ASSERT_TRUE(m.appendUint32(6));
    EXPECT_EQ(6u, m.getUint32(4)); // moves the offset cursor onto the second item
    m.clear();
    EXPECT_EQ(-1, m.mId);
    EXPECT_EQ(msgUnset, m.mType);
    EXPECT_EQ(0, m.getDataLength());
    EXPECT_EQ(0u, m.getUint32(4));
    EXPECT_EQ(&m, head.mNext);
    EXPECT_EQ(&head, m.mPrev);
    ASSERT_TRUE(m.appendUint16(0x4142));
    EXPECT_EQ(0x4142, m.getUint16(0));
    EXPECT_EQ(1, itemCount(m));
}

TEST(PluginMessage, ListLinks)
{
    pluginMessage head;
    pluginMessage* a = new pluginMessage;
    pluginMessage* b = new pluginMessage;
    pluginMessage* c = new pluginMessage;
    EXPECT_TRUE(head.insertMessage(c));
    EXPECT_TRUE(head.insertMessage(a)); // directly after the head
    EXPECT_TRUE(a->insertMessage(b));
    auto order = [](pluginMessage& h) {
        std::vector<pluginMessage*> v;
        for (pluginMessage* p = h.mNext; p; p = p->mNext) {
            EXPECT_EQ(v.empty() ? &h : v.back(), p->mPrev);
            v.push_back(p);
        }
        return v;
    };
    EXPECT_EQ((std::vector<pluginMessage*>{a, b, c}), order(head));

    delete b; // from the middle: the neighbours close ranks
    EXPECT_EQ((std::vector<pluginMessage*>{a, c}), order(head));

    pluginMessage other;
    other.insertMessage(a); // moves it out of the first list
    EXPECT_EQ((std::vector<pluginMessage*>{c}), order(head));
    EXPECT_EQ((std::vector<pluginMessage*>{a}), order(other));

    c->removeFromList();
    EXPECT_EQ(nullptr, head.mNext);
    EXPECT_EQ(nullptr, c->mPrev);
    c->removeFromList(); // in no list: nothing happens
    EXPECT_EQ(nullptr, c->mNext);

    EXPECT_FALSE(head.insertMessage(&head));
    EXPECT_EQ(nullptr, head.mNext);

    delete a; // the last of its list
    EXPECT_EQ(nullptr, other.mNext);
    delete c;
}
