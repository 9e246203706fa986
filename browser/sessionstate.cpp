#include "browser/sessionstate.h"

#include <algorithm>

namespace {

bool field16(const byteVector& p, size_t at, uint16_t* v)
{
    if (at + 2 > p.size())
        return false;
    *v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    return true;
}

} // namespace

void sessionState::clear()
{
    mInstances.clear();
    mPending.clear();
}

void sessionState::noteSent(int type, int id, const byteVector& payload)
{
    pending p;
    p.type = type;
    switch (type) {
    case msgNppNew: {
        if (!field16(payload, 2, &p.instance))
            return;
        instanceRecord& r = mInstances[p.instance];
        if (r.newPayload.empty())
            r.order = ++mOrder;
        r.id = p.instance;
        r.newPayload = payload;
        break;
    }
    case msgNppSetWindow: {
        if (!field16(payload, 0, &p.instance))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.windowPayload = payload;
        break;
    }
    case msgNppNewStream: {
        if (!field16(payload, 0, &p.instance) || !field16(payload, 2, &p.stream))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.streams.emplace(p.stream, streamOrigin::browser);
        break;
    }
    case msgNppDestroy: {
        if (!field16(payload, 0, &p.instance))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.destroying = true;
        break;
    }
    case msgNppDestroyStream:
        if (!field16(payload, 0, &p.instance) || !field16(payload, 2, &p.stream))
            return;
        break;
    default:
        return;
    }
    mPending[id] = p;
}

bool sessionState::noteReply(int id, const byteVector& reply)
{
    auto pit = mPending.find(id);
    if (pit == mPending.end())
        return false;
    const pending p = pit->second;
    mPending.erase(pit);
    auto it = mInstances.find(p.instance);
    if (it == mInstances.end())
        return true;
    instanceRecord& r = it->second;
    uint16_t value = 0xFFFF;
    switch (p.type) {
    case msgNppNew:
        if (reply.size() == 2 && field16(reply, 0, &value) && value == 0)
            r.confirmed = true;
        else if (!r.confirmed)
            mInstances.erase(it);
        break;
    case msgNppDestroy:
        mInstances.erase(it);
        break;
    case msgNppNewStream:
        if (!(reply.size() == 3 && field16(reply, 0, &value) && value == 0))
            r.streams.erase(p.stream);
        break;
    case msgNppDestroyStream:
        r.streams.erase(p.stream);
        break;
    default:
        break;
    }
    return true;
}

int sessionState::pendingType(int id) const
{
    auto it = mPending.find(id);
    return it == mPending.end() ? 0 : it->second.type;
}

void sessionState::noteAnswered(const hostRequest& request, const byteVector& reply)
{
    uint16_t instance = 0, stream = 0, error = 0xFFFF;
    if (!field16(request.payload, 0, &instance))
        return;
    auto it = mInstances.find(instance);
    if (it == mInstances.end())
        return;
    if (request.type == msgNpnNewStream && reply.size() >= 4 && field16(reply, 0, &error) &&
        error == 0 && field16(reply, 2, &stream))
        it->second.streams[stream] = streamOrigin::plugin;
    // The host lets go of the stream on any answer.
    if (request.type == msgNpnDestroyStream && reply.size() >= 2 &&
        field16(request.payload, 2, &stream))
        it->second.streams.erase(stream);
}

bool sessionState::hasStream(uint16_t instance, uint16_t stream) const
{
    auto it = mInstances.find(instance);
    return it != mInstances.end() && it->second.streams.count(stream) != 0;
}

sessionState::verdict sessionState::check(const hostRequest& request) const
{
    verdict v;
    auto refuse = [&](NPError error, const std::string& why) {
        v.accepted = false;
        v.error = error;
        v.reason = messageTypeName(request.type) + ": " + why;
        return v;
    };
    const byteVector& p = request.payload;
    bool layout = false;
    bool needsInstance = true;
    int streamRule = 0; // 0 none, 1 own (plugin) stream, 2 offered stream, 3 either
    uint16_t instance = 0, stream = 0;
    switch (request.type) {
    case msgNpnGetUrl: { npnGetUrl r; layout = parseNpnGetUrl(p, &r); break; }
    case msgNpnGetUrlNotify: { npnGetUrlNotify r; layout = parseNpnGetUrlNotify(p, &r); break; }
    case msgNpnPostUrl: { npnPostUrl r; layout = parseNpnPostUrl(p, &r); break; }
    case msgNpnPostUrlNotify: { npnPostUrlNotify r; layout = parseNpnPostUrlNotify(p, &r); break; }
    case msgNpnNewStream: { npnNewStream r; layout = parseNpnNewStream(p, &r); break; }
    case msgNpnWrite: {
        npnWrite r;
        layout = parseNpnWriteFields(p, &r); // the data itself is not looked at
        streamRule = 1;
        stream = r.streamId;
        break;
    }
    case msgNpnDestroyStream: {
        npnDestroyStream r;
        layout = parseNpnDestroyStream(p, &r);
        streamRule = 3;
        stream = r.streamId;
        break;
    }
    case msgNpnRequestRead: {
        npnRequestRead r;
        layout = parseNpnRequestRead(p, &r);
        streamRule = 2;
        stream = r.streamId;
        break;
    }
    case msgNpnGetValue: {
        npnGetValue r;
        layout = parseNpnGetValue(p, &r) && r.variable >= NPNVjavascriptEnabledBool &&
                 r.variable <= NPNVisOfflineBool;
        break;
    }
    case msgNpnStatus: { npnStatus r; layout = parseNpnStatus(p, &r); needsInstance = false; break; }
    case msgNpnUserAgent: {
        npnUserAgent r;
        layout = parseNpnUserAgent(p, &r);
        needsInstance = false;
        break;
    }
    case msgNpnReloadPlugins: {
        npnReloadPlugins r;
        layout = parseNpnReloadPlugins(p, &r);
        needsInstance = false;
        break;
    }
    default:
        return refuse(NPERR_GENERIC_ERROR, "not a request the host may send");
    }
    if (!layout)
        return refuse(NPERR_INVALID_PARAM, "payload does not have its layout");
    if (!needsInstance)
        return v;
    field16(p, 0, &instance);
    auto it = mInstances.find(instance);
    if (it == mInstances.end())
        return refuse(NPERR_INVALID_INSTANCE_ERROR, "no instance " + std::to_string(instance));
    if (streamRule == 0)
        return v;
    auto sit = it->second.streams.find(stream);
    const bool known = sit != it->second.streams.end();
    if (!known || (streamRule == 1 && sit->second != streamOrigin::plugin) ||
        (streamRule == 2 && sit->second != streamOrigin::browser))
        return refuse(NPERR_INVALID_PARAM, "instance " + std::to_string(instance) +
                                               " has no such stream " + std::to_string(stream));
    return v;
}

bool sessionState::refusalReply(const hostRequest& request, const verdict& v, byteVector* reply)
{
    switch (request.type) {
    case msgNpnGetUrl:
    case msgNpnGetUrlNotify:
    case msgNpnPostUrl:
    case msgNpnPostUrlNotify:
    case msgNpnDestroyStream:
    case msgNpnRequestRead:
        *reply = buildNpErrorReply(v.error);
        return true;
    case msgNpnNewStream:
        *reply = buildNpnNewStreamReply(v.error, 0);
        return true;
    case msgNpnWrite:
        *reply = buildNpnWriteReply(-1);
        return true;
    case msgNpnGetValue:
        *reply = buildNpnGetValueReply(v.error, {});
        return true;
    case msgNpnUserAgent:
        *reply = buildNpnUserAgentReply("");
        return true;
    default:
        return false;
    }
}

std::vector<sessionState::instanceRecord> sessionState::instances() const
{
    std::vector<instanceRecord> out;
    for (const auto& entry : mInstances)
        out.push_back(entry.second);
    std::sort(out.begin(), out.end(),
              [](const instanceRecord& a, const instanceRecord& b) { return a.order < b.order; });
    return out;
}

uint16_t sessionState::freeStreamId(uint16_t instance, uint16_t from) const
{
    auto it = mInstances.find(instance);
    uint16_t id = from == 0 ? 1 : from;
    if (it == mInstances.end())
        return id;
    for (int tries = 0; tries < 65535 && it->second.streams.count(id); ++tries)
        id = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
    return id;
}
