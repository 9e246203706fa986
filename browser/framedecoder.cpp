#include "browser/framedecoder.h"

#include <string.h>

#include <algorithm>

namespace {

const uint8_t kMagic[4] = {'K', 'E', 'L', 'V'};
const int kContinuation = 4;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(byteVector& out, unsigned v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(byteVector& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

} // namespace

frameDecoder::frameDecoder(size_t messageLimit)
    : mLimit(messageLimit), mRead(0), mInMessage(false), mRemaining(0)
{
}

void frameDecoder::reset()
{
    mBuffer.clear();
    mRead = 0;
    mInMessage = false;
    mPartial = hostRequest();
    mRemaining = 0;
    mError.clear();
}

bool frameDecoder::fail(const std::string& why)
{
    if (mError.empty())
        mError = why;
    mBuffer.clear();
    mRead = 0;
    mPartial.payload.clear();
    return false;
}

void frameDecoder::feed(const uint8_t* data, size_t n)
{
    if (isBroken() || n == 0)
        return;
    // Drop what has been consumed before the buffer grows again.
    if (mRead > 0 && mRead >= mBuffer.size() / 2) {
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(mRead));
        mRead = 0;
    }
    mBuffer.insert(mBuffer.end(), data, data + n);
}

size_t frameDecoder::wanted() const
{
    if (isBroken())
        return 0;
    const size_t available = mBuffer.size() - mRead;
    if (available < kHeaderSize)
        return kHeaderSize - available;
    const unsigned length = read16(mBuffer.data() + mRead + 10);
    const size_t chunk = kHeaderSize + (length >= 2 ? length - 2 : 0);
    return available < chunk ? chunk - available : 0;
}

frameDecoder::result frameDecoder::next(hostRequest* out)
{
    for (;;) {
        if (isBroken())
            return broken;
        const size_t available = mBuffer.size() - mRead;
        if (available < kHeaderSize)
            return needMore;
        const uint8_t* h = mBuffer.data() + mRead;
        if (memcmp(h, kMagic, sizeof kMagic) != 0) {
            fail("chunk header without the magic");
            return broken;
        }
        const int id = read16(h + 4);
        const uint32_t remaining = read32(h + 6);
        const unsigned length = read16(h + 10);
        const int type = read16(h + 12);
        if (length < 2 || length - 2 > kMaxChunkPayload) {
            fail("chunk length field " + std::to_string(length) + " out of range");
            return broken;
        }
        const size_t payload = length - 2;
        if (!mInMessage) {
            if (type == kContinuation) {
                fail("message begins with a continuation chunk");
                return broken;
            }
            if (static_cast<uint64_t>(payload) + remaining > mLimit) {
                fail("message of " + std::to_string(static_cast<uint64_t>(payload) + remaining) +
                     " bytes is over the limit");
                return broken;
            }
        } else {
            if (type != kContinuation || id != mPartial.id) {
                fail("continuation chunk of another type or id");
                return broken;
            }
            if (payload > mRemaining || remaining != mRemaining - payload) {
                fail("chunk counts do not add up");
                return broken;
            }
        }
        if (available < kHeaderSize + payload)
            return needMore;

        if (!mInMessage) {
            mPartial = hostRequest();
            mPartial.type = type;
            mPartial.id = id;
            mPartial.payload.reserve(std::min<size_t>(payload + remaining, 1u << 20));
        }
        const uint8_t* data = h + kHeaderSize;
        mPartial.payload.insert(mPartial.payload.end(), data, data + payload);
        mRead += kHeaderSize + payload;
        mRemaining = remaining;
        mInMessage = remaining != 0;
        if (!mInMessage) {
            *out = std::move(mPartial);
            mPartial = hostRequest();
            if (mRead == mBuffer.size()) {
                mBuffer.clear();
                mRead = 0;
            }
            return message;
        }
    }
}

byteVector encodeMessage(int type, int id, const byteVector& payload)
{
    byteVector out;
    const size_t total = payload.size();
    const size_t chunks = total == 0 ? 1 : (total + frameDecoder::kMaxChunkPayload - 1) /
                                               frameDecoder::kMaxChunkPayload;
    out.reserve(total + chunks * frameDecoder::kHeaderSize);
    size_t sent = 0;
    do {
        const size_t chunk = std::min(total - sent, frameDecoder::kMaxChunkPayload);
        out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
        put16(out, static_cast<unsigned>(id) & 0xFFFF);
        put32(out, static_cast<uint32_t>(total - sent - chunk));
        put16(out, static_cast<unsigned>(chunk + 2));
        put16(out, sent == 0 ? static_cast<unsigned>(type) & 0xFFFF : kContinuation);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(sent),
                   payload.begin() + static_cast<std::ptrdiff_t>(sent + chunk));
        sent += chunk;
    } while (sent < total);
    return out;
}
