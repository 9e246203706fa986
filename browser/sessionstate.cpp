#include "browser/sessionstate.h"

#include <algorithm>

#include "wire/littleendian.h"
#include "wire/messagelayout.h"

namespace kelvo {

namespace {

bool field16(const byteVector& p, size_t at, uint16_t* v)
{
    if (at + 2 > p.size())
        return false;
    *v = loadLe16(p.data() + at);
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
        if (!field16(payload, layout::msgNppNew::instanceId, &p.instance))
            return;
        instanceRecord& r = mInstances[p.instance];
        if (r.newPayload.empty())
            r.order = ++mOrder;
        r.id = p.instance;
        r.newPayload = payload;
        break;
    }
    case msgNppSetWindow: {
        if (!field16(payload, layout::msgNppSetWindow::instanceId, &p.instance))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.windowPayload = payload;
        break;
    }
    case msgNppNewStream: {
        if (!field16(payload, layout::msgNppNewStream::instanceId, &p.instance) ||
            !field16(payload, layout::msgNppNewStream::streamId, &p.stream))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.streams.emplace(p.stream, streamOrigin::browser);
        break;
    }
    case msgNppDestroy: {
        if (!field16(payload, layout::msgNppDestroy::instanceId, &p.instance))
            return;
        auto it = mInstances.find(p.instance);
        if (it != mInstances.end())
            it->second.destroying = true;
        break;
    }
    case msgNppDestroyStream:
        if (!field16(payload, layout::msgNppDestroyStream::instanceId, &p.instance) ||
            !field16(payload, layout::msgNppDestroyStream::streamId, &p.stream))
            return;
        break;
    default: return;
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
        if (reply.size() == layout::msgNppNew::reply::fixedBytes &&
            field16(reply, layout::msgNppNew::reply::result, &value) && value == 0)
            r.confirmed = true;
        else if (!r.confirmed)
            mInstances.erase(it);
        break;
    case msgNppDestroy: mInstances.erase(it); break;
    case msgNppNewStream:
        if (!(reply.size() == layout::msgNppNewStream::reply::fixedBytes &&
              field16(reply, layout::msgNppNewStream::reply::error, &value) && value == 0))
            r.streams.erase(p.stream);
        break;
    case msgNppDestroyStream: r.streams.erase(p.stream); break;
    default: break;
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
    namespace newStream = layout::msgNpnNewStream;
    namespace destroyStream = layout::msgNpnDestroyStream;
    uint16_t instance = 0, stream = 0, error = 0xFFFF;
    if (!field16(request.payload, kLeadingInstanceId, &instance))
        return;
    auto it = mInstances.find(instance);
    if (it == mInstances.end())
        return;
    if (request.type == msgNpnNewStream && reply.size() >= newStream::reply::fixedBytes &&
        field16(reply, newStream::reply::error, &error) && error == 0 &&
        field16(reply, newStream::reply::streamId, &stream))
        it->second.streams[stream] = streamOrigin::plugin;
    // The host lets go of the stream on any answer.
    if (request.type == msgNpnDestroyStream && reply.size() >= destroyStream::reply::fixedBytes &&
        field16(request.payload, destroyStream::streamId, &stream))
        it->second.streams.erase(stream);
}

bool sessionState::hasStream(uint16_t instance, uint16_t stream) const
{
    auto it = mInstances.find(instance);
    return it != mInstances.end() && it->second.streams.count(stream) != 0;
}

sessionState::verdict sessionState::check(const parsedHostRequest& request) const
{
    verdict v;
    auto refuse = [&](NPError error, const std::string& why) {
        v.accepted = false;
        v.error = error;
        v.reason = messageTypeName(request.type) + ": " + why;
        return v;
    };
    const hostRequestKind* kind = request.kind;
    if (!kind)
        return refuse(NPERR_GENERIC_ERROR, "not a request the host may send");
    if (!request.acceptable)
        return refuse(NPERR_INVALID_PARAM, "payload does not have its layout");
    if (!kind->needsInstance)
        return v;
    const uint16_t instance = request.instanceId;
    auto it = mInstances.find(instance);
    if (it == mInstances.end())
        return refuse(NPERR_INVALID_INSTANCE_ERROR, "no instance " + std::to_string(instance));
    if (kind->streams == streamRule::none)
        return v;
    auto sit = it->second.streams.find(request.streamId);
    const bool known = sit != it->second.streams.end();
    if (!known || (kind->streams == streamRule::pluginMade && sit->second != streamOrigin::plugin) ||
        (kind->streams == streamRule::browserOffered && sit->second != streamOrigin::browser))
        return refuse(NPERR_INVALID_PARAM, "instance " + std::to_string(instance) + " has no such stream " +
                                               std::to_string(request.streamId));
    return v;
}

bool sessionState::instanceRecord::lastWindow(nppSetWindowRequest* window) const
{
    nppSetWindowRequest sent;
    if (!parseNppSetWindow(windowPayload, &sent) || sent.window == 0 || sent.instanceId != id)
        return false;
    *window = sent;
    return true;
}

bool sessionState::lastWindow(uint16_t instance, nppSetWindowRequest* window) const
{
    const auto it = mInstances.find(instance);
    return it != mInstances.end() && it->second.lastWindow(window);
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

} // namespace kelvo
