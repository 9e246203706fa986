#include "browser/replywaiter.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>

#include "wire/waitclock.h"

namespace kelvo {

namespace {

bool processGone(hostProcess* process)
{
    return process && process->launched() && !process->isRunning();
}

} // namespace

replyWaiter::replyWaiter()
    : mClock(&waitClock::system()), mFd(-1), mSocket(false), mMayRead(false), mEofSeen(false),
      mReceiveTimeoutMs(-1), mLastActivityMs(mClock->nowMs()), mActive(false), mReadErrno(0),
      mObservers(nullptr)
{
}

void replyWaiter::setClock(waitClock* clock)
{
    mClock = clock ? clock : &waitClock::system();
    restartActivity();
}

void replyWaiter::setDescriptor(int fd, bool socket)
{
    mFd = fd;
    mSocket = socket;
    mReceiveTimeoutMs = -1;
}

void replyWaiter::reset()
{
    mMayRead = false;
    mEofSeen = false;
    mInbox.clear();
    mDecoder.reset();
    restartActivity();
}

void replyWaiter::restartActivity()
{
    mLastActivityMs = mClock->nowMs();
    mActive = false;
}

long long replyWaiter::activityNow()
{
    const long long now = mClock->nowMs();
    if (mActive) {
        mLastActivityMs = now;
        mActive = false;
    }
    return now;
}

bool replyWaiter::takeDecoded(hostRequest* out)
{
    if (mDecoder.next(out) != frameDecoder::message)
        return false;
    if (mObservers) {
        for (trafficObserver* o : *mObservers)
            o->messageReceived(*out);
    }
    // What follows a whole message is seldom there yet: wait for it first.
    mMayRead = false;
    return true;
}

bool replyWaiter::take(hostRequest* out)
{
    if (!mInbox.empty()) {
        *out = std::move(mInbox.front());
        mInbox.pop_front();
        return true;
    }
    return takeDecoded(out);
}

bool replyWaiter::drain()
{
    hostRequest m;
    while (takeDecoded(&m))
        mInbox.push_back(std::move(m));
    return !mDecoder.isBroken();
}

int replyWaiter::readOnce(long long waitMs)
{
    if (mEofSeen)
        return -1;
    struct iovec targets[2];
    const int count = mDecoder.readTargets(targets);
    if (count == 0)
        return 1; // a whole message waits, or the stream is broken
    ssize_t n;
    if (mSocket) {
        // A receive that waits returns after waitMs at the latest; one that
        // must not wait takes only what is there.
        if (waitMs > 0 && !setReceiveTimeout(waitMs)) {
            mReadErrno = errno;
            return -2;
        }
        struct msghdr message = {};
        message.msg_iov = targets;
        message.msg_iovlen = static_cast<size_t>(count);
        n = recvmsg(mFd, &message, waitMs > 0 ? 0 : MSG_DONTWAIT);
        // Interrupted: the caller waits again with the time that is left.
        if (n < 0 && errno == EINTR)
            return 0;
    } else {
        do {
            n = readv(mFd, targets, count);
        } while (n < 0 && errno == EINTR);
    }
    // A host that ends with bytes of ours unread resets its socket: for
    // this side that is the end of the stream all the same.
    if (n == 0 || (n < 0 && errno == ECONNRESET && mSocket)) {
        mEofSeen = true;
        mMayRead = false;
        return -1;
    }
    if (n < 0) {
        mMayRead = false;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        mReadErrno = errno;
        return -2;
    }
    mActive = true;
    size_t asked = 0;
    for (int i = 0; i < count; ++i)
        asked += targets[i].iov_len;
    mMayRead = static_cast<size_t>(n) == asked;
    mDecoder.commit(static_cast<size_t>(n)); // a broken stream is found by the caller
    return 1;
}

bool replyWaiter::setReceiveTimeout(long long waitMs)
{
    // Set only when it changes: after data from the host the time left is
    // the whole deadline again, so a run of replies sets it once.
    if (waitMs == mReceiveTimeoutMs)
        return true;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(waitMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>((waitMs % 1000) * 1000);
    if (setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        mReceiveTimeoutMs = -1;
        return false;
    }
    mReceiveTimeoutMs = waitMs;
    return true;
}

bool replyWaiter::waitForInput(long long waitMs)
{
    struct pollfd p = {mFd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::max(0LL, std::min(waitMs, 1000000LL))));
    return r > 0;
}

bool replyWaiter::mayHaveInput()
{
    return mSocket || waitForInput(0);
}

replyWaiter::outcome replyWaiter::next(hostRequest* out, long long deadline, int hangMs, hostProcess* process)
{
    const bool replyWait = hangMs >= 0;
    for (;;) {
        if (take(out))
            return outcome::message;
        if (mDecoder.isBroken())
            return outcome::broken;
        if (mEofSeen)
            return outcome::endOfFile;
        // The rest of a chunk usually comes with its header: read before
        // waiting. (A socket's receive takes what is there without waiting
        // first.)
        if (mMayRead && !mSocket) {
            const int r = readOnce();
            if (r == -2)
                return outcome::readFailed;
            if (r != 0)
                continue;
        }
        const long long now = activityNow();
        const long long limit = replyWait ? mLastActivityMs + hangMs : deadline;
        if (now >= limit)
            return replyWait ? outcome::hung : outcome::timedOut;
        long long slice = limit - now;
        if (process)
            slice = std::min(slice, kProcessCheckMs);
        const struct pollfd watched = {mFd, POLLIN, 0};
        slice = mClock->blockMs(slice, &watched, 1);
        if (mSocket) {
            // One blocking receive, which returns with data or at the end of
            // the slice: no wait in poll before it.
            const int r = readOnce(slice);
            if (r == -2)
                return outcome::readFailed;
            if (r == 0 && processGone(process))
                return outcome::processEnded;
        } else if (waitForInput(slice)) {
            if (readOnce() == -2)
                return outcome::readFailed;
        } else if (processGone(process)) {
            return outcome::processEnded;
        }
    }
}

} // namespace kelvo
