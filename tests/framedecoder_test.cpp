// The browser's frame decoder: whole messages out of a byte stream however
// it is cut, never a byte of the next message taken early, and a stream that
// breaks the framing rules broken for good.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "testing/bytevectors.h"
#include "wire/framedecoder.h"

using namespace kelvo;

namespace {

byteVector header(int id, uint32_t remaining, unsigned length, int type)
{
    return {'K',
            'E',
            'L',
            'V',
            uint8_t(id),
            uint8_t(id >> 8),
            uint8_t(remaining),
            uint8_t(remaining >> 8),
            uint8_t(remaining >> 16),
            uint8_t(remaining >> 24),
            uint8_t(length),
            uint8_t(length >> 8),
            uint8_t(type),
            uint8_t(type >> 8)};
}

TEST(FrameDecoder, EncodedMessagesComeBackWholeHoweverTheStreamIsCut)
{
    const size_t sizes[] = {0, 1, 65500, 65501, 200000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const byteVector payload = pattern(size);
        const byteVector wire = encodeMessage(85, 4242, payload);
        const size_t chunks = size == 0 ? 1 : (size + 65499) / 65500;
        EXPECT_EQ(wire.size(), size + 14 * chunks);

        for (size_t piece : {wire.size(), size_t(1), size_t(13), size_t(4096)}) {
            SCOPED_TRACE(piece);
            frameDecoder d;
            hostRequest m;
            size_t fed = 0;
            frameDecoder::result r = frameDecoder::needMore;
            while (r == frameDecoder::needMore && fed < wire.size()) {
                const size_t n = std::min(piece, wire.size() - fed);
                d.feed(wire.data() + fed, n);
                fed += n;
                r = d.next(&m);
            }
            ASSERT_EQ(r, frameDecoder::message);
            EXPECT_EQ(fed, wire.size());
            EXPECT_EQ(m.type, 85);
            EXPECT_EQ(m.id, 4242);
            EXPECT_EQ(m.payload, payload);
            EXPECT_FALSE(d.midMessage());
        }
    }
}

// Reading only what wanted() asks for leaves the next message on the stream.
TEST(FrameDecoder, WantedNeverReachesIntoTheNextMessage)
{
    const byteVector first = encodeMessage(46, 1, pattern(70000));
    const byteVector stream = first + encodeMessage(1, 2, pattern(5));
    frameDecoder d;
    hostRequest m;
    size_t taken = 0;
    while (d.next(&m) == frameDecoder::needMore) {
        const size_t want = d.wanted();
        ASSERT_GT(want, 0u);
        ASSERT_LE(taken + want, stream.size());
        d.feed(stream.data() + taken, want);
        taken += want;
    }
    EXPECT_EQ(taken, first.size());
    EXPECT_EQ(m.payload.size(), 70000u);
}

TEST(FrameDecoder, BrokenFramingBreaksTheStreamForGood)
{
    frameDecoder probe;
    const uint32_t overLimit = 1000;
    struct {
        const char* name;
        byteVector bytes;
    } cases[] = {
        {"wrong magic", byteVector{'K', 'E', 'L', 'W', 0, 0, 0, 0, 0, 0, 2, 0, 1, 0}},
        {"length field below 2", header(0, 0, 1, 1)},
        {"chunk payload above 65500", header(0, 0, 65503, 1) + pattern(65501)},
        {"first chunk of type 4", header(0, 0, 2, 4)},
        {"continuation with another id", header(3, 2, 3, 46) + pattern(1) + header(4, 0, 4, 4) + pattern(2)},
        {"continuation of another type", header(3, 2, 3, 46) + pattern(1) + header(3, 0, 4, 46) + pattern(2)},
        {"more than announced", header(3, 2, 3, 46) + pattern(1) + header(3, 0, 5, 4) + pattern(3)},
        {"ends before what was announced", header(3, 2, 3, 46) + pattern(1) + header(3, 0, 3, 4) + pattern(1)},
        {"announced size over the limit", header(0, overLimit, 3, 1) + pattern(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frameDecoder d(overLimit);
        d.feed(c.bytes.data(), c.bytes.size());
        hostRequest m;
        EXPECT_EQ(d.next(&m), frameDecoder::broken);
        EXPECT_TRUE(d.isBroken());
        EXPECT_FALSE(d.error().empty());
        EXPECT_EQ(d.wanted(), 0u);
        const byteVector good = encodeMessage(1, 0, {});
        d.feed(good.data(), good.size());
        EXPECT_EQ(d.next(&m), frameDecoder::broken) << "a broken stream came back";
    }
    // The same counts, told honestly, are one message.
    const byteVector honest =
        header(3, 2, 3, 46) + pattern(1) + header(3, 1, 3, 4) + pattern(1) + header(3, 0, 3, 4) + pattern(1);
    probe.feed(honest.data(), honest.size());
    hostRequest m;
    ASSERT_EQ(probe.next(&m), frameDecoder::message);
    EXPECT_EQ(m.payload.size(), 3u);
}

// What a readv of at most `limit` bytes from `stream` (at `*taken`) puts
// into the decoder's places; false when it asked for nothing.
bool readInto(frameDecoder& d, const byteVector& stream, size_t* taken, size_t limit)
{
    struct iovec targets[2];
    const int count = d.readTargets(targets);
    if (count == 0)
        return false;
    size_t n = 0;
    for (int i = 0; i < count && n < limit && *taken + n < stream.size(); ++i) {
        const size_t room = std::min(targets[i].iov_len, limit - n);
        const size_t take = std::min(room, stream.size() - *taken - n);
        memcpy(targets[i].iov_base, stream.data() + *taken + n, take);
        n += take;
        if (take < targets[i].iov_len)
            break;
    }
    *taken += n;
    d.commit(n);
    return true;
}

// Reading straight into the message: whole however the reads are cut. A read
// takes at most the read-ahead room past the message it fills; what it takes
// of the messages after it comes out of next() whole and in order.
TEST(FrameDecoder, ReadsIntoTheMessageKeepWhatFollows)
{
    for (size_t size : {size_t(0), size_t(1), size_t(65500), size_t(65501), size_t(200000)}) {
        SCOPED_TRACE(size);
        const byteVector first = encodeMessage(85, 4242, pattern(size));
        const byteVector stream =
            first + encodeMessage(msgReturnValue, 7, pattern(9)) + encodeMessage(86, 8, pattern(300));
        for (size_t limit : {size_t(1), size_t(13), size_t(14), size_t(15), size_t(4096), size_t(65514),
                             size_t(65528), size_t(1) << 30}) {
            SCOPED_TRACE(limit);
            frameDecoder d;
            size_t taken = 0;
            while (readInto(d, stream, &taken, limit)) {
                ASSERT_LE(taken, first.size() + frameDecoder::kAheadSize) << "read too far";
            }
            EXPECT_GE(taken, first.size());
            hostRequest m;
            ASSERT_EQ(d.next(&m), frameDecoder::message);
            EXPECT_EQ(m.type, 85);
            EXPECT_EQ(m.id, 4242);
            EXPECT_EQ(m.payload, pattern(size));
            const struct {
                int type;
                int id;
                size_t size;
            } later[] = {{msgReturnValue, 7, 9}, {86, 8, 300}};
            for (const auto& l : later) {
                while (readInto(d, stream, &taken, limit)) {}
                ASSERT_EQ(d.next(&m), frameDecoder::message);
                EXPECT_EQ(m.type, l.type);
                EXPECT_EQ(m.id, l.id);
                EXPECT_EQ(m.payload, pattern(l.size));
            }
            EXPECT_EQ(taken, stream.size());
            EXPECT_FALSE(d.midMessage());
            EXPECT_EQ(d.next(&m), frameDecoder::needMore);
        }
    }
}

// A payload given back is reused for a later request: what that request
// carries, and nothing of what the old one did.
TEST(FrameDecoder, ReusedPayloadsCarryOnlyTheirOwnMessage)
{
    frameDecoder d;
    const byteVector big = pattern(200000);
    const byteVector small = {9, 8, 7};
    const byteVector other(70000, 0x55);
    const byteVector stream = encodeMessage(46, 1, big) + encodeMessage(46, 2, small) +
                              encodeMessage(46, 3, other) + encodeMessage(46, 4, {});
    d.feed(stream.data(), stream.size());
    hostRequest m;
    ASSERT_EQ(d.next(&m), frameDecoder::message);
    EXPECT_EQ(m.payload, big);
    d.recycle(std::move(m.payload));
    for (const byteVector* expected : {&small, &other}) {
        ASSERT_EQ(d.next(&m), frameDecoder::message);
        EXPECT_EQ(m.payload, *expected);
        d.recycle(std::move(m.payload));
    }
    ASSERT_EQ(d.next(&m), frameDecoder::message);
    EXPECT_TRUE(m.payload.empty());
    EXPECT_EQ(m.id, 4);
    EXPECT_EQ(d.next(&m), frameDecoder::needMore);
}

// Bad framing found while reading straight into a message breaks the stream
// as it does when fed.
TEST(FrameDecoder, BrokenFramingIsFoundWhileReading)
{
    const byteVector good = encodeMessage(46, 3, pattern(70000));
    byteVector second(good.begin() + 14 + 65500, good.end());
    second[13] = 46; // a continuation that claims to be a first chunk
    const byteVector stream = byteVector(good.begin(), good.begin() + 14 + 65500) + second;
    frameDecoder d;
    size_t taken = 0;
    while (readInto(d, stream, &taken, 1 << 20)) {}
    EXPECT_TRUE(d.isBroken());
    EXPECT_EQ(d.wanted(), 0u);
    hostRequest m;
    EXPECT_EQ(d.next(&m), frameDecoder::broken);
}

} // namespace
