// Cuts the byte stream that comes from the host into whole messages, and
// lays a message out as chunks for the other direction.
//
// Chunk header (14 bytes, little-endian): "KELV", u16 message id, u32 payload
// bytes of the message still to come after this chunk, u16 this chunk's
// payload length + 2, u16 type (the message's type in the first chunk, 4 in
// every later one). At most 65500 payload bytes per chunk.
//
// The decoder trusts nothing it is given. Everything a well-behaved sender
// never does breaks the stream for good: a wrong magic, a length field below
// 2 or above 65502, a first chunk of type 4, a later chunk with another id or
// type, chunks whose counts do not add up to what the first one announced,
// and a message larger than the limit. Memory grows only with the bytes that
// have really arrived, never with what a header announces.
#ifndef KELVO_BROWSER_FRAMEDECODER_H
#define KELVO_BROWSER_FRAMEDECODER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "browser/protocol.h"

class frameDecoder {
public:
    static constexpr size_t kHeaderSize = 14;
    static constexpr size_t kMaxChunkPayload = 65500;
    static constexpr size_t kDefaultMessageLimit = 64u << 20;

    explicit frameDecoder(size_t messageLimit = kDefaultMessageLimit);

    enum result {
        needMore,  // no whole message buffered yet
        message,   // *out holds the next message
        broken     // the stream cannot be read on; see error()
    };

    // Appends bytes read from the stream.
    void feed(const uint8_t* data, size_t n);
    // Takes the next whole message out of what has been fed.
    result next(hostRequest* out);
    // How many more bytes complete the chunk (or header) that is being
    // read; 0 when a whole chunk is buffered (next() takes it) or the stream
    // is broken. Reading no more than this never takes a byte of a later
    // message off the stream.
    size_t wanted() const;

    bool isBroken() const { return !mError.empty(); }
    const std::string& error() const { return mError; }
    // Bytes of a message (or header) that has begun but not yet ended.
    bool midMessage() const { return mInMessage || mBuffer.size() > mRead; }
    void reset();

    size_t messageLimit() const { return mLimit; }

private:
    bool fail(const std::string& why);

    size_t mLimit;
    byteVector mBuffer;  // fed bytes; those before mRead are consumed
    size_t mRead;
    bool mInMessage;     // a first chunk has been taken, more follow
    hostRequest mPartial;
    uint32_t mRemaining; // what the last chunk said still follows
    std::string mError;
};

// The chunks of one message, header and payload, ready to be written.
byteVector encodeMessage(int type, int id, const byteVector& payload);

#endif
