/*
 * Keeps reply handlers by message id; lookups scan from the oldest, and taking a handler out
 * removes its entry, so it cannot be taken twice.
 */
#include "browser/asyncrequests.h"

#include <algorithm>

namespace kelvo {

void asyncRequests::add(int id, replyHandler handler)
{
    mOpen.emplace_back(id, std::move(handler));
}

bool asyncRequests::has(int id) const
{
    return std::any_of(mOpen.begin(), mOpen.end(),
                       [id](const std::pair<int, replyHandler>& r) { return r.first == id; });
}

bool asyncRequests::take(int id, replyHandler* handler)
{
    for (auto it = mOpen.begin(); it != mOpen.end(); ++it) {
        if (it->first == id) {
            *handler = std::move(it->second);
            mOpen.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<std::pair<int, asyncRequests::replyHandler>> asyncRequests::takeAll()
{
    std::vector<std::pair<int, replyHandler>> all;
    // mOpen is empty before the caller runs a handler, so handlers may add new requests.
    all.swap(mOpen);
    return all;
}

} // namespace kelvo
