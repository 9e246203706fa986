// Writes one message to the host as its chunks (the frame encoder's headers,
// each followed by its piece of the payload, sent from where the payload
// is) without ever blocking: while the host takes nothing, it waits for
// room and meanwhile lets the reader take in what the host writes, so that
// neither side can block the other for good.
//
// Pipes must be non-blocking; a socket is sent to with MSG_DONTWAIT and
// MSG_NOSIGNAL, so it may block for others.
#ifndef KELVO_BROWSER_FRAMEWRITER_H
#define KELVO_BROWSER_FRAMEWRITER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <vector>

#include "wire/protocol.h"

namespace kelvo {

class frameWriter {
public:
    // What a write does while the host takes nothing.
    class wait {
    public:
        virtual ~wait();
        // Bytes went out: the host is alive.
        virtual void progressed() = 0;
        // How long to wait for room now, in ms; negative to give up (the
        // host counts as hung; a transferTimeout).
        virtual long long slice() = 0;
        // The descriptor to take input from meanwhile; -1 for none.
        virtual int inputFd() = 0;
        // It is readable: takes in what is there. False when it is not to
        // be read any more during this write.
        virtual bool takeInput() = 0;
        // A slice passed with nothing moving: false to give up (the host
        // has gone; a transferClosed).
        virtual bool stillThere() = 0;
    };

    frameWriter();
    // The descriptor written to, and whether it is a socket.
    void setDescriptor(int fd, bool socket);

    // A transferResult: ok when all of it went out.
    int write(int type, int id, const byteVector& payload, wait& meanwhile);
    // A write has met a pipe without a reader (EPIPE) since this was last
    // asked, which raises SIGPIPE where that is not ignored.
    bool takeBrokenPipe();

    // The chunks that write() sends for a message, header and piece each,
    // without the payload's bytes copied (for tests and benchmarks).
    size_t cut(int type, int id, const byteVector& payload);
    const std::vector<struct iovec>& pieces() const { return mPieces; }

private:
    int mFd;
    bool mSocket;
    bool mBrokenPipe;
    size_t mHeaderBytes; // the chunk headers of the message being written
    byteVector mChunkHeaders;
    std::vector<struct iovec> mPieces;
};

} // namespace kelvo

#endif
