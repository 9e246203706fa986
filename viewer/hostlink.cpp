#include "viewer/hostlink.h"

namespace kelvo {

hostLink::hostLink() : mBroken(callStatus::ok) {}

hostLink::~hostLink() = default;

void hostLink::setTimeout(int ms)
{
    mHost.setTimeout(ms);
}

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
    c.addObserver(&mTracer);
    return true;
}

void hostLink::setHandlers(const hostRequestHandlers& handlers)
{
    if (mHost.started())
        mHost.connection().handlers() = handlers;
}

callStatus hostLink::fail(callStatus status)
{
    switch (status) {
    case callStatus::ok:
    case callStatus::badReply:
    case callStatus::deferred: break;
    default:
        if (mBroken == callStatus::ok)
            mBroken = status;
        break;
    }
    return status;
}

bool hostLink::quitAndWait(int timeoutMs)
{
    if (!send([](browserConnection& c) { return c.quit(); }))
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
    return mHost.started() && mHost.connection().hasInstance(instanceId);
}

bool hostLink::windowSent(uint16_t instanceId, uint32_t* width, uint32_t* height)
{
    nppSetWindowRequest sent;
    if (!mHost.started() || !mHost.connection().lastWindow(instanceId, &sent))
        return false;
    *width = sent.width;
    *height = sent.height;
    return true;
}

pluginHost::restartResult hostLink::restart(std::string* error)
{
    const pluginHost::restartResult result = mHost.restart(error);
    switch (result) {
    case pluginHost::restartResult::notEnded:
    case pluginHost::restartResult::tooSoon:
    case pluginHost::restartResult::busy:
    case pluginHost::restartResult::startFailed: return result;
    case pluginHost::restartResult::restarted:
    case pluginHost::restartResult::instanceFailed:
    case pluginHost::restartResult::loadFailed: break;
    }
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

} // namespace kelvo
