#include "browser/framewriter.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "wire/framedecoder.h"
#include "wire/messagetransceiver.h"

namespace kelvo {

frameWriter::wait::~wait() = default;

frameWriter::frameWriter() : mFd(-1), mSocket(false), mBrokenPipe(false), mHeaderBytes(0) {}

void frameWriter::setDescriptor(int fd, bool socket)
{
    mFd = fd;
    mSocket = socket;
}

bool frameWriter::takeBrokenPipe()
{
    const bool broken = mBrokenPipe;
    mBrokenPipe = false;
    return broken;
}

size_t frameWriter::cut(int type, int id, const byteVector& payload)
{
    const size_t total = payload.size();
    const size_t chunks =
        total == 0 ? 1 : (total + frameDecoder::kMaxChunkPayload - 1) / frameDecoder::kMaxChunkPayload;
    if (mChunkHeaders.size() < chunks * frameDecoder::kHeaderSize)
        mChunkHeaders.resize(chunks * frameDecoder::kHeaderSize);
    mPieces.resize(chunks * 2);
    size_t count = 0;
    size_t offset = 0;
    uint8_t* header = mChunkHeaders.data();
    do {
        const size_t chunk = encodeChunkHeader(header, type, id, offset, total);
        mPieces[count++] = {header, frameDecoder::kHeaderSize};
        if (chunk > 0)
            mPieces[count++] = {const_cast<uint8_t*>(payload.data()) + offset, chunk};
        header += frameDecoder::kHeaderSize;
        offset += chunk;
    } while (offset < total);
    mPieces.resize(count);
    mHeaderBytes = chunks * frameDecoder::kHeaderSize;
    return count;
}

int frameWriter::write(int type, int id, const byteVector& payload, wait& meanwhile)
{
    const size_t count = cut(type, id, payload);
    struct iovec* piece = mPieces.data();
    struct iovec* const last = piece + count;
    const uint8_t* const headersBegin = mChunkHeaders.data();
    const uint8_t* const headersEnd = headersBegin + mHeaderBytes;
    auto isChunkHeader = [headersBegin, headersEnd](const void* base) {
        const uint8_t* p = static_cast<const uint8_t*>(base);
        return p >= headersBegin && p < headersEnd;
    };

    bool reading = true;
    bool room = true; // no write has yet found the connection full
    meanwhile.progressed();
    while (piece != last) {
        if (room) {
            // One chunk per write: a pipe's lock is held for a whole write,
            // so between chunks the host can already read the one before.
            const struct iovec* batchEnd = piece + 1;
            while (batchEnd != last && !isChunkHeader(batchEnd->iov_base))
                ++batchEnd;
            const int batch = static_cast<int>(batchEnd - piece);
            ssize_t n;
            if (mSocket) {
                struct msghdr message = {};
                message.msg_iov = piece;
                message.msg_iovlen = static_cast<size_t>(batch);
                n = sendmsg(mFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else {
                n = writev(mFd, piece, batch);
            }
            if (n > 0) {
                size_t written = static_cast<size_t>(n);
                while (piece != last && written >= piece->iov_len) {
                    written -= piece->iov_len;
                    ++piece;
                }
                if (piece != last) {
                    piece->iov_base = static_cast<uint8_t*>(piece->iov_base) + written;
                    piece->iov_len -= written;
                }
                meanwhile.progressed();
                // Written in part: the connection is full, and another write
                // now would only fail.
                room = piece >= batchEnd;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EPIPE) {
                mBrokenPipe = true;
                return transferClosed;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return transferIoError;
        }
        room = true;
        // The host takes nothing: wait until it does, and meanwhile take in
        // what it writes.
        const long long slice = meanwhile.slice();
        if (slice < 0)
            return transferTimeout;
        const int input = reading ? meanwhile.inputFd() : -1;
        reading = input >= 0;
        struct pollfd p[2] = {{mFd, POLLOUT, 0}, {input, POLLIN, 0}};
        const int r = poll(p, reading ? 2 : 1, static_cast<int>(slice));
        if (r > 0 && reading && (p[1].revents & (POLLIN | POLLHUP)))
            reading = meanwhile.takeInput();
        if (r > 0 && reading && (p[1].revents & (POLLERR | POLLNVAL)))
            reading = false;
        if (r == 0 && !meanwhile.stillThere())
            return transferClosed;
    }
    return transferOk;
}

} // namespace kelvo
