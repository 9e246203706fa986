#include "browser/requestserver.h"

namespace kelvo {

requestServer::requestServer(const sessionState& session)
    : mSession(session), mNextStreamId(1), mStrict(false), mMalformed(0), mRefused(0)
{
    mDefaults.session = &mSession;
    mDefaults.nextStreamId = &mNextStreamId;
    mDefaults.userAgent = "kelvo/1.0";
}

bool requestServer::admit(const parsedHostRequest& request, bool* answer, byteVector* reply)
{
    *answer = false;
    if (!mStrict)
        return true;
    const sessionState::verdict v = mSession.check(request);
    if (v.accepted)
        return true;
    ++mRefused;
    mLastRefusal = v.reason;
    if (request.kind && request.kind->refusal) {
        *reply = request.kind->refusal(v.error);
        *answer = true;
    }
    return false;
}

bool requestServer::answer(const hostRequest& raw, const parsedHostRequest& request, byteVector* reply)
{
    const interceptAction action =
        mHandlers.intercept ? mHandlers.intercept(raw, reply) : interceptAction::useHandler;
    switch (action) {
    case interceptAction::useHandler: break;
    case interceptAction::sendPayload: return true;
    case interceptAction::sendNothing: return false;
    }
    if (!request.kind)
        return false;
    // A request that does not parse still reaches its handler with the
    // fields that could be read.
    if (!request.parsed)
        ++mMalformed;
    return request.kind->answer(request, mHandlers, mDefaults, reply);
}

} // namespace kelvo
