#include "browser/messagehistory.h"

namespace kelvo {

std::vector<hostRequest> messageHistory::seenOfType(int type) const
{
    std::vector<hostRequest> out;
    for (const auto& r : mSeen) {
        if (r.type == type)
            out.push_back(r);
    }
    return out;
}

messageHistory::place messageHistory::noteRequest(int type, int id)
{
    for (auto& w : mWatches) {
        if (w.first == type)
            w.second = true;
    }
    place where;
    if (!mKeep)
        return where;
    where.index = mSeen.size();
    where.generation = mGeneration;
    where.kept = true;
    mSeen.push_back(hostRequest{type, id, byteVector()});
    return where;
}

bool messageHistory::served(const place& where, byteVector& payload)
{
    if (!where.kept || where.generation != mGeneration || where.index >= mSeen.size())
        return false;
    mSeen[where.index].payload = std::move(payload);
    return true;
}

bool messageHistory::noteStray(hostRequest& reply)
{
    if (!mKeep)
        return false;
    mStray.push_back(std::move(reply));
    return true;
}

size_t messageHistory::watch(int type)
{
    mWatches.emplace_back(type, false);
    return mWatches.size() - 1;
}

} // namespace kelvo
