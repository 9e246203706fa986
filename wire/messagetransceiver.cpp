#include "wire/messagetransceiver.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#include "wire/framing.h"
#include "wire/waitclock.h"

namespace kelvo {

int gStartupTimeout = 600;
int gResponseTimeout = 300;

namespace {

// Segments gathered for one writev call; a chunk made of more items than
// this goes out in several calls.
const int kIovBatch = 128;

// A received payload lives in one buffer whose size, like every item length,
// must fit a signed 32-bit count; 2 bytes past the payload stay zeroed.
const uint64_t kGuardBytes = 2;
const uint64_t kMaxReceivePayload = INT32_MAX - kGuardBytes;

// poll takes milliseconds in an int; longer waits are split.
const int64_t kMaxPollMs = INT_MAX;

// Writes every byte of the segments, continuing after short writes and
// retrying at once on EINTR and EAGAIN.
int writeSegments(int fd, struct iovec* iov, int count)
{
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
    while (count > 0) {
        ssize_t written = writev(fd, iov, count);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno == EPIPE ? transferClosed : transferIoError;
        }
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return transferOk;
}

// Hands a filled receive buffer to the message. The two bytes past the
// payload are zeroed so that a string that lacks its NUL still ends inside
// the buffer. An empty buffer is released instead of being appended.
bool handOverBuffer(pluginMessage* message, unsigned char* buffer, uint64_t gathered)
{
    buffer[gathered] = 0;
    buffer[gathered + 1] = 0;
    if (gathered == 0) {
        free(buffer);
        return true;
    }
    if (!message->appendDataPtrTakeOwnership(buffer, static_cast<int>(gathered))) {
        free(buffer);
        return false;
    }
    return true;
}

} // namespace

messageTransceiver::messageTransceiver(int readFd, int writeFd)
    : mClock(&waitClock::system()), mHoldList(nullptr), mReadFd(readFd), mWriteFd(writeFd), mNextId(0),
      mReadsWithoutWait(true), mAheadStart(0), mAheadEnd(0)
{
}

messageTransceiver::~messageTransceiver()
{
    while (mQueue.mNext)
        delete mQueue.mNext;
    while (mHoldList) {
        holdEntry* next = mHoldList->mNext;
        delete mHoldList;
        mHoldList = next;
    }
    if (mReadFd >= 0)
        close(mReadFd);
    // One descriptor may serve both directions (a socket).
    if (mWriteFd >= 0 && mWriteFd != mReadFd)
        close(mWriteFd);
}

int messageTransceiver::writeMessage(pluginMessage& message, int fd)
{
    const int64_t total = message.getDataLength();
    int64_t sent = 0;

    // Item walk: the current item, its length and the position in it.
    int itemIndex = 0;
    void* itemData = nullptr;
    int itemLength = 0;
    int position = 0;
    bool haveItem = message.getDataIndexed(0, &itemData, &itemLength);

    do {
        if (message.mId == -1) {
            message.mId = mNextId++;
            if (mNextId > kMaxId)
                mNextId -= kMaxId;
        }
        const int64_t chunk = total - sent < kMaxChunk ? total - sent : kMaxChunk;

        unsigned char header[kHeaderSize];
        chunkHeader fields;
        fields.id = static_cast<uint16_t>(message.mId);
        fields.remaining = static_cast<uint32_t>(total - sent - chunk);
        fields.length = static_cast<uint16_t>(chunk + 2);
        fields.type = static_cast<uint16_t>(sent == 0 ? message.mType : msgContinuation);
        writeChunkHeader(header, fields);

        struct iovec iov[kIovBatch];
        iov[0].iov_base = header;
        iov[0].iov_len = kHeaderSize;
        int segments = 1;
        int64_t missing = chunk;
        while (missing > 0 && haveItem) {
            if (position >= itemLength) {
                position = 0;
                haveItem = message.getDataIndexed(++itemIndex, &itemData, &itemLength);
                continue;
            }
            int64_t take = itemLength - position;
            if (take > missing)
                take = missing;
            iov[segments].iov_base = static_cast<unsigned char*>(itemData) + position;
            iov[segments].iov_len = static_cast<size_t>(take);
            ++segments;
            position += static_cast<int>(take);
            missing -= take;
            if (segments == kIovBatch) {
                int result = writeSegments(fd, iov, segments);
                if (result != transferOk)
                    return result;
                segments = 0;
            }
        }
        int result = writeSegments(fd, iov, segments);
        if (result != transferOk)
            return result;
        sent += chunk - missing;
        if (missing > 0)
            return transferIncomplete;
    } while (sent < total);
    return transferOk;
}

int messageTransceiver::timeoutRead(int fd, int timeout)
{
    if (timeout == kResponseWait)
        timeout = gResponseTimeout;
    else if (timeout == kStartupWait)
        timeout = gStartupTimeout;
    else if (timeout < 0)
        timeout = 0;
    if (fd < 0)
        return -1;
    // Bytes read ahead are input as well, though the descriptor may be idle.
    if (fd == mReadFd && hasBufferedInput())
        return 1;

    // Even a wait of no time looks once.
    int64_t wait = static_cast<int64_t>(timeout) * 1000;
    const int64_t deadline = mClock->nowMs() + wait;
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLIN;
        p.revents = 0;
        const int64_t slice = wait < kMaxPollMs ? wait : kMaxPollMs;
        const int ms = slice > 0 ? static_cast<int>(mClock->blockMs(slice, &p, 1)) : 0;
        int ready = poll(&p, 1, ms);
        if (ready > 0) {
            // A descriptor that is not open is a failed wait, not input.
            return (p.revents & POLLNVAL) ? -1 : ready;
        }
        if (ready < 0 && errno != EINTR)
            return -1;
        // Timed out, split or interrupted: the clock tells what is left.
        wait = deadline - mClock->nowMs();
        if (wait <= 0)
            return 0;
    }
}

void messageTransceiver::setClock(waitClock* clock)
{
    mClock = clock ? clock : &waitClock::system();
}

uint64_t messageTransceiver::takeAhead(unsigned char* to, uint64_t count)
{
    const uint64_t have = static_cast<uint64_t>(mAheadEnd - mAheadStart);
    const uint64_t take = have < count ? have : count;
    if (take > 0) {
        memcpy(to, mAhead + mAheadStart, static_cast<size_t>(take));
        mAheadStart += static_cast<int>(take);
    }
    if (mAheadStart == mAheadEnd)
        mAheadStart = mAheadEnd = 0;
    return take;
}

int messageTransceiver::readBytes(unsigned char* to, uint64_t count, int timeout)
{
    uint64_t got = takeAhead(to, count);
    while (got < count) {
        // The read-ahead buffer is empty here. One read fills the rest of
        // the piece and keeps what follows it, up to the buffer's size: the
        // next header, and often a small message whole.
        const size_t want = static_cast<size_t>(count - got);
        struct iovec targets[2] = {{to + got, want}, {mAhead, sizeof mAhead}};
        ssize_t n = -1;
        // Bytes that are already there need no wait: a read that must not
        // block takes them, and only an empty descriptor is waited for.
        if (mReadsWithoutWait) {
            n = preadv2(mReadFd, targets, 2, -1, RWF_NOWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == ESPIPE)
                    mReadsWithoutWait = false; // this descriptor or kernel can't: wait first
                else if (errno != EAGAIN)
                    return transferIoError;
            }
        }
        if (n < 0) {
            int ready = timeoutRead(mReadFd, timeout);
            if (ready == 0)
                return transferTimeout;
            if (ready < 0)
                return transferIoError;
            n = readv(mReadFd, targets, 2);
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return transferIoError;
        }
        if (n == 0)
            return transferClosed;
        const size_t taken = static_cast<size_t>(n);
        if (taken <= want) {
            got += taken;
        } else {
            got = count;
            mAheadEnd = static_cast<int>(taken - want);
        }
    }
    return transferOk;
}

int messageTransceiver::readMessage(pluginMessage** message, int timeout)
{
    pluginMessage* incoming = new (std::nothrow) pluginMessage;
    if (!incoming)
        return transferNoMemory;

    unsigned char* buffer = nullptr;
    uint64_t capacity = 0; // payload room of buffer, not counting the guard
    uint64_t gathered = 0;
    uint64_t handedOver = 0; // payload already in earlier items
    bool first = true;
    int result = transferOk;

    for (;;) {
        unsigned char header[kHeaderSize];
        result = readBytes(header, kHeaderSize, timeout);
        if (result != transferOk)
            break;
        chunkHeader fields;
        if (!readChunkHeader(header, &fields)) {
            result = transferBadHeader;
            break;
        }
        const int32_t id = fields.id;
        const uint64_t remaining = fields.remaining;
        const uint32_t length = fields.length;
        const int32_t type = fields.type;
        const uint64_t payload = length > 2 ? length - 2 : 0;

        if (first) {
            incoming->mId = id;
            incoming->mType = type;
            first = false;
            capacity = payload + remaining;
            if (capacity > kMaxReceivePayload) {
                result = transferNoMemory;
                break;
            }
            buffer = static_cast<unsigned char*>(malloc(capacity + kGuardBytes));
            if (!buffer) {
                result = transferNoMemory;
                break;
            }
        } else {
            if (type != msgContinuation || id != incoming->mId) {
                result = transferBadHeader;
                break;
            }
            if (gathered + payload > capacity) {
                // The headers announce more than the first one promised:
                // the bytes so far become one item, the rest a new buffer.
                unsigned char* full = buffer;
                buffer = nullptr;
                if (!handOverBuffer(incoming, full, gathered)) {
                    result = transferNoMemory;
                    break;
                }
                handedOver += gathered;
                gathered = 0;
                capacity = payload + remaining;
                if (handedOver + capacity > kMaxReceivePayload) {
                    result = transferNoMemory;
                    break;
                }
                buffer = static_cast<unsigned char*>(malloc(capacity + kGuardBytes));
                if (!buffer) {
                    result = transferNoMemory;
                    break;
                }
            }
        }

        if (payload > 0) {
            result = readBytes(buffer + gathered, payload, timeout);
            if (result != transferOk)
                break;
            gathered += payload;
        }
        if (remaining == 0)
            break;
    }

    if (result == transferOk) {
        unsigned char* full = buffer;
        buffer = nullptr;
        if (!handOverBuffer(incoming, full, gathered))
            result = transferNoMemory;
    }
    if (result != transferOk) {
        free(buffer);
        delete incoming;
        return result;
    }

    pluginMessage* tail = &mQueue;
    while (tail->mNext)
        tail = tail->mNext;
    tail->insertMessage(incoming);
    if (message)
        *message = incoming;
    return transferOk;
}

bool messageTransceiver::holdMessageFiltered(messageType type, int id)
{
    holdEntry* entry = new (std::nothrow) holdEntry;
    if (!entry)
        return false;
    entry->mId = id;
    entry->mType = type;
    holdEntry** link = &mHoldList;
    while (*link && (*link)->mId > id)
        link = &(*link)->mNext;
    entry->mNext = *link;
    *link = entry;
    return true;
}

void messageTransceiver::unholdMessageFiltered(messageType type, int id)
{
    holdEntry** link = &mHoldList;
    while (*link && (*link)->mId > id)
        link = &(*link)->mNext;
    while (*link && (*link)->mId == id) {
        holdEntry* entry = *link;
        if (entry->mType == type) {
            *link = entry->mNext;
            delete entry;
        } else {
            link = &entry->mNext;
        }
    }
}

bool messageTransceiver::isOnHold(pluginMessage* message)
{
    if (!message)
        return false;
    holdEntry* entry = mHoldList;
    while (entry && entry->mId > message->mId)
        entry = entry->mNext;
    for (; entry && entry->mId == message->mId; entry = entry->mNext) {
        if (entry->mType == message->mType)
            return true;
    }
    return false;
}

pluginMessage* messageTransceiver::getAndRemoveFirstMessage()
{
    for (pluginMessage* m = mQueue.mNext; m; m = m->mNext) {
        if (!isOnHold(m)) {
            m->removeFromList();
            return m;
        }
    }
    return nullptr;
}

pluginMessage* messageTransceiver::getMessageFiltered(messageType type, int id)
{
    for (pluginMessage* m = mQueue.mNext; m; m = m->mNext) {
        if (m->mId == id && m->mType == type)
            return m;
    }
    return nullptr;
}

pluginMessage* messageTransceiver::getAndRemoveFirstOfType(messageType type)
{
    for (pluginMessage* m = mQueue.mNext; m; m = m->mNext) {
        if (m->mType == type) {
            m->removeFromList();
            return m;
        }
    }
    return nullptr;
}

void messageTransceiver::removeFromQueue(pluginMessage* message)
{
    for (pluginMessage* m = mQueue.mNext; m; m = m->mNext) {
        if (m == message) {
            m->removeFromList();
            return;
        }
    }
}

} // namespace kelvo
