// Moves pluginMessages over the two browser descriptors: chunked framing with
// a 14-byte header, message ids, per-wait time-outs, the inbound queue and its
// hold list.
#ifndef KELVO_WIRE_MESSAGETRANSCEIVER_H
#define KELVO_WIRE_MESSAGETRANSCEIVER_H

#include "wire/framing.h"
#include "wire/holdentry.h"
#include "wire/pluginmessage.h"

namespace kelvo {

class waitClock;

enum transferResult {
    transferOk = 0,
    transferClosed = 1,
    transferIoError = 2,
    transferBadHeader = 3,
    transferIncomplete = 4,
    transferNoMemory = 5,
    transferTimeout = 6
};

// The time-outs of readMessage and timeoutRead are whole seconds, or one of
// these: the start-up time-out, the response time-out, or no wait at all
// (which any other negative value means too).
const int kStartupWait = -1;
const int kResponseWait = -2;
const int kNoWait = -3;
// The seconds that kStartupWait and kResponseWait stand for.
extern int gStartupTimeout;
extern int gResponseTimeout;

class messageTransceiver {
public:
    static const int kHeaderSize = kFrameHeaderBytes;
    static const int kMaxChunk = kMaxChunkPayload;
    static const int kMaxId = 65000;

    messageTransceiver(int readFd, int writeFd);
    ~messageTransceiver();
    messageTransceiver(const messageTransceiver&) = delete;
    messageTransceiver& operator=(const messageTransceiver&) = delete;

    // Frames the message and writes it to fd, a socket or a pipe; a message
    // without an id (-1) is given the next one.
    int writeMessage(pluginMessage& message, int fd);
    // Waits until fd is readable: >0 ready (at once for the read descriptor
    // while bytes are read ahead), 0 timed out, -1 failed.
    int timeoutRead(int fd, int timeout);
    // The clock the waits count their time-outs on (not owned); null, as at
    // first, is the system's monotonic clock.
    void setClock(waitClock* clock);
    int readMessage(pluginMessage** message, int timeout);

    bool holdMessageFiltered(messageType type, int id);
    void unholdMessageFiltered(messageType type, int id);
    bool isOnHold(pluginMessage* message);
    pluginMessage* getAndRemoveFirstMessage();
    pluginMessage* getMessageFiltered(messageType type, int id);
    // The oldest queued message of the type, unlinked from the queue (the
    // caller owns it); null when none is queued.
    pluginMessage* getAndRemoveFirstOfType(messageType type);
    void removeFromQueue(pluginMessage* message);

    // True while bytes read past the last message taken wait here. The
    // descriptor may then be idle although a message is in: whoever waits
    // for input on it must look here first.
    bool hasBufferedInput() const { return mAheadEnd > mAheadStart; }

    int readFd() const { return mReadFd; }
    int writeFd() const { return mWriteFd; }

private:
    // Reads exactly count bytes, first from the read-ahead buffer, then from
    // mReadFd. Bytes already there are taken at once; only an empty
    // descriptor is waited for, with timeoutRead.
    int readBytes(unsigned char* to, uint64_t count, int timeout);
    // Moves up to count read-ahead bytes to `to`; gives how many.
    uint64_t takeAhead(unsigned char* to, uint64_t count);

    // Small enough that copying out of it costs nothing beside the system
    // call it saves; large enough for a header and a small message.
    static const int kAheadSize = 256;

    waitClock* mClock;
    holdEntry* mHoldList;
    pluginMessage mQueue;
    int mReadFd;
    int mWriteFd;
    int mNextId;
    // Cleared when the descriptor refuses non-blocking reads (RWF_NOWAIT);
    // from then on every read waits first.
    bool mReadsWithoutWait;
    unsigned char mAhead[kAheadSize];
    int mAheadStart;
    int mAheadEnd;
};

} // namespace kelvo

#endif
