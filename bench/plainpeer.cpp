/*
 * Moves framed messages between this process and a forked child that plays the host, with as
 * little work per message as the protocol allows. A plainPeer cuts outgoing messages into chunks
 * and joins incoming ones in a buffer that the next receive overwrites. The child answers one
 * request at a time; in push mode it sends requests of its own before it answers a write, so the
 * parent must serve those while it waits for its reply. Each side notices the other's end through
 * end of file, which depends on both processes closing the descriptors they do not use.
 */
#include "bench/plainpeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelvo/messagetype.h"

namespace kelvo {

namespace {

const size_t kHeaderSize = 14;
// The length field has 16 bits and also counts the two bytes of the type: 65500 + 2 still fits.
const size_t kMaxChunk = 65500;
const int kMaxId = 65000;
const int32_t kWriteReadyLimit = 204800;
const int32_t kPieceSize = 256 * 1024;

// A descriptor somebody else made non-blocking is waited for instead of
// failing; the benchmark's own descriptors block and never get here.
bool waitFor(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Waits the way a side with a deadline must: in poll, with a time-out,
// before the read. Only the cost of that wait matters here, so a time-out
// just waits again.
bool waitWithTimeout(int fd)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, 1000);
        // A hang-up or an error also makes poll return above zero; the read that follows then
        // reports it.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool readFull(int fd, uint8_t* to, size_t count, bool pollFirst)
{
    size_t got = 0;
    while (got < count) {
        if (pollFirst && !waitWithTimeout(fd))
            return false;
        const ssize_t n = read(fd, to + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLIN))
            continue;
        // Zero is end of file: the other side has gone, and a message cut off in the middle counts
        // as failed.
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Changes the caller's iov array as it goes, so the array has to be built anew for every chunk.
bool writeFull(int fd, struct iovec* iov, int count)
{
    while (count > 0) {
        const ssize_t n = writev(fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT))
            continue;
        if (n < 0)
            return false;
        size_t left = static_cast<size_t>(n);
        // Drops the parts that went out whole, then moves into the one that was cut. If 100 bytes
        // of a 14-byte header, an 8-byte prefix and data were written, the first two parts go and
        // the data starts 78 bytes further on.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Sends a request and reads messages until its reply comes; the plain host
// expects nothing else in between.
bool call(plainPeer& peer, int type, const uint8_t* prefix, size_t prefixLength, const uint8_t* data,
          size_t dataLength)
{
    const int id = peer.nextId();
    if (!peer.send(id, type, prefix, prefixLength, data, dataLength))
        return false;
    int replyId = -1;
    int replyType = -1;
    // One message is read, and it has to be the reply with the same id; any other message makes
    // the call fail.
    if (!peer.receive(&replyId, &replyType))
        return false;
    return replyType == msgReturnValue && replyId == id;
}

// What the sink plugin does inside NPP_Write: open a stream, write `total`
// bytes in 256 KiB pieces, close the stream.
bool push(plainPeer& peer, long long total, const uint8_t* piece)
{
    static const char kMime[] = "application/x-kelvo-sink";
    uint8_t open[6 + sizeof kMime];
    writeLe16(open, 2);
    writeLe32(open + 2, 0);
    memcpy(open + 6, kMime, sizeof kMime);
    // The reply holds a 16-bit result, which must be 0, and then the 16-bit stream id that the
    // later requests carry.
    if (!call(peer, msgNpnNewStream, open, sizeof open, nullptr, 0) || peer.payloadLength() < 4 ||
        readLe16(peer.payload()) != 0)
        return false;
    const uint16_t streamId = readLe16(peer.payload() + 2);

    for (long long written = 0; written < total;) {
        const long long left = total - written;
        // A total of 600 KiB goes out as 256, 256 and 88 KiB.
        const int32_t n = left < kPieceSize ? static_cast<int32_t>(left) : kPieceSize;
        uint8_t prefix[8];
        writeLe16(prefix, 2);
        writeLe16(prefix + 2, streamId);
        writeLe32(prefix + 4, static_cast<uint32_t>(n));
        if (!call(peer, msgNpnWrite, prefix, sizeof prefix, piece, static_cast<size_t>(n)) ||
            peer.payloadLength() < 4)
            return false;
        // A reply of 0 would repeat the same write forever, so it ends the push as a negative one
        // does. After a partial write the next request starts again at the beginning of the piece,
        // so every request's data begins the pattern at index 0.
        const int32_t taken = static_cast<int32_t>(readLe32(peer.payload()));
        if (taken <= 0 || taken > n)
            return false;
        written += taken;
    }

    uint8_t close[6];
    writeLe16(close, 2);
    writeLe16(close + 2, streamId);
    writeLe16(close + 4, 0);
    return call(peer, msgNpnDestroyStream, close, sizeof close, nullptr, 0);
}

// Leaves only through _exit, so the forked copy never runs the parent's exit handlers or flushes
// stdio buffers it inherited.
[[noreturn]] void runPlainHost(int readFd, int writeFd, long long pushBytes, bool pollFirst)
{
    plainPeer peer(readFd, writeFd, pollFirst);
    std::vector<uint8_t> piece(pushBytes > 0 ? kPieceSize : 0);
    // piecePatternOk in bench/pushmeasurement.cpp checks for this same formula; the two have to
    // change together.
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<uint8_t>(i * 7 + 3);
    for (;;) {
        int id = -1;
        int type = -1;
        if (!peer.receive(&id, &type))
            _exit(1);
        int32_t answer = 0;
        switch (type) {
        case msgQuit: _exit(0);
        case msgNppWriteReady: answer = kWriteReadyLimit; break;
        case msgNppWrite: {
            if (peer.payloadLength() < 12)
                _exit(1);
            // The count is taken out before push runs, because the replies push receives overwrite
            // the payload in the peer's buffer.
            answer = static_cast<int32_t>(readLe32(peer.payload() + 8));
            if (pushBytes > 0 && !push(peer, pushBytes, piece.data()))
                answer = -1;
            break;
        }
        default: _exit(1);
        }
        if (!peer.sendInt32(id, msgReturnValue, answer))
            _exit(1);
    }
}

} // namespace

plainPeer::plainPeer(int readFd, int writeFd, bool pollFirst)
    : mReadFd(readFd), mWriteFd(writeFd), mPollFirst(pollFirst), mLength(0), mNextId(0)
{
}

// The descriptors stay open: a peer only borrows them, which lets several peers use one connection
// in turn. Closing them is left to stopPlainHost.
plainPeer::~plainPeer() = default;

int plainPeer::nextId()
{
    // Ids run from 0 to 65000 and then go on at 1, so they always fit the header's 16 bits and 0
    // is given out once per peer.
    const int id = mNextId++;
    if (mNextId > kMaxId)
        mNextId -= kMaxId;
    return id;
}

bool plainPeer::send(int id, int type, const uint8_t* prefix, size_t prefixLength, const uint8_t* data,
                     size_t dataLength)
{
    const size_t total = prefixLength + dataLength;
    size_t sent = 0;
    // The body runs once even for an empty message such as msgQuit, which is a header alone.
    do {
        const size_t chunk = total - sent < kMaxChunk ? total - sent : kMaxChunk;
        uint8_t header[kHeaderSize];
        memcpy(header, "KELV", 4);
        writeLe16(header + 4, static_cast<uint32_t>(id));
        // Bytes of the message still to come after this chunk. A write of 8 + 262144 bytes makes
        // four chunks of 65500 and one of 152; the first says 196652 here, the last 0.
        writeLe32(header + 6, static_cast<uint32_t>(total - sent - chunk));
        writeLe16(header + 10, static_cast<uint32_t>(chunk + 2));
        writeLe16(header + 12,
                  sent == 0 ? static_cast<uint32_t>(type) : static_cast<uint32_t>(msgContinuation));
        struct iovec iov[3];
        int count = 0;
        iov[count].iov_base = header;
        iov[count++].iov_len = kHeaderSize;
        // The chunk's bytes come from the prefix, the data or both.
        size_t from = sent;
        size_t missing = chunk;
        if (from < prefixLength && missing > 0) {
            const size_t take = prefixLength - from < missing ? prefixLength - from : missing;
            iov[count].iov_base = const_cast<uint8_t*>(prefix + from);
            iov[count++].iov_len = take;
            from += take;
            missing -= take;
        }
        if (missing > 0) {
            // Once the prefix is used up, from counts past it, so subtracting its length gives the
            // offset in data.
            iov[count].iov_base = const_cast<uint8_t*>(data + (from - prefixLength));
            iov[count++].iov_len = missing;
        }
        if (!writeFull(mWriteFd, iov, count))
            return false;
        sent += chunk;
    } while (sent < total);
    return true;
}

bool plainPeer::sendInt32(int id, int type, int32_t value)
{
    uint8_t field[4];
    writeLe32(field, static_cast<uint32_t>(value));
    return send(id, type, field, sizeof field, nullptr, 0);
}

// Gathers chunks until one says that nothing remains. The first chunk sets id and type; later ones
// must be continuations with the same id, so messages cannot be interleaved. Growing the buffer
// may move it, so a pointer from payload() must not be kept across this call.
bool plainPeer::receive(int* id, int* type)
{
    size_t gathered = 0;
    bool first = true;
    for (;;) {
        uint8_t header[kHeaderSize];
        if (!readFull(mReadFd, header, kHeaderSize, mPollFirst) || memcmp(header, "KELV", 4) != 0)
            return false;
        const int chunkId = readLe16(header + 4);
        const size_t remaining = readLe32(header + 6);
        const size_t length = readLe16(header + 10);
        const size_t payload = length > 2 ? length - 2 : 0;
        const int chunkType = readLe16(header + 12);
        if (first) {
            *id = chunkId;
            *type = chunkType;
            first = false;
        } else if (chunkType != msgContinuation || chunkId != *id) {
            return false;
        }
        // Grown once to the largest message and reused from then on.
        if (mBuffer.size() < gathered + payload + remaining)
            mBuffer.resize(gathered + payload + remaining);
        if (payload > 0 && !readFull(mReadFd, mBuffer.data() + gathered, payload, mPollFirst))
            return false;
        gathered += payload;
        if (remaining == 0)
            break;
    }
    mLength = gathered;
    return true;
}

bool startPlainHost(long long pushBytes, const hostLaunch& launch, bool pollFirst, plainHost* host)
{
    hostChannel channel;
    if (!openHostChannel(launch, &channel))
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        closeDescriptorPair(&channel.fromHost, &channel.toHost);
        closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
        return false;
    }
    if (pid == 0) {
        // Nothing of the parent's (a host's connection, the X connection)
        // may be held open by this child.
        const long limit = sysconf(_SC_OPEN_MAX);
        // This also closes the child's copies of the parent's ends. If it kept them, it would hold
        // its own connection open and never read end of file when the parent closes. An unknown or
        // very large limit is replaced by 65536.
        for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) {
            if (fd != channel.hostRead && fd != channel.hostWrite)
                close(fd);
        }
        runPlainHost(channel.hostRead, channel.hostWrite, pushBytes, pollFirst);
    }
    // Without this the parent would hold the child's ends open, and a read from a child that died
    // would block instead of returning end of file.
    closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
    host->pid = pid;
    host->readFd = channel.fromHost;
    host->writeFd = channel.toHost;
    return true;
}

void stopPlainHost(plainHost* host)
{
    // Makes a second call, or a call for a host that never started, do nothing.
    if (host->pid <= 0)
        return;
    if (host->readFd >= 0 && host->writeFd >= 0) {
        plainPeer peer(host->readFd, host->writeFd);
        peer.send(peer.nextId(), msgQuit, nullptr, 0, nullptr, 0);
    }
    // Has to come before waitpid: should msgQuit not have gone out, the child still leaves its
    // loop when its read meets end of file.
    closeDescriptorPair(&host->readFd, &host->writeFd);
    int status = 0;
    while (waitpid(host->pid, &status, 0) < 0 && errno == EINTR) {}
    host->pid = -1;
}

} // namespace kelvo
