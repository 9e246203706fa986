// The requests of the connection that nobody blocks on: each one sent with a
// handler that gets its reply, or the status of the host's end, exactly
// once. The connection looks a reply up here by its message id; at the end
// of the host it takes every handler out at once.
#ifndef KELVO_BROWSER_ASYNCREQUESTS_H
#define KELVO_BROWSER_ASYNCREQUESTS_H

#include <stddef.h>

#include <functional>
#include <utility>
#include <vector>

#include "kelvo/browserconnection.h"

namespace kelvo {

class asyncRequests {
public:
    using replyHandler = browserConnection::replyHandler;

    void add(int id, replyHandler handler);
    bool has(int id) const;
    // Takes the handler of `id` out; false when there is none.
    bool take(int id, replyHandler* handler);
    // Takes every handler out, in the order their requests were sent.
    std::vector<std::pair<int, replyHandler>> takeAll();
    bool empty() const { return mOpen.empty(); }
    size_t size() const { return mOpen.size(); }

private:
    std::vector<std::pair<int, replyHandler>> mOpen; // in the order sent
};

} // namespace kelvo

#endif
