// The browser's reading side of the connection to one host: takes the
// host's byte stream in through the frame decoder, as little at a time as a
// whole message needs, and waits for the next message with a deadline.
//
// A wait for a reply has the hang deadline: it ends (hung) once the host has
// sent nothing for the whole time-out, any data from it, or written to it,
// starting it again. Other waits end at a fixed time (timedOut). While a
// process is attached, a wait looks at it between slices of at most
// kProcessCheckMs, in case it died without closing its end.
//
// On a socket a wait is one blocking receive whose time-out (SO_RCVTIMEO) is
// what is left of it, and looks that must not wait say so (MSG_DONTWAIT);
// a pipe's descriptor does not block, and waits go through poll.
#ifndef KELVO_BROWSER_REPLYWAITER_H
#define KELVO_BROWSER_REPLYWAITER_H

#include <stddef.h>

#include <deque>
#include <vector>

#include "kelvo/hostprocess.h"
#include "kelvo/trafficobserver.h"
#include "wire/framedecoder.h"
#include "wire/protocol.h"

namespace kelvo {

class waitClock;

class replyWaiter {
public:
    enum class outcome {
        message,      // *out holds the next message
        timedOut,     // the fixed deadline passed
        hung,         // the hang deadline passed
        endOfFile,    // the host closed its end
        processEnded, // the attached process has died
        broken,       // the stream cannot be read on (see decoder().error())
        readFailed    // a read failed (readErrno() says how)
    };
    static constexpr long long kProcessCheckMs = 100;

    replyWaiter();
    // The descriptor read from and whether it is a socket; also what reset
    // does.
    void setDescriptor(int fd, bool socket);
    // Forgets the stream: a fresh decoder state, nothing read, and the
    // activity starts now.
    void reset();
    void setMessageLimit(size_t bytes) { mDecoder = frameDecoder(bytes); }
    // The clock of every deadline and activity time (not owned); null is
    // the system's. The activity starts again on it.
    void setClock(waitClock* clock);
    waitClock& clock() const { return *mClock; }
    // Told of every message read whole (not owned).
    void setObservers(const std::vector<trafficObserver*>* observers) { mObservers = observers; }

    // Waits for the next whole message. hangMs >= 0 makes it a wait for a
    // reply (the hang deadline), else it ends at `deadline` (clock() time).
    outcome next(hostRequest* out, long long deadline, int hangMs, hostProcess* process);

    // The pieces of a look that does not wait: a message read whole
    // already, one read of what is there, and every message that read made
    // whole moved aside (false when the stream is broken).
    bool take(hostRequest* out);
    // 1 when bytes came (or a message is whole already), 0 when none could
    // be read now, -1 at end of file, -2 on a read error. On a socket,
    // waitMs > 0 makes it a receive that waits that long at most.
    int readOnce(long long waitMs = 0);
    bool drain();
    // Whether a look now may find something: always on a socket, whose
    // receive does not wait; a pipe is polled.
    bool mayHaveInput();
    bool hasBufferedMessage() const { return !mInbox.empty() || mDecoder.hasMessage(); }
    bool endOfFileSeen() const { return mEofSeen; }
    const frameDecoder& decoder() const { return mDecoder; }
    void recycle(byteVector&& payload) { mDecoder.recycle(std::move(payload)); }
    int readErrno() const { return mReadErrno; }

    // Data has moved (a write took bytes, a wait begins): the next look at
    // the clock makes that the time of the last activity.
    void noteActivity() { mActive = true; }
    void restartActivity();
    // The time now, which becomes the time of the last activity when data
    // has moved since that was set.
    long long activityNow();
    long long lastActivity() const { return mLastActivityMs; }

private:
    bool takeDecoded(hostRequest* out);
    bool setReceiveTimeout(long long waitMs);
    bool waitForInput(long long waitMs);

    waitClock* mClock;
    int mFd;
    bool mSocket;
    frameDecoder mDecoder;
    std::deque<hostRequest> mInbox; // read whole, not yet taken
    bool mMayRead;                  // the last read got all it asked for: more may be there
    bool mEofSeen;
    long long mReceiveTimeoutMs; // SO_RCVTIMEO as last set; -1 unknown
    long long mLastActivityMs;
    bool mActive;
    int mReadErrno;
    const std::vector<trafficObserver*>* mObservers;
};

} // namespace kelvo

#endif
