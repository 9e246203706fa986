// The browser connection's requests that do not wait, what an event loop
// asks of it, and its log (see "Event loops" in browserconnection.h).
#include "kelvo/browserconnection.h"

#include <algorithm>

#include "browser/asyncrequests.h"
#include "browser/destroydeferral.h"
#include "browser/replywaiter.h"
#include "browser/sigpipeguard.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"

namespace kelvo {

size_t browserConnection::outstandingRequests() const
{
    return mAsync.size();
}

bool browserConnection::outstanding(int requestId) const
{
    return mAsync.has(requestId);
}

void browserConnection::log(logLevel level, const std::string& text) const
{
    if (mLog)
        mLog(level, text);
}

callStatus browserConnection::sendAsync(const wireMessage& request, replyHandler done, int* requestId)
{
    return sendRawAsync(request.type, request.payload, std::move(done), requestId);
}

callStatus browserConnection::sendRawAsync(int type, const byteVector& payload, replyHandler done,
                                           int* requestId)
{
    if (ended())
        return endStatus();
    sigpipeGuard::scope scope(mSigpipe);
    int id = -1;
    if (sendRaw(type, payload, -1, &id) != transferOk)
        return failedSendStatus();
    // Registered only once it is out: an end while it was written has been
    // reported by the status above, not twice.
    mAsync.add(id, std::move(done));
    // The hang deadline of this request starts now at the latest.
    mWaiter.noteActivity();
    if (requestId)
        *requestId = id;
    return callStatus::ok;
}

template <typename T>
callStatus browserConnection::typedAsync(const wireMessage& request, bool (*parse)(const byteVector&, T*),
                                         std::function<void(callStatus, const T&)> done, int* requestId)
{
    return sendAsync(
        request,
        [parse, done](int, callStatus status, const byteVector& reply) {
            T value{};
            if (status == callStatus::ok && !parse(reply, &value)) {
                status = callStatus::badReply;
                value = T{};
            }
            if (done)
                done(status, value);
        },
        requestId);
}

callStatus browserConnection::nppNewAsync(const nppNewRequest& request,
                                          std::function<void(callStatus, uint16_t)> done, int* requestId)
{
    return typedAsync<uint16_t>(buildNppNew(request), parseNppNewReply, std::move(done), requestId);
}

callStatus browserConnection::nppSetWindowAsync(const nppSetWindowRequest& request,
                                                std::function<void(callStatus, npErrorCode)> done,
                                                int* requestId)
{
    return typedAsync<npErrorCode>(buildNppSetWindow(request), parseNppSetWindowReply, std::move(done),
                                   requestId);
}

callStatus browserConnection::nppNewStreamAsync(const nppNewStreamRequest& request,
                                                std::function<void(callStatus, const nppNewStreamReply&)> done,
                                                int* requestId)
{
    return typedAsync<nppNewStreamReply>(buildNppNewStream(request), parseNppNewStreamReply, std::move(done),
                                         requestId);
}

callStatus browserConnection::nppWriteReadyAsync(uint16_t instanceId, uint16_t streamId,
                                                 std::function<void(callStatus, int32_t)> done, int* requestId)
{
    return typedAsync<int32_t>(buildNppWriteReady(instanceId, streamId), parseInt32Reply, std::move(done),
                               requestId);
}

callStatus browserConnection::nppWriteAsync(const nppWriteRequest& request,
                                            std::function<void(callStatus, int32_t)> done, int* requestId)
{
    return typedAsync<int32_t>(buildNppWrite(request), parseInt32Reply, std::move(done), requestId);
}

callStatus browserConnection::nppDestroyStreamAsync(uint16_t instanceId, uint16_t streamId, uint16_t reason,
                                                    std::function<void(callStatus, uint16_t)> done,
                                                    int* requestId)
{
    return typedAsync<uint16_t>(buildNppDestroyStream(instanceId, streamId, reason), parseNppDestroyStreamReply,
                                std::move(done), requestId);
}

callStatus browserConnection::nppDestroyAsync(uint16_t instanceId,
                                              std::function<void(callStatus, const byteVector&)> done,
                                              int* requestId)
{
    if (mDeferral.serving(instanceId)) {
        mDeferral.defer(instanceId);
        return callStatus::deferred;
    }
    return typedAsync<byteVector>(buildNppDestroy(instanceId), parseNppDestroyReply, std::move(done),
                                  requestId);
}

bool browserConnection::dispatchAsyncReply(hostRequest& reply)
{
    replyHandler handler;
    if (!mAsync.take(reply.id, &handler))
        return false;
    mLastReply = reply.payload;
    for (trafficObserver* o : mObservers)
        o->replyClaimed(reply.id, reply.payload);
    if (handler)
        handler(reply.id, callStatus::ok, reply.payload);
    return true;
}

void browserConnection::finishOutstanding(callStatus status)
{
    // Handlers may send requests of their own (they fail at once after an
    // end): each open one is finished once, those added meanwhile too.
    while (!mAsync.empty()) {
        for (auto& open : mAsync.takeAll()) {
            if (open.second)
                open.second(open.first, status, byteVector());
        }
    }
}

bool browserConnection::outstandingHangPassed()
{
    return nextDeadlineMs() == 0;
}

int browserConnection::nextDeadlineMs()
{
    if (mAsync.empty() || ended())
        return -1;
    // The clock is read first: that reading makes data moved since (a
    // request just sent) the last activity, which the deadline counts from.
    const long long now = mWaiter.activityNow();
    const long long left = mWaiter.lastActivity() + mTimeoutMs - now;
    return static_cast<int>(std::max(0LL, left));
}

callStatus browserConnection::failedSendStatus()
{
    // An end met while the message was written is what the send reports.
    if (ended())
        return endStatus();
    // A host that has gone shows it on its side of the stream (end of file)
    // or by its process having ended: what it sent before that is served
    // first, and the end is reported now, by the call that met it, instead
    // of by the next look of the event loop.
    servePending();
    return callStatus::sendFailed;
}

} // namespace kelvo
