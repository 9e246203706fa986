// The framing that both ends read and write, stated once.
//
// The host opens its side with the handshake: the six bytes "KELV2" and a
// NUL, before anything else. Every message then travels as one or more
// chunks, each a 14-byte header and the chunk's payload bytes:
//
//   0   4 bytes  "KELV"
//   4   u16      message id
//   6   u32      payload bytes of the message still to come after this chunk
//  10   u16      this chunk's payload bytes + 2
//  12   u16      the message's type in the first chunk, msgContinuation (4)
//                in every later one
//
// Integers are little-endian. How strictly a reader judges a header (the
// range of the length field, ids and types across chunks) is the reader's
// business: the host and the client library differ on purpose.
#ifndef KELVO_WIRE_FRAMING_H
#define KELVO_WIRE_FRAMING_H

#include <stddef.h>
#include <stdint.h>

namespace kelvo {

const char kHandshake[6] = {'K', 'E', 'L', 'V', '2', '\0'};
const size_t kFrameHeaderBytes = 14;
// The most payload bytes one chunk carries when we write it.
const size_t kMaxChunkPayload = 65500;

struct chunkHeader {
    uint16_t id = 0;
    uint32_t remaining = 0;
    uint16_t length = 0; // payload bytes + 2
    uint16_t type = 0;
};

void writeChunkHeader(uint8_t* at, const chunkHeader& header);
// False, with nothing read, when the bytes do not start with the magic.
bool readChunkHeader(const uint8_t* at, chunkHeader* header);

} // namespace kelvo

#endif
