// The baseline of the benchmark: the same messages the browser and the host
// exchange (14-byte chunk headers, chunks of at most 65500 payload bytes, a
// small reply to every request), moved between two plain processes over
// the same kind of connection the host gets (a socket pair or pipes) with
// nothing else in the way: blocking reads straight into one reusable
// buffer, one writev per chunk, no queue, no toolkit, no plugin. What the
// host achieves is compared against this.
#ifndef KELVO_BENCH_PLAINPEER_H
#define KELVO_BENCH_PLAINPEER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include "kelvo/hostprocess.h"

namespace kelvo {

// One end of a plain connection: reads from one descriptor, writes to the
// other. With pollFirst every read is preceded by a wait in poll with a
// time-out, as a side that must notice a silent peer waits; without it the
// reads block.
class plainPeer {
public:
    plainPeer(int readFd, int writeFd, bool pollFirst = false);
    ~plainPeer();
    plainPeer(const plainPeer&) = delete;
    plainPeer& operator=(const plainPeer&) = delete;

    // Sends prefix then data as one message, cut into chunks the way the
    // host cuts them. Either part may be empty.
    bool send(int id, int type, const uint8_t* prefix, size_t prefixLength, const uint8_t* data,
              size_t dataLength);
    bool sendInt32(int id, int type, int32_t value);
    // Reads one whole message; its payload stays in payload() until the next
    // read.
    bool receive(int* id, int* type);
    const uint8_t* payload() const { return mBuffer.data(); }
    size_t payloadLength() const { return mLength; }

    int nextId();

private:
    int mReadFd;
    int mWriteFd;
    bool mPollFirst;
    std::vector<uint8_t> mBuffer;
    size_t mLength;
    int mNextId;
};

// The host side of the baseline, in a child process. In sink mode it
// answers msgNppWriteReady with 204800 and msgNppWrite with the byte count,
// like a host whose plugin takes everything. In push mode (pushBytes > 0)
// every msgNppWrite is answered only after the child has done what the sink
// plugin does inside NPP_Write: a msgNpnNewStream, msgNpnWrite requests of
// 256 KiB each waiting for its reply, and a msgNpnDestroyStream.
struct plainHost {
    pid_t pid = -1;
    int readFd = -1;  // this process reads the child's messages here
    int writeFd = -1; // and writes requests here
};
// The connection is made as for a host started with `launch` (its channel,
// pipeBytes and socketBytes), so that the baseline uses the same kind of
// descriptors. pollFirst: the child waits in poll before each read (see
// plainPeer).
bool startPlainHost(long long pushBytes, const hostLaunch& launch, bool pollFirst, plainHost* host);
// Sends msgQuit, closes both descriptors and reaps the child.
void stopPlainHost(plainHost* host);

// Little-endian field access for payloads.
inline uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t readLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void writeLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void writeLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace kelvo

#endif
