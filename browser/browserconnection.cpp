#include "kelvo/browserconnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "browser/asyncrequests.h"
#include "browser/destroydeferral.h"
#include "browser/framewriter.h"
#include "browser/messagehistory.h"
#include "browser/replywaiter.h"
#include "browser/requestserver.h"
#include "browser/sessionstate.h"
#include "browser/sigpipeguard.h"
#include "browser/unclaimedreplies.h"
#include "kelvo/messagerecorder.h"
#include "wire/framedecoder.h"
#include "wire/framing.h"
#include "wire/littleendian.h"
#include "wire/messagelayout.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"
#include "wire/waitclock.h"

namespace kelvo {

namespace {

// Reads one servePending() makes at most before it lets its caller's loop
// run again.
const int kReadsPerServe = 64;

// Waits until fd is readable or the deadline passes: 1, 0 (time-out), -1.
int waitReadable(int fd, long long deadline, waitClock& clock)
{
    for (;;) {
        const long long left = deadline - clock.nowMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(clock.blockMs(std::min(left, 1000000LL), &p, 1)));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// Reads and writes on fd return at once from now on, or (blocking false)
// wait again.
void setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && ((flags & O_NONBLOCK) != 0) != nonBlocking)
        fcntl(fd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

bool isSocket(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string hexOf(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out.empty() ? "-" : out;
}

// The instance a host request is made for; -1 for one without.
int instanceOfRequest(const hostRequest& request)
{
    // A type the list does not know is read as if it had one.
    const size_t at = kLeadingInstanceId;
    const bool none =
        messageTable::find(request.type) && messageTable::instanceIdOffset(request.type) == kVaries;
    if (none || request.payload.size() < at + 2)
        return -1;
    return loadLe16(request.payload.data() + at);
}

// How much an end matters to whoever reads the log: asked for, given up
// on purpose, or a failure of the host.
logLevel endLogLevel(const hostEndReport& end)
{
    if (end.reason == hostEndReason::hung)
        return logLevel::error;
    if (end.quitRequested)
        return logLevel::info;
    return end.reason == hostEndReason::dropped ? logLevel::warning : logLevel::error;
}

} // namespace

struct browserConnection::parts {
    std::string handshake;
    std::vector<int> waiting;
    std::vector<std::pair<int, byteVector>> arrived;
    byteVector lastReply;
    hostEndReport end;
    std::function<void(const hostEndReport&)> endObserver;
    std::function<void(uint16_t, callStatus, const byteVector&)> deferredDestroyObserver;
    std::unique_ptr<messageRecorder> ownRecorder;
    std::vector<trafficObserver*> observers;
    messageHistory history;
    replyWaiter waiter;
    frameWriter writer;
    sigpipeGuard sigpipe;
    sessionState session;
    requestServer server{session};
    destroyDeferral deferral;
    asyncRequests async;
    unclaimedReplies unclaimed;
    logHandler log;
    std::function<std::string(const hostEndReport&)> endExplainer;
};

browserConnection::browserConnection(int fromHostFd, int toHostFd)
    : mParts(std::make_unique<parts>()), mFromHost(fromHostFd), mToHost(toHostFd),
      mTimeoutMs(kDefaultTimeoutMs), mClosed(false), mNextId(0), mWriteSocket(false), mQuitRequested(false),
      mProcess(nullptr), mRecorder(nullptr), mHandshake(mParts->handshake), mWaiting(mParts->waiting),
      mArrived(mParts->arrived), mLastReply(mParts->lastReply), mEnd(mParts->end),
      mEndObserver(mParts->endObserver), mDeferredDestroyObserver(mParts->deferredDestroyObserver),
      mOwnRecorder(mParts->ownRecorder), mObservers(mParts->observers), mHistory(mParts->history),
      mWaiter(mParts->waiter), mWriter(mParts->writer), mSigpipe(mParts->sigpipe), mSession(mParts->session),
      mServer(mParts->server), mDeferral(mParts->deferral), mAsync(mParts->async),
      mUnclaimed(mParts->unclaimed), mLog(mParts->log), mEndExplainer(mParts->endExplainer)
{
    mWaiter.setObservers(&mObservers);
    takeDescriptors();
}

void browserConnection::setClock(waitClock* clock)
{
    mWaiter.setClock(clock);
}

browserConnection::~browserConnection()
{
    if (mFromHost >= 0)
        ::close(mFromHost);
    if (mToHost >= 0 && mToHost != mFromHost)
        ::close(mToHost);
}

void browserConnection::setUserAgent(const std::string& text)
{
    mServer.setUserAgent(text);
}
hostRequestHandlers& browserConnection::handlers()
{
    return mServer.handlers();
}
bool browserConnection::destroyDeferred(uint16_t instanceId) const
{
    return mDeferral.deferred(instanceId);
}
const std::vector<hostRequest>& browserConnection::seen() const
{
    return mHistory.seen();
}
std::vector<hostRequest> browserConnection::seenOfType(int type) const
{
    return mHistory.seenOfType(type);
}
void browserConnection::clearSeen()
{
    mHistory.clearSeen();
}
const std::vector<hostRequest>& browserConnection::strayReplies() const
{
    return mHistory.strays();
}
int browserConnection::malformedRequests() const
{
    return mServer.malformedRequests();
}
void browserConnection::setStrictChecks(bool on)
{
    mServer.setStrictChecks(on);
}
bool browserConnection::strictChecks() const
{
    return mServer.strictChecks();
}
int browserConnection::refusedRequests() const
{
    return mServer.refusedRequests();
}
const std::string& browserConnection::lastRefusal() const
{
    return mServer.lastRefusal();
}
void browserConnection::setKeepSeen(bool keep)
{
    mHistory.setKeep(keep);
}
bool browserConnection::hasInstance(uint16_t instanceId) const
{
    return mSession.hasInstance(instanceId);
}
bool browserConnection::lastWindow(uint16_t instanceId, nppSetWindowRequest* window) const
{
    return mSession.lastWindow(instanceId, window);
}

bool browserConnection::reconnect(int fromHostFd, int toHostFd)
{
    if (!mWaiting.empty())
        return false;
    finishOutstanding(callStatus::closed);
    mUnclaimed.clear();
    if (mFromHost >= 0)
        ::close(mFromHost);
    if (mToHost >= 0 && mToHost != mFromHost)
        ::close(mToHost);
    mFromHost = fromHostFd;
    mToHost = toHostFd;
    takeDescriptors();
    mWaiter.reset();
    mClosed = false;
    mHandshake.clear();
    mArrived.clear();
    mLastReply.clear();
    mServer.restartStreamIds();
    mNextId = 0;
    mEnd = hostEndReport();
    mQuitRequested = false;
    mSession.clear();
    mDeferral.clear();
    return true;
}

void browserConnection::takeDescriptors()
{
    // A socket to read from must block: its receives wait with a time-out
    // of their own (SO_RCVTIMEO), and a look that must not wait says so
    // (MSG_DONTWAIT). Sends on a socket say so too, so its descriptor may
    // block even where it is the one read from. Pipes have neither: their
    // descriptors do not block, and waits go through poll.
    const bool readSocket = isSocket(mFromHost);
    mWriteSocket = isSocket(mToHost);
    setNonBlocking(mFromHost, !readSocket);
    if (!mWriteSocket)
        setNonBlocking(mToHost, true);
    mWaiter.setDescriptor(mFromHost, readSocket);
    mWriter.setDescriptor(mToHost, mWriteSocket);
}

void browserConnection::setMessageLimit(size_t bytes)
{
    mWaiter.setMessageLimit(bytes);
}

bool browserConnection::startRecording(const std::string& path, std::string* error)
{
    std::unique_ptr<messageRecorder> recorder(new messageRecorder);
    if (!recorder->open(path, error))
        return false;
    setRecorder(recorder.get());
    mOwnRecorder = std::move(recorder);
    return true;
}

void browserConnection::setRecorder(messageRecorder* recorder)
{
    removeObserver(mRecorder);
    mRecorder = recorder;
    addObserver(recorder);
    if (mOwnRecorder && mOwnRecorder.get() != recorder)
        mOwnRecorder.reset();
}

void browserConnection::addObserver(trafficObserver* observer)
{
    if (observer && std::find(mObservers.begin(), mObservers.end(), observer) == mObservers.end())
        mObservers.push_back(observer);
}

void browserConnection::removeObserver(trafficObserver* observer)
{
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), observer), mObservers.end());
}

bool browserConnection::readHandshake(int timeoutMs)
{
    const long long deadline = mWaiter.clock().nowMs() + timeoutMs;
    char bytes[sizeof kHandshake];
    size_t got = 0;
    mHandshake.clear();
    while (got < sizeof bytes) {
        if (waitReadable(mFromHost, deadline, mWaiter.clock()) <= 0)
            break;
        const ssize_t n = read(mFromHost, bytes + got, sizeof bytes - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (n == 0)
                mClosed = true;
            break;
        }
        got += static_cast<size_t>(n);
        mWaiter.restartActivity();
    }
    mHandshake.assign(bytes, got);
    for (trafficObserver* o : mObservers)
        o->hostEvent("handshake", hexOf(mHandshake));
    return got == sizeof bytes && memcmp(bytes, kHandshake, sizeof bytes) == 0;
}

// ---------------------------------------------------------------------------
// The end of the host

bool browserConnection::processGone()
{
    return mProcess && mProcess->launched() && !mProcess->isRunning();
}

void browserConnection::end(hostEndReason reason, const std::string& detail)
{
    if (ended())
        return;
    mEnd = hostEndReport();
    mEnd.reason = reason;
    mEnd.detail = detail;
    mEnd.quitRequested = mQuitRequested;
    if (reason == hostEndReason::closed && mWaiter.endOfFileSeen())
        mClosed = true;
    if (mProcess && mProcess->launched()) {
        if (reason == hostEndReason::closed) {
            if (!mProcess->waitForExit(kExitGraceMs) && mProcess->kill(SIGKILL))
                mEnd.killed = true;
        } else if (mProcess->isRunning() && mProcess->kill(SIGKILL)) {
            mEnd.killed = true;
        }
        mProcess->waitForExit(10000);
        mEnd.exit = mProcess->exitStatus();
    }
    if (mEndExplainer) {
        const std::string more = mEndExplainer(mEnd);
        if (!more.empty())
            mEnd.detail += (mEnd.detail.empty() ? "" : "; ") + more;
    }
    log(endLogLevel(mEnd), "the connection to the host ended: " + mEnd.describe());
    for (trafficObserver* o : mObservers)
        o->hostEvent("end",
                     mEnd.how() + " " + hostEndReasonName(reason) + " quit=" + (mQuitRequested ? "1" : "0"));
    if (mEndObserver) {
        const auto observer = mEndObserver;
        observer(mEnd);
    }
    finishOutstanding(endStatus());
}

callStatus browserConnection::endStatus() const
{
    switch (mEnd.reason) {
    case hostEndReason::none: return callStatus::ok;
    case hostEndReason::closed: return callStatus::closed;
    case hostEndReason::hung: return callStatus::hung;
    case hostEndReason::broken: return callStatus::readFailed;
    case hostEndReason::dropped: return callStatus::closed;
    }
    return callStatus::readFailed;
}

void browserConnection::terminate(const std::string& why)
{
    end(hostEndReason::dropped, why);
}

// ---------------------------------------------------------------------------
// Reading

callStatus browserConnection::nextMessage(hostRequest* out, long long deadline, bool replyWait)
{
    if (ended())
        return endStatus();
    replyWaiter::outcome got;
    if (!replyWait && !mAsync.empty()) {
        // Requests that do not wait are open: their hang deadline ends this
        // wait too, when it comes before the wait's own.
        for (;;) {
            const long long hangAt = mWaiter.lastActivity() + mTimeoutMs;
            got = mWaiter.next(out, std::min(deadline, hangAt), -1, mProcess);
            if (got != replyWaiter::outcome::timedOut)
                break;
            if (outstandingHangPassed()) {
                got = replyWaiter::outcome::hung;
                break;
            }
            if (mWaiter.activityNow() >= deadline)
                break;
        }
    } else {
        got = mWaiter.next(out, deadline, replyWait ? mTimeoutMs : -1, mProcess);
    }
    switch (got) {
    case replyWaiter::outcome::message: return callStatus::ok;
    case replyWaiter::outcome::timedOut: return callStatus::timedOut;
    case replyWaiter::outcome::hung:
        end(hostEndReason::hung,
            "no data from the host for " + std::to_string(mTimeoutMs) + " ms while a reply was awaited");
        break;
    case replyWaiter::outcome::endOfFile: end(hostEndReason::closed, "end of file from the host"); break;
    case replyWaiter::outcome::processEnded: end(hostEndReason::closed, "the host process ended"); break;
    case replyWaiter::outcome::broken: end(hostEndReason::broken, mWaiter.decoder().error()); break;
    case replyWaiter::outcome::readFailed: return endOnReadError();
    }
    return endStatus();
}

callStatus browserConnection::readAndHandleOne(long long deadline, bool replyWait)
{
    hostRequest message;
    const callStatus status = nextMessage(&message, deadline, replyWait);
    if (status != callStatus::ok)
        return status;
    handleMessage(message);
    return callStatus::ok;
}

void browserConnection::handleMessage(hostRequest& received)
{
    if (received.type == msgReturnValue) {
        mSession.noteReply(received.id, received.payload);
        const bool waited = std::find(mWaiting.begin(), mWaiting.end(), received.id) != mWaiting.end();
        const bool already =
            std::any_of(mArrived.begin(), mArrived.end(),
                        [&](const std::pair<int, byteVector>& a) { return a.first == received.id; });
        if (waited && !already) {
            mArrived.emplace_back(received.id, std::move(received.payload));
            return;
        }
        if (!waited && dispatchAsyncReply(received))
            return;
        // Kept for an awaitReply that begins later (send, servePending,
        // awaitReply).
        if (!waited)
            mUnclaimed.keep(received.id, received.payload);
        log(logLevel::warning, (waited ? "a second reply came for request " : "a reply came for request ") +
                                   std::to_string(received.id) +
                                   (waited ? "" : ", which no call was waiting for"));
        if (!mHistory.noteStray(received))
            mWaiter.recycle(std::move(received.payload));
        return;
    }
    // In seen() before its handler runs; the payload follows once served.
    const messageHistory::place where = mHistory.noteRequest(received.type, received.id);
    serveRequest(received);
    if (!mHistory.served(where, received.payload))
        mWaiter.recycle(std::move(received.payload));
}

bool browserConnection::hasBufferedMessage() const
{
    return mWaiter.hasBufferedMessage();
}

// ---------------------------------------------------------------------------
// Writing

// While the host takes nothing of a message being written: the hang
// deadline runs, what the host writes is taken in, and a process that has
// died ends the wait.
// Not part of the library's face, though its class is.
class __attribute__((visibility("hidden"))) browserConnection::writeWait : public frameWriter::wait {
public:
    explicit writeWait(browserConnection& c) : mC(c) {}
    void progressed() override { mC.mWaiter.noteActivity(); }
    long long slice() override
    {
        const long long now = mC.mWaiter.activityNow();
        const long long limit = mC.mWaiter.lastActivity() + mC.mTimeoutMs;
        if (now >= limit) {
            mC.end(hostEndReason::hung, "the host took no data for " + std::to_string(mC.mTimeoutMs) + " ms");
            return -1;
        }
        const int input = inputFd();
        const struct pollfd watched[2] = {{mC.mToHost, POLLOUT, 0}, {input, POLLIN, 0}};
        return mC.mWaiter.clock().blockMs(std::min(limit - now, replyWaiter::kProcessCheckMs), watched,
                                          input >= 0 ? 2 : 1);
    }
    int inputFd() override
    {
        return mC.mWaiter.endOfFileSeen() || mC.mWaiter.decoder().isBroken() ? -1 : mC.mFromHost;
    }
    bool takeInput() override
    {
        const int r = mC.mWaiter.readOnce();
        mC.mWaiter.drain(); // a broken stream is found by the next wait
        return r != -2;
    }
    bool stillThere() override
    {
        if (!mC.processGone())
            return true;
        mC.end(hostEndReason::closed, "the host process ended");
        return false;
    }

private:
    browserConnection& mC;
};

int browserConnection::writeMessage(int type, int id, const byteVector& payload)
{
    if (ended())
        return transferClosed;
    sigpipeGuard::scope scope(mSigpipe);
    // A socket's sends never raise SIGPIPE (MSG_NOSIGNAL).
    if (!mWriteSocket)
        mSigpipe.hold();
    writeWait meanwhile(*this);
    const int result = mWriter.write(type, id, payload, meanwhile);
    if (mWriter.takeBrokenPipe())
        mSigpipe.noteRaised();
    if (result != transferOk)
        return result;
    for (trafficObserver* o : mObservers)
        o->messageSent(type, id, payload);
    mSession.noteSent(type, id, payload);
    if (type == msgQuit)
        mQuitRequested = true;
    return transferOk;
}

int browserConnection::sendRaw(int type, const byteVector& payload, int id, int* sentId)
{
    if (id < 0) {
        id = mNextId++;
        if (mNextId > 65000)
            mNextId -= 65000;
    }
    if (sentId)
        *sentId = id;
    if (type != msgReturnValue)
        mUnclaimed.forget(id);
    return writeMessage(type, id, payload);
}

int browserConnection::send(const wireMessage& message, int id, int* sentId)
{
    return sendRaw(message.type, message.payload, id, sentId);
}

bool browserConnection::takeArrived(int id, byteVector* reply)
{
    for (auto it = mArrived.begin(); it != mArrived.end(); ++it) {
        if (it->first == id) {
            *reply = std::move(it->second);
            mArrived.erase(it);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Serving the host's requests

void browserConnection::serveRequest(const hostRequest& request)
{
    if (ended())
        return;
    const parsedHostRequest parsed = parseHostRequest(request);
    byteVector reply;
    bool answered = false;
    if (!mServer.admit(parsed, &answered, &reply)) {
        log(logLevel::warning, "refused host request " + std::to_string(request.type) + " (id " +
                                   std::to_string(request.id) + "): " + mServer.lastRefusal());
        if (answered)
            sendRaw(msgReturnValue, reply, request.id);
        return;
    }
    for (trafficObserver* o : mObservers)
        o->requestServed(request);
    const int instance = instanceOfRequest(request);
    mDeferral.enter(instance);
    answered = mServer.answer(request, parsed, &reply);
    if (answered && sendRaw(msgReturnValue, reply, request.id) == transferOk) {
        mSession.noteAnswered(request, reply);
        for (trafficObserver* o : mObservers)
            o->requestAnswered(request, reply);
    }
    mDeferral.leave();
    if (instance >= 0 && mDeferral.anyDeferred())
        sendDeferredDestroys();
}

void browserConnection::sendDeferredDestroys()
{
    // Handlers that run meanwhile may defer more.
    uint16_t id = 0;
    while (mDeferral.takeReady(&id)) {
        byteVector saved;
        const callStatus status = typedCall(buildNppDestroy(id), parseNppDestroyReply, &saved);
        if (mDeferredDestroyObserver) {
            const auto observer = mDeferredDestroyObserver;
            observer(id, status, saved);
        }
    }
}

callStatus browserConnection::awaitReply(int id, byteVector* reply)
{
    if (ended())
        return endStatus();
    sigpipeGuard::scope scope(mSigpipe);
    mWaiting.push_back(id);
    mWaiter.noteActivity();
    callStatus status = callStatus::ok;
    byteVector got;
    // Its reply may have come already, while no wait was open.
    const bool early = mUnclaimed.take(id, &got);
    for (; !early;) {
        if (ended()) {
            status = endStatus();
            break;
        }
        if (takeArrived(id, &got))
            break;
        status = readAndHandleOne(0, true);
        if (status != callStatus::ok)
            break;
    }
    mWaiting.erase(std::find(mWaiting.rbegin(), mWaiting.rend(), id).base() - 1);
    if (status != callStatus::ok) {
        byteVector late;
        takeArrived(id, &late);
        got.clear();
    } else {
        mLastReply = got;
        for (trafficObserver* o : mObservers)
            o->replyClaimed(id, got);
    }
    if (reply)
        *reply = std::move(got);
    return status;
}

callStatus browserConnection::call(const wireMessage& request, byteVector* reply)
{
    return callRaw(request.type, request.payload, reply);
}

callStatus browserConnection::endOnReadError()
{
    end(hostEndReason::broken, std::string("read failed: ") + strerror(mWaiter.readErrno()));
    return endStatus();
}

callStatus browserConnection::callRaw(int type, const byteVector& payload, byteVector* reply)
{
    if (ended())
        return endStatus();
    sigpipeGuard::scope scope(mSigpipe);
    int id = -1;
    if (sendRaw(type, payload, -1, &id) != transferOk)
        return failedSendStatus();
    return awaitReply(id, reply);
}

template <typename T>
callStatus browserConnection::typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*),
                                        T* result)
{
    byteVector reply;
    const callStatus status = call(request, &reply);
    if (status != callStatus::ok)
        return status;
    T value{};
    if (!parse(reply, &value))
        return callStatus::badReply;
    if (result)
        *result = value;
    return callStatus::ok;
}

callStatus browserConnection::nppNew(const nppNewRequest& request, uint16_t* result)
{
    return typedCall(buildNppNew(request), parseNppNewReply, result);
}

callStatus browserConnection::nppDestroy(uint16_t instanceId, byteVector* saved)
{
    if (mDeferral.serving(instanceId)) {
        mDeferral.defer(instanceId);
        if (saved)
            saved->clear();
        return callStatus::deferred;
    }
    return typedCall(buildNppDestroy(instanceId), parseNppDestroyReply, saved);
}

callStatus browserConnection::nppSetWindow(const nppSetWindowRequest& request, NPError* error)
{
    return typedCall(buildNppSetWindow(request), parseNppSetWindowReply, error);
}

callStatus browserConnection::nppNewStream(const nppNewStreamRequest& request, nppNewStreamReply* reply)
{
    return typedCall(buildNppNewStream(request), parseNppNewStreamReply, reply);
}

callStatus browserConnection::nppWriteReady(uint16_t instanceId, uint16_t streamId, int32_t* ready)
{
    return typedCall(buildNppWriteReady(instanceId, streamId), parseInt32Reply, ready);
}

callStatus browserConnection::nppWrite(const nppWriteRequest& request, int32_t* consumed)
{
    return typedCall(buildNppWrite(request), parseInt32Reply, consumed);
}

callStatus browserConnection::nppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason,
                                               uint16_t* error)
{
    return typedCall(buildNppDestroyStream(instanceId, streamId, reason), parseNppDestroyStreamReply, error);
}

bool browserConnection::nppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName)
{
    return send(buildNppStreamAsFile(instanceId, streamId, fileName)) == transferOk;
}

bool browserConnection::nppUrlNotify(const nppUrlNotifyRequest& request)
{
    return send(buildNppUrlNotify(request)) == transferOk;
}

bool browserConnection::quit()
{
    return send(buildQuit()) == transferOk;
}

callStatus browserConnection::roundTrip()
{
    int32_t ignored = 0;
    return nppWriteReady(0xFFFF, 0xFFFF, &ignored);
}

callStatus browserConnection::serveUntil(const std::function<bool()>& done)
{
    sigpipeGuard::scope scope(mSigpipe);
    const long long deadline = mWaiter.clock().nowMs() + mTimeoutMs;
    while (!done()) {
        const callStatus status = readAndHandleOne(deadline, false);
        if (status != callStatus::ok)
            return status;
    }
    while (hasBufferedMessage() && !ended())
        readAndHandleOne(deadline, false);
    return callStatus::ok;
}

callStatus browserConnection::serveUntilRequest(int type)
{
    // Watched apart from seen(), which may be off or cleared meanwhile.
    const size_t watch = mHistory.watch(type);
    const callStatus status = serveUntil([&]() { return mHistory.arrived(watch); });
    mHistory.unwatch(watch);
    return status;
}

callStatus browserConnection::servePending()
{
    sigpipeGuard::scope scope(mSigpipe);
    for (int reads = 0;;) {
        if (ended())
            return endStatus();
        hostRequest message;
        if (mWaiter.take(&message)) {
            handleMessage(message);
            continue;
        }
        if (mWaiter.decoder().isBroken()) {
            end(hostEndReason::broken, mWaiter.decoder().error());
            continue;
        }
        if (mWaiter.endOfFileSeen()) {
            end(hostEndReason::closed, "end of file from the host");
            continue;
        }
        if (reads == kReadsPerServe)
            return endStatus();
        // A socket is asked directly; a pipe is looked at first.
        const int r = mWaiter.mayHaveInput() ? mWaiter.readOnce() : 0;
        if (r == 0) {
            if (reads == 0 && processGone())
                end(hostEndReason::closed, "the host process ended");
            else if (reads == 0 && outstandingHangPassed())
                end(hostEndReason::hung, "no data from the host for " + std::to_string(mTimeoutMs) +
                                             " ms while a reply was awaited");
            return endStatus();
        }
        ++reads;
        if (r == -2)
            endOnReadError();
    }
}

void browserConnection::closeWriteSide()
{
    if (mWriteSocket) {
        // The socket stays readable in the other direction.
        shutdown(mToHost, SHUT_WR);
        return;
    }
    // The descriptor number stays valid (it is closed at the end) but no
    // longer refers to the pipe.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0)
        return;
    dup3(devnull, mToHost, O_CLOEXEC);
    ::close(devnull);
}

} // namespace kelvo
