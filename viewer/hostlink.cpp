#include "viewer/hostlink.h"

#include "wire/protocol.h"
#include "wire/messagetransceiver.h"

hostLink::hostLink() : mTraceOut(nullptr), mBroken(callStatus::ok), mServingId(-1) {}

hostLink::~hostLink() = default;

void hostLink::setTimeout(int ms) { mHost.setTimeout(ms); }

bool hostLink::record(const std::string& path, std::string* error)
{
    return mHost.startRecording(path, error);
}

bool hostLink::start(const hostLaunch& launch, std::string* error)
{
    mHost.launch() = launch;
    std::string why;
    if (!mHost.start(&why)) {
        mBroken = callStatus::closed;
        const hostExit& status = mHost.endReport().exit;
        if (!mHost.started())
            *error = "cannot start the plugin host " + launch.hostPath;
        else if (status.known && status.exited && status.code == 127)
            *error = "cannot run the plugin host " + launch.hostPath;
        else if (status.known)
            *error = "the plugin host " + launch.hostPath + " did not start: " + status.describe();
        else
            *error = "the plugin host " + launch.hostPath + " did not answer";
        return false;
    }
    browserConnection& c = mHost.connection();
    // What the host sends is checked before it reaches a handler; the
    // viewer keeps no history of the messages it served.
    c.setStrictChecks(true);
    c.setKeepSeen(false);
    return true;
}

void hostLink::trace(const std::string& line)
{
    if (!mTraceOut)
        return;
    fputs(line.c_str(), mTraceOut);
    fputc('\n', mTraceOut);
    fflush(mTraceOut);
}

void hostLink::traceReply(const byteVector& payload)
{
    if (mTraceOut)
        trace(mFormatter.fromViewer(msgReturnValue, mServingId, payload));
}

void hostLink::setHandlers(const hostRequestHandlers& handlers)
{
    if (!mHost.started())
        return;
    hostRequestHandlers& h = mHost.connection().handlers();
    h = hostRequestHandlers();
    // Every host request is traced on arrival; each typed handler traces
    // the reply it makes, laid out as the connection will send it.
    h.intercept = [this](const hostRequest& request, byteVector*) {
        if (mTraceOut)
            trace(mFormatter.fromHost(request.type, request.id, request.payload));
        mServingId = request.id;
        return interceptAction::useHandler;
    };
    auto errorReply = [this](auto handler) {
        return [this, handler](const auto& request) {
            const NPError error = handler(request);
            traceReply(buildNpErrorReply(error));
            return error;
        };
    };
    if (handlers.getUrl)
        h.getUrl = errorReply(handlers.getUrl);
    if (handlers.getUrlNotify)
        h.getUrlNotify = errorReply(handlers.getUrlNotify);
    if (handlers.postUrl)
        h.postUrl = errorReply(handlers.postUrl);
    if (handlers.postUrlNotify)
        h.postUrlNotify = errorReply(handlers.postUrlNotify);
    if (handlers.destroyStream)
        h.destroyStream = errorReply(handlers.destroyStream);
    if (handlers.requestRead)
        h.requestRead = errorReply(handlers.requestRead);
    if (handlers.newStream) {
        h.newStream = [this, f = handlers.newStream](const npnNewStream& r) {
            const newStreamAnswer a = f(r);
            traceReply(buildNpnNewStreamReply(a.error, a.streamId));
            return a;
        };
    }
    if (handlers.write) {
        h.write = [this, f = handlers.write](const npnWrite& r) {
            const int32_t taken = f(r);
            traceReply(buildNpnWriteReply(taken));
            return taken;
        };
    }
    if (handlers.userAgent) {
        h.userAgent = [this, f = handlers.userAgent](const npnUserAgent& r) {
            const std::string text = f(r);
            traceReply(buildNpnUserAgentReply(text));
            return text;
        };
    }
    if (handlers.getValue) {
        h.getValue = [this, f = handlers.getValue](const npnGetValue& r) {
            const getValueAnswer a = f(r);
            traceReply(buildNpnGetValueReply(a.error, a.value));
            return a;
        };
    }
    h.status = handlers.status;
    h.reloadPlugins = handlers.reloadPlugins;
}

callStatus hostLink::fail(callStatus status)
{
    if (status != callStatus::ok && mBroken == callStatus::ok)
        mBroken = status;
    return status;
}

bool hostLink::sendOnly(const wireMessage& message)
{
    if (!mHost.started() || broken())
        return false;
    int id = -1;
    if (mHost.connection().send(message, -1, &id) != transferOk) {
        fail(callStatus::sendFailed);
        return false;
    }
    if (mTraceOut)
        trace(mFormatter.fromViewer(message.type, id, message.payload));
    return true;
}

callStatus hostLink::call(const wireMessage& request, byteVector* reply)
{
    if (!mHost.started())
        return callStatus::sendFailed;
    if (broken())
        return mBroken;
    browserConnection& c = mHost.connection();
    int id = -1;
    if (c.send(request, -1, &id) != transferOk)
        return fail(c.ended() ? callStatus::closed : callStatus::sendFailed);
    if (mTraceOut)
        trace(mFormatter.fromViewer(request.type, id, request.payload));
    const callStatus status = c.awaitReply(id, reply);
    if (status != callStatus::ok)
        return fail(status);
    if (mTraceOut)
        trace(mFormatter.fromHost(msgReturnValue, id, *reply));
    return status;
}

template <typename T>
callStatus hostLink::typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*), T* result)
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

callStatus hostLink::nppNew(const nppNewRequest& request, uint16_t* result)
{
    return typedCall(buildNppNew(request), parseNppNewReply, result);
}

callStatus hostLink::nppDestroy(uint16_t instanceId)
{
    byteVector saved;
    return typedCall(buildNppDestroy(instanceId), parseNppDestroyReply, &saved);
}

callStatus hostLink::nppSetWindow(const nppSetWindowRequest& request, NPError* error)
{
    return typedCall(buildNppSetWindow(request), parseNppSetWindowReply, error);
}

callStatus hostLink::nppNewStream(const nppNewStreamRequest& request, nppNewStreamReply* reply)
{
    return typedCall(buildNppNewStream(request), parseNppNewStreamReply, reply);
}

callStatus hostLink::nppWriteReady(uint16_t instanceId, uint16_t streamId, int32_t* ready)
{
    return typedCall(buildNppWriteReady(instanceId, streamId), parseInt32Reply, ready);
}

callStatus hostLink::nppWrite(const nppWriteRequest& request, int32_t* consumed)
{
    return typedCall(buildNppWrite(request), parseInt32Reply, consumed);
}

callStatus hostLink::nppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason,
                                      uint16_t* error)
{
    return typedCall(buildNppDestroyStream(instanceId, streamId, reason), parseNppDestroyStreamReply,
                     error);
}

bool hostLink::nppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName)
{
    return sendOnly(buildNppStreamAsFile(instanceId, streamId, fileName));
}

bool hostLink::nppUrlNotify(const nppUrlNotifyRequest& request)
{
    return sendOnly(buildNppUrlNotify(request));
}

bool hostLink::quitAndWait(int timeoutMs)
{
    if (!sendOnly(buildQuit()))
        return false;
    browserConnection& c = mHost.connection();
    // Requests the host still makes meanwhile are served (and traced).
    const int saved = c.timeout();
    c.setTimeout(timeoutMs);
    c.serveUntil([&c] { return c.ended(); });
    c.setTimeout(saved);
    if (!c.ended())
        c.terminate("did not end within " + std::to_string(timeoutMs) + " ms of msgQuit");
    fail(callStatus::closed);
    return !c.endReport().killed;
}

callStatus hostLink::roundTrip()
{
    int32_t ignored = 0;
    return nppWriteReady(0xFFFF, 0xFFFF, &ignored);
}

callStatus hostLink::servePending()
{
    if (!mHost.started())
        return callStatus::closed;
    if (broken())
        return mBroken;
    return fail(mHost.connection().servePending());
}

bool hostLink::hasBufferedMessage()
{
    return mHost.started() && !broken() && mHost.connection().hasBufferedMessage();
}

int hostLink::fd()
{
    return mHost.started() ? mHost.connection().fromHostFd() : -1;
}

void hostLink::settleEnd()
{
    if (!mHost.started() || mHost.ended())
        return;
    browserConnection& c = mHost.connection();
    // A host that is going away has closed its end, or soon will.
    c.servePending();
    if (!c.ended() && mHost.process().waitForExit(browserConnection::kExitGraceMs))
        c.servePending();
    if (!c.ended())
        c.terminate(std::string("the viewer gave it up after ") + callStatusName(mBroken));
}

bool hostLink::hasInstance(uint16_t instanceId)
{
    return mHost.started() && mHost.connection().session().hasInstance(instanceId);
}

bool hostLink::windowSent(uint16_t instanceId, uint32_t* width, uint32_t* height)
{
    if (!mHost.started())
        return false;
    for (const sessionState::instanceRecord& r : mHost.connection().session().instances()) {
        nppSetWindowRequest sent;
        if (r.id != instanceId || !parseNppSetWindow(r.windowPayload, &sent) || sent.window == 0)
            continue;
        *width = sent.width;
        *height = sent.height;
        return true;
    }
    return false;
}

pluginHost::restartResult hostLink::restart(std::string* error)
{
    const pluginHost::restartResult result = mHost.restart(error);
    switch (result) {
    case pluginHost::restartResult::notEnded:
    case pluginHost::restartResult::tooSoon:
    case pluginHost::restartResult::busy:
    case pluginHost::restartResult::startFailed:
        return result;
    case pluginHost::restartResult::restarted:
    case pluginHost::restartResult::instanceFailed:
        break;
    }
    mServingId = -1;
    mBroken = callStatus::ok;
    if (mHost.ended()) {
        switch (mHost.endReport().reason) {
        case hostEndReason::hung: mBroken = callStatus::hung; break;
        case hostEndReason::broken: mBroken = callStatus::readFailed; break;
        default: mBroken = callStatus::closed; break;
        }
    }
    return result;
}
