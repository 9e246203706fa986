#include "browser/browserconnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "motifwrapper/messagetransceiver.h"
#include "motifwrapper/pluginmessage.h"

namespace {

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits until fd is readable or the deadline passes: 1, 0 (time-out), -1.
int waitReadable(int fd, long long deadline)
{
    for (;;) {
        const long long left = deadline - nowMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(std::min(left, 1000000LL)));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

byteVector payloadOf(const pluginMessage& message)
{
    byteVector out;
    void* data = nullptr;
    int length = 0;
    for (int i = 0; message.getDataIndexed(i, &data, &length); ++i) {
        if (length > 0)
            out.insert(out.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    }
    return out;
}

} // namespace

const char browserConnection::kHandshake[6] = {'K', 'E', 'L', 'V', '2', '\0'};

const char* callStatusName(callStatus status)
{
    switch (status) {
    case callStatus::ok: return "ok";
    case callStatus::sendFailed: return "sendFailed";
    case callStatus::closed: return "closed";
    case callStatus::timedOut: return "timedOut";
    case callStatus::readFailed: return "readFailed";
    case callStatus::badReply: return "badReply";
    }
    return "?";
}

browserConnection::browserConnection(int fromHostFd, int toHostFd)
    : mTransceiver(new messageTransceiver(fromHostFd, toHostFd)), mFromHost(fromHostFd),
      mToHost(toHostFd), mTimeoutMs(30000), mClosed(false), mUserAgent("kelvo/1.0"),
      mMalformed(0), mNextStreamId(1)
{
}

// The transceiver closes both descriptors.
browserConnection::~browserConnection() = default;

bool browserConnection::readHandshake(int timeoutMs)
{
    const long long deadline = nowMs() + timeoutMs;
    char bytes[sizeof kHandshake];
    size_t got = 0;
    mHandshake.clear();
    while (got < sizeof bytes) {
        if (waitReadable(mFromHost, deadline) <= 0)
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
    }
    mHandshake.assign(bytes, got);
    return got == sizeof bytes && memcmp(bytes, kHandshake, sizeof bytes) == 0;
}

int browserConnection::sendMessage(pluginMessage& message)
{
    // A host that has gone must not take this process with it: SIGPIPE is
    // blocked for the write, and one it raised is taken back off.
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeSet, &old);
    const int result = mTransceiver->sendMessageToSocket(message, mToHost);
    if (!wasPending) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            const struct timespec zero = {0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

int browserConnection::sendRaw(int type, const byteVector& payload, int id, int* sentId)
{
    pluginMessage message;
    message.mType = type;
    message.mId = id;
    if (!payload.empty())
        message.appendDataPtr(payload.data(), static_cast<int>(payload.size()));
    const int result = sendMessage(message);
    if (sentId)
        *sentId = message.mId;
    return result;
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

callStatus browserConnection::readAndHandleOne(long long deadline)
{
    const int ready = waitReadable(mFromHost, deadline);
    if (ready == 0)
        return callStatus::timedOut;
    if (ready < 0)
        return callStatus::readFailed;
    const long long left = std::max(deadline - nowMs(), 1LL);
    pluginMessage* message = nullptr;
    const int result = mTransceiver->readMessage(&message, static_cast<int>((left + 999) / 1000));
    if (result == transferClosed) {
        mClosed = true;
        return callStatus::closed;
    }
    if (result == transferTimeout)
        return callStatus::timedOut;
    if (result != transferOk || !message)
        return callStatus::readFailed;
    mTransceiver->removeFromQueue(message);
    hostRequest received;
    received.type = message->mType;
    received.id = message->mId;
    received.payload = payloadOf(*message);
    delete message;

    if (received.type == msgReturnValue) {
        if (std::find(mWaiting.begin(), mWaiting.end(), received.id) != mWaiting.end())
            mArrived.emplace_back(received.id, std::move(received.payload));
        else
            mStray.push_back(std::move(received));
        return callStatus::ok;
    }
    mSeen.push_back(received);
    serveRequest(received);
    return callStatus::ok;
}

void browserConnection::serveRequest(const hostRequest& request)
{
    byteVector reply;
    bool answered = false;
    const interceptAction action =
        mHandlers.intercept ? mHandlers.intercept(request, &reply) : interceptAction::useHandler;
    switch (action) {
    case interceptAction::useHandler:
        reply = answer(request, &answered);
        break;
    case interceptAction::sendPayload:
        answered = true;
        break;
    case interceptAction::sendNothing:
        break;
    }
    if (answered)
        sendRaw(msgReturnValue, reply, request.id);
}

byteVector browserConnection::answer(const hostRequest& request, bool* reply)
{
    hostRequestHandlers& h = mHandlers;
    const byteVector& p = request.payload;
    auto parsed = [this](bool ok) {
        if (!ok)
            ++mMalformed;
    };
    *reply = true;
    switch (request.type) {
    case msgNpnGetUrl: {
        npnGetUrl r;
        parsed(parseNpnGetUrl(p, &r));
        return buildNpErrorReply(h.getUrl ? h.getUrl(r) : NPERR_NO_ERROR);
    }
    case msgNpnGetUrlNotify: {
        npnGetUrlNotify r;
        parsed(parseNpnGetUrlNotify(p, &r));
        return buildNpErrorReply(h.getUrlNotify ? h.getUrlNotify(r) : NPERR_NO_ERROR);
    }
    case msgNpnPostUrl: {
        npnPostUrl r;
        parsed(parseNpnPostUrl(p, &r));
        return buildNpErrorReply(h.postUrl ? h.postUrl(r) : NPERR_NO_ERROR);
    }
    case msgNpnPostUrlNotify: {
        npnPostUrlNotify r;
        parsed(parseNpnPostUrlNotify(p, &r));
        return buildNpErrorReply(h.postUrlNotify ? h.postUrlNotify(r) : NPERR_NO_ERROR);
    }
    case msgNpnNewStream: {
        npnNewStream r;
        parsed(parseNpnNewStream(p, &r));
        newStreamAnswer a;
        if (h.newStream)
            a = h.newStream(r);
        else
            a.streamId = mNextStreamId++;
        return buildNpnNewStreamReply(a.error, a.streamId);
    }
    case msgNpnWrite: {
        npnWrite r;
        parsed(parseNpnWrite(p, &r));
        return buildNpnWriteReply(h.write ? h.write(r) : static_cast<int32_t>(r.data.size()));
    }
    case msgNpnDestroyStream: {
        npnDestroyStream r;
        parsed(parseNpnDestroyStream(p, &r));
        return buildNpErrorReply(h.destroyStream ? h.destroyStream(r) : NPERR_NO_ERROR);
    }
    case msgNpnRequestRead: {
        npnRequestRead r;
        parsed(parseNpnRequestRead(p, &r));
        return buildNpErrorReply(h.requestRead ? h.requestRead(r) : NPERR_NO_ERROR);
    }
    case msgNpnUserAgent: {
        npnUserAgent r;
        parsed(parseNpnUserAgent(p, &r));
        return buildNpnUserAgentReply(h.userAgent ? h.userAgent(r) : mUserAgent);
    }
    case msgNpnGetValue: {
        npnGetValue r;
        parsed(parseNpnGetValue(p, &r));
        getValueAnswer a;
        if (h.getValue)
            a = h.getValue(r);
        else
            a.value = {0};
        return buildNpnGetValueReply(a.error, a.value);
    }
    case msgNpnStatus: {
        npnStatus r;
        parsed(parseNpnStatus(p, &r));
        if (h.status)
            h.status(r);
        break;
    }
    case msgNpnReloadPlugins: {
        npnReloadPlugins r;
        parsed(parseNpnReloadPlugins(p, &r));
        if (h.reloadPlugins)
            h.reloadPlugins(r);
        break;
    }
    default:
        break;
    }
    *reply = false;
    return {};
}

callStatus browserConnection::awaitReply(int id, byteVector* reply)
{
    mWaiting.push_back(id);
    const long long deadline = nowMs() + mTimeoutMs;
    callStatus status = callStatus::ok;
    byteVector got;
    while (!takeArrived(id, &got)) {
        status = readAndHandleOne(deadline);
        if (status != callStatus::ok)
            break;
    }
    mWaiting.erase(std::find(mWaiting.rbegin(), mWaiting.rend(), id).base() - 1);
    if (status == callStatus::ok)
        mLastReply = got;
    if (reply)
        *reply = std::move(got);
    return status;
}

callStatus browserConnection::call(const wireMessage& request, byteVector* reply)
{
    return callRaw(request.type, request.payload, reply);
}

callStatus browserConnection::callRaw(int type, const byteVector& payload, byteVector* reply)
{
    int id = -1;
    if (sendRaw(type, payload, -1, &id) != transferOk)
        return callStatus::sendFailed;
    return awaitReply(id, reply);
}

template <typename T>
callStatus browserConnection::typedCall(const wireMessage& request,
                                        bool (*parse)(const byteVector&, T*), T* result)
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
    return typedCall(buildNppDestroy(instanceId), parseNppDestroyReply, saved);
}

callStatus browserConnection::nppSetWindow(const nppSetWindowRequest& request, NPError* error)
{
    return typedCall(buildNppSetWindow(request), parseNppSetWindowReply, error);
}

callStatus browserConnection::nppNewStream(const nppNewStreamRequest& request,
                                           nppNewStreamReply* reply)
{
    return typedCall(buildNppNewStream(request), parseNppNewStreamReply, reply);
}

callStatus browserConnection::nppWriteReady(uint16_t instanceId, uint16_t streamId,
                                            int32_t* ready)
{
    return typedCall(buildNppWriteReady(instanceId, streamId), parseInt32Reply, ready);
}

callStatus browserConnection::nppWrite(const nppWriteRequest& request, int32_t* consumed)
{
    return typedCall(buildNppWrite(request), parseInt32Reply, consumed);
}

callStatus browserConnection::nppDestroyStream(uint16_t instanceId, uint16_t streamId,
                                               uint16_t reason, uint16_t* error)
{
    return typedCall(buildNppDestroyStream(instanceId, streamId, reason),
                     parseNppDestroyStreamReply, error);
}

bool browserConnection::nppStreamAsFile(uint16_t instanceId, uint16_t streamId,
                                        const std::string& fileName)
{
    return send(buildNppStreamAsFile(instanceId, streamId, fileName)) == transferOk;
}

bool browserConnection::nppUrlNotify(const nppUrlNotifyRequest& request)
{
    return send(buildNppUrlNotify(request)) == transferOk;
}

bool browserConnection::quit() { return send(buildQuit()) == transferOk; }

callStatus browserConnection::roundTrip()
{
    int32_t ignored = 0;
    return nppWriteReady(0xFFFF, 0xFFFF, &ignored);
}

callStatus browserConnection::serveUntil(const std::function<bool()>& done)
{
    const long long deadline = nowMs() + mTimeoutMs;
    while (!done()) {
        const callStatus status = readAndHandleOne(deadline);
        if (status != callStatus::ok)
            return status;
    }
    return callStatus::ok;
}

callStatus browserConnection::serveUntilRequest(int type)
{
    const size_t start = mSeen.size();
    return serveUntil([&]() {
        for (size_t i = std::min(start, mSeen.size()); i < mSeen.size(); ++i) {
            if (mSeen[i].type == type)
                return true;
        }
        return false;
    });
}

std::vector<hostRequest> browserConnection::seenOfType(int type) const
{
    std::vector<hostRequest> out;
    for (const auto& r : mSeen) {
        if (r.type == type)
            out.push_back(r);
    }
    return out;
}

void browserConnection::closeWriteSide()
{
    // The descriptor number stays valid (the transceiver closes it at the
    // end) but no longer refers to the pipe.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0)
        return;
    dup3(devnull, mToHost, O_CLOEXEC);
    ::close(devnull);
}
