// Cuts the byte stream that comes from the host into whole messages, and
// lays a message out as chunks for the other direction.
//
// The chunk header is laid out in wire/framing.h.
//
// The decoder trusts nothing it is given. Everything a well-behaved sender
// never does breaks the stream for good: a wrong magic, a length field below
// 2 or above 65502, a first chunk of type 4, a later chunk with another id or
// type, chunks whose counts do not add up to what the first one announced,
// and a message larger than the limit. Memory grows with the bytes that
// have really arrived and at most one chunk (or, for the room a message is
// first given, 1 MiB) beyond them, never with what a header announces.
//
// A reader of a descriptor reads straight into the message being put
// together (readTargets, commit): beyond the few bytes a read takes ahead,
// the payload is copied nowhere on its way from the stream to the caller.
//
// browserConnection owns one and calls it for every read; a browser does
// not use it directly. Standalone: feed() bytes as they come, then call
// next() until it says no whole message is there; once it says broken, the
// stream cannot be read on.
#ifndef KELVO_WIRE_FRAMEDECODER_H
#define KELVO_WIRE_FRAMEDECODER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <string>

#include "wire/framing.h"

#include "wire/protocol.h"

namespace kelvo {

class frameDecoder {
public:
    static constexpr size_t kHeaderSize = kFrameHeaderBytes;
    static constexpr size_t kMaxChunkPayload = kelvo::kMaxChunkPayload;
    static constexpr size_t kDefaultMessageLimit = 64u << 20;
    // A payload given back through recycle() is kept for the next request
    // only up to this capacity.
    static constexpr size_t kSpareLimit = 1u << 20;
    // Bytes one read may take past the header or message it fills.
    static constexpr size_t kAheadSize = 256;

    explicit frameDecoder(size_t messageLimit = kDefaultMessageLimit);

    enum result {
        needMore, // no whole message buffered yet
        message,  // *out holds the next message
        broken    // the stream cannot be read on; see error()
    };

    // Appends bytes read from the stream.
    void feed(const uint8_t* data, size_t n);
    // Takes the next whole message out of what has been fed.
    result next(hostRequest* out);
    // How many more bytes complete the chunk (or header) that is being
    // read; 0 when a whole message is ready (next() takes it) or the stream
    // is broken. Reading no more than this never takes a byte of a later
    // message off the stream.
    size_t wanted() const;

    // Reading straight into the message, for a reader of a descriptor:
    // fills `targets` with the places the next read (readv) may fill, in
    // order, and returns how many (at most 2): the rest of the header or of
    // the chunk being read, then the header of the next chunk when this one
    // is not its message's last, else a small read-ahead room (kAheadSize).
    // What lands in that room is taken as fed bytes: the rest of a small
    // message, or the start of a later one, kept until it is taken. 0 when
    // a whole message is ready or the stream is broken. The places stay
    // valid until the next call of any other member.
    int readTargets(struct iovec* targets);
    // `n` bytes were read into the places of the last readTargets(), from
    // the first on.
    void commit(size_t n);
    // A payload taken with next() that is no longer needed: its memory is
    // reused for a later host request.
    void recycle(byteVector&& payload);

    // A whole message waits for next().
    bool hasMessage() const { return mReady; }
    bool isBroken() const { return !mError.empty(); }
    const std::string& error() const { return mError; }
    // Bytes of a message (or header) that has begun but not yet been taken.
    bool midMessage() const { return mInMessage || mReady || mHave > 0 || mStash.size() > mStashRead; }
    void reset();

    size_t messageLimit() const { return mLimit; }

private:
    bool fail(const std::string& why);
    // The header in mHeader is whole: check it and make room for its chunk.
    void takeHeader();
    // The chunk being read is whole.
    void endChunk();
    // The places inside the message alone: what readTargets gives without
    // the read-ahead room.
    int targetsInMessage(struct iovec* targets);
    // Moves fed bytes into the message until one is whole.
    void consume(const uint8_t* data, size_t n, size_t* used);

    size_t mLimit;
    uint8_t mHeader[kHeaderSize];
    size_t mHave;    // bytes of the header in mHeader
    bool mInPayload; // the header is taken; mChunkLeft bytes of payload follow
    size_t mChunkLeft;
    uint32_t mChunkRemaining; // what the chunk being read says follows it
    bool mInMessage;          // a first chunk has been taken, more follow
    bool mReady;              // mPartial is whole
    hostRequest mPartial;     // its payload holds mFill bytes (and may be longer)
    size_t mFill;
    uint32_t mRemaining; // what the last whole chunk said still follows
    byteVector mStash;   // fed bytes after a whole message, not yet taken
    size_t mStashRead;
    byteVector mSpare;
    std::string mError;
    // Where the read-ahead room begins in the places of the last
    // readTargets(), counted in bytes; kNoAhead when it was not offered.
    static constexpr size_t kNoAhead = static_cast<size_t>(-1);
    size_t mAheadAt;
    uint8_t mAhead[kAheadSize];
};

// The chunks of one message, header and payload, ready to be written.
byteVector encodeMessage(int type, int id, const byteVector& payload);
// Writes the header of the chunk that begins at payload byte `offset` of a
// message of `total` payload bytes; returns that chunk's payload length.
size_t encodeChunkHeader(uint8_t* header, int type, int id, size_t offset, size_t total);

} // namespace kelvo

#endif
