/*
 * Turns chunked bytes into whole messages by reading in turn a header and that chunk's payload,
 * and cuts messages into chunks for sending. Bytes come in through readTargets, a read into its
 * places and commit, or through feed, which copies them into the same places and commits them
 * itself. commit runs takeHeader and endChunk as headers and chunks fill up, until mReady is set.
 * Later bytes then wait in mStash until next hands the message over and decodes the stash up to
 * the following one.
 */
#include "wire/framedecoder.h"

#include <string.h>

#include <algorithm>

#include "wire/framing.h"

namespace kelvo {

namespace {

const int kContinuation = msgContinuation;
// The most room a message is given at its first chunk, whatever it announces.
const size_t kFirstRoom = 1u << 20;

} // namespace

frameDecoder::frameDecoder(size_t messageLimit)
    : mLimit(messageLimit), mHave(0), mInPayload(false), mChunkLeft(0), mChunkRemaining(0), mInMessage(false),
      mReady(false), mFill(0), mRemaining(0), mStashRead(0), mAheadAt(kNoAhead)
{
}

void frameDecoder::reset()
{
    mHave = 0;
    mInPayload = false;
    mChunkLeft = 0;
    mChunkRemaining = 0;
    mInMessage = false;
    mReady = false;
    mPartial = hostRequest();
    mFill = 0;
    mRemaining = 0;
    mStash.clear();
    mStashRead = 0;
    mError.clear();
}

// A non-empty mError is itself the broken flag, so why must not be empty. The first reason is
// kept, and only reset clears it.
bool frameDecoder::fail(const std::string& why)
{
    if (mError.empty())
        mError = why;
    mHave = 0;
    mInPayload = false;
    mChunkLeft = 0;
    mInMessage = false;
    mReady = false;
    mPartial = hostRequest();
    mFill = 0;
    mStash.clear();
    mStashRead = 0;
    return false;
}

void frameDecoder::recycle(byteVector&& payload)
{
    if (payload.capacity() > mSpare.capacity() && payload.capacity() <= kSpareLimit)
        mSpare = std::move(payload);
}

void frameDecoder::takeHeader()
{
    mHave = 0;
    chunkHeader fields;
    if (!readChunkHeader(mHeader, &fields)) {
        fail("chunk header without the magic");
        return;
    }
    const int id = fields.id;
    const uint32_t remaining = fields.remaining;
    const unsigned length = fields.length;
    const int type = fields.type;
    // The field is 2 more than the payload: 2 is an empty chunk, 65502 the fullest one of 65500
    // bytes, and 65503 is refused.
    if (length < 2 || length - 2 > kMaxChunkPayload) {
        fail("chunk length field " + std::to_string(length) + " out of range");
        return;
    }
    const size_t payload = length - 2;
    if (!mInMessage) {
        if (type == kContinuation) {
            fail("message begins with a continuation chunk");
            return;
        }
        // Added in 64 bits so that a remaining count near the 32-bit maximum cannot wrap to a
        // small sum and pass the limit.
        if (static_cast<uint64_t>(payload) + remaining > mLimit) {
            fail("message of " + std::to_string(static_cast<uint64_t>(payload) + remaining) +
                 " bytes is over the limit");
            return;
        }
        mPartial.type = type;
        mPartial.id = id;
        // Requests are given back once served; replies go to their caller,
        // who should not be handed a large spare for a few bytes.
        if (type != msgReturnValue) {
            mPartial.payload = std::move(mSpare);
            mSpare = byteVector();
        }
        mPartial.payload.reserve(std::min<size_t>(payload + remaining, kFirstRoom));
        mFill = 0;
        mInMessage = true;
    } else {
        if (type != kContinuation || id != mPartial.id) {
            fail("continuation chunk of another type or id");
            return;
        }
        // After a chunk that left 100 bytes to come, one with 60 must announce 40. Testing the
        // payload first keeps the subtraction from wrapping.
        if (payload > mRemaining || remaining != mRemaining - payload) {
            fail("chunk counts do not add up");
            return;
        }
    }
    // The payload may be longer than what it holds (a spare keeps its old
    // size): it grows, zero-filled, only where it is shorter.
    if (mPartial.payload.size() < mFill + payload)
        mPartial.payload.resize(mFill + payload);
    mChunkLeft = payload;
    mChunkRemaining = remaining;
    mInPayload = true;
    if (payload == 0)
        endChunk();
}

void frameDecoder::endChunk()
{
    mInPayload = false;
    mRemaining = mChunkRemaining;
    if (mRemaining != 0)
        return;
    // A recycled spare may be longer than this message, so its stale tail is cut off here.
    mPartial.payload.resize(mFill);
    mInMessage = false;
    mReady = true;
}

int frameDecoder::targetsInMessage(struct iovec* targets)
{
    if (isBroken() || mReady)
        return 0;
    if (!mInPayload) {
        targets[0].iov_base = mHeader + mHave;
        targets[0].iov_len = kHeaderSize - mHave;
        return 1;
    }
    targets[0].iov_base = mPartial.payload.data() + mFill;
    targets[0].iov_len = mChunkLeft;
    if (mChunkRemaining == 0)
        return 1;
    // The header buffer can be refilled already, as takeHeader copied its values into members and
    // set mHave to 0.
    targets[1].iov_base = mHeader;
    targets[1].iov_len = kHeaderSize;
    return 2;
}

int frameDecoder::readTargets(struct iovec* targets)
{
    mAheadAt = kNoAhead;
    const int count = targetsInMessage(targets);
    // A header, or a message's last chunk, is followed by the read-ahead
    // room: one read then takes a small message whole, or a chunk and the
    // start of what comes after it.
    if (count == 1) {
        mAheadAt = targets[0].iov_len;
        targets[1].iov_base = mAhead;
        targets[1].iov_len = sizeof mAhead;
        return 2;
    }
    return count;
}

void frameDecoder::commit(size_t n)
{
    // Taken and cleared first because feed below re-enters commit through consume, and that inner
    // call must see kNoAhead, which makes all its bytes direct. With 10 header bytes missing and
    // 50 read, 10 are direct and 40 go through feed.
    const size_t aheadAt = mAheadAt;
    mAheadAt = kNoAhead;
    size_t direct = std::min(n, aheadAt);
    while (direct > 0 && !isBroken() && !mReady) {
        if (!mInPayload) {
            const size_t take = std::min(direct, kHeaderSize - mHave);
            mHave += take;
            direct -= take;
            if (mHave == kHeaderSize)
                takeHeader();
        } else {
            const size_t take = std::min(direct, mChunkLeft);
            mFill += take;
            mChunkLeft -= take;
            direct -= take;
            if (mChunkLeft == 0)
                endChunk();
        }
    }
    if (n > aheadAt)
        feed(mAhead, n - aheadAt);
}

void frameDecoder::consume(const uint8_t* data, size_t n, size_t* used)
{
    size_t at = 0;
    struct iovec targets[2];
    while (at < n && targetsInMessage(targets) > 0) {
        // Only the first place is filled on each pass, since committing it can change what comes
        // next, from header to payload or to a finished message.
        const size_t take = std::min(n - at, targets[0].iov_len);
        memcpy(targets[0].iov_base, data + at, take);
        at += take;
        commit(take);
    }
    *used = at;
}

void frameDecoder::feed(const uint8_t* data, size_t n)
{
    if (isBroken() || n == 0)
        return;
    // No stashed bytes can be waiting here, because next decodes the stash until it is empty or
    // another message is ready, so new bytes cannot overtake older ones.
    if (!mReady) {
        size_t used = 0;
        consume(data, n, &used);
        data += used;
        n -= used;
    }
    if (n == 0 || isBroken())
        return;
    // After a whole message: kept until it has been taken.
    if (mStashRead > 0 && mStashRead >= mStash.size() / 2) {
        mStash.erase(mStash.begin(), mStash.begin() + static_cast<std::ptrdiff_t>(mStashRead));
        mStashRead = 0;
    }
    mStash.insert(mStash.end(), data, data + n);
}

size_t frameDecoder::wanted() const
{
    if (isBroken() || mReady)
        return 0;
    return mInPayload ? mChunkLeft : kHeaderSize - mHave;
}

frameDecoder::result frameDecoder::next(hostRequest* out)
{
    if (isBroken())
        return broken;
    if (!mReady)
        return needMore;
    out->type = mPartial.type;
    out->id = mPartial.id;
    out->payload = std::move(mPartial.payload);
    mPartial = hostRequest();
    mFill = 0;
    mReady = false;
    // mReady has to be cleared before this, or consume would find no places to fill. If the
    // stashed bytes break the stream, this message is still returned and the next call reports
    // broken.
    if (mStashRead < mStash.size()) {
        size_t used = 0;
        consume(mStash.data() + mStashRead, mStash.size() - mStashRead, &used);
        mStashRead += used;
        if (mStashRead == mStash.size()) {
            mStash.clear();
            mStashRead = 0;
        }
    }
    return message;
}

size_t encodeChunkHeader(uint8_t* header, int type, int id, size_t offset, size_t total)
{
    // offset must not exceed total, or the subtraction wraps. For 100000 bytes, offset 0 gives a
    // chunk of 65500 with 34500 remaining, and offset 65500 gives 34500 with 0 remaining and the
    // continuation type.
    const size_t chunk = std::min(total - offset, frameDecoder::kMaxChunkPayload);
    chunkHeader fields;
    fields.id = static_cast<uint16_t>(id);
    fields.remaining = static_cast<uint32_t>(total - offset - chunk);
    fields.length = static_cast<uint16_t>(chunk + 2);
    fields.type = static_cast<uint16_t>(offset == 0 ? type : kContinuation);
    writeChunkHeader(header, fields);
    return chunk;
}

byteVector encodeMessage(int type, int id, const byteVector& payload)
{
    const size_t total = payload.size();
    // Rounds up, so 65500 bytes take one chunk and 65501 take two. An empty message still needs
    // one header, which is also why the loop tests at its end.
    const size_t chunks =
        total == 0 ? 1 : (total + frameDecoder::kMaxChunkPayload - 1) / frameDecoder::kMaxChunkPayload;
    byteVector out(total + chunks * frameDecoder::kHeaderSize);
    uint8_t* to = out.data();
    size_t sent = 0;
    do {
        const size_t chunk = encodeChunkHeader(to, type, id, sent, total);
        to += frameDecoder::kHeaderSize;
        if (chunk > 0)
            memcpy(to, payload.data() + sent, chunk);
        to += chunk;
        sent += chunk;
    } while (sent < total);
    return out;
}

} // namespace kelvo
