#include "viewer/hostlink.h"

#include "motifwrapper/messagetransceiver.h"

hostLink::hostLink() : mTraceOut(nullptr), mTimeoutMs(30000), mBroken(callStatus::ok), mServingId(-1) {}

hostLink::~hostLink()
{
    // The connection closes its descriptors before the process object
    // reaps (or kills) the host.
    mConnection.reset();
}

void hostLink::setTimeout(int ms)
{
    mTimeoutMs = ms;
    if (mConnection)
        mConnection->setTimeout(ms);
}

bool hostLink::start(const hostLaunch& launch, int handshakeTimeoutMs, std::string* error)
{
    if (!mProcess.start(launch)) {
        *error = "cannot start the plugin host " + launch.hostPath;
        return false;
    }
    int fromHost = -1, toHost = -1;
    mProcess.releaseDescriptors(&fromHost, &toHost);
    mConnection.reset(new browserConnection(fromHost, toHost));
    mConnection->setTimeout(mTimeoutMs);
    // A host that hangs is killed by the connection, one that dies is
    // noticed even while its pipe stays open; the viewer keeps no history
    // of the messages it served.
    mConnection->attachProcess(&mProcess);
    mConnection->setKeepSeen(false);
    if (!mConnection->readHandshake(handshakeTimeoutMs)) {
        hostExit status;
        if (mProcess.waitForExit(2000, &status) && status.exited && status.code == 127)
            *error = "cannot run the plugin host " + launch.hostPath;
        else if (status.known)
            *error = "the plugin host " + launch.hostPath + " did not start: " + status.describe();
        else
            *error = "the plugin host " + launch.hostPath + " did not answer";
        mBroken = callStatus::closed;
        return false;
    }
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
    if (!mConnection)
        return;
    hostRequestHandlers& h = mConnection->handlers();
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
    if (!mConnection || broken())
        return false;
    int id = -1;
    if (mConnection->send(message, -1, &id) != transferOk) {
        fail(callStatus::sendFailed);
        return false;
    }
    if (mTraceOut)
        trace(mFormatter.fromViewer(message.type, id, message.payload));
    return true;
}

callStatus hostLink::call(const wireMessage& request, byteVector* reply)
{
    if (!mConnection)
        return callStatus::sendFailed;
    if (broken())
        return mBroken;
    int id = -1;
    if (mConnection->send(request, -1, &id) != transferOk)
        return fail(callStatus::sendFailed);
    if (mTraceOut)
        trace(mFormatter.fromViewer(request.type, id, request.payload));
    const callStatus status = mConnection->awaitReply(id, reply);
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

bool hostLink::quit()
{
    return sendOnly(buildQuit());
}

callStatus hostLink::roundTrip()
{
    int32_t ignored = 0;
    return nppWriteReady(0xFFFF, 0xFFFF, &ignored);
}

callStatus hostLink::servePending()
{
    if (!mConnection)
        return callStatus::closed;
    if (broken())
        return mBroken;
    return fail(mConnection->servePending());
}

bool hostLink::hasBufferedMessage() const
{
    return mConnection && !broken() && mConnection->hasBufferedMessage();
}

int hostLink::fd() const
{
    return mConnection ? mConnection->fromHostFd() : -1;
}
