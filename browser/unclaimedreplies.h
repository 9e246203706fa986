// Replies that came while nobody waited for them: a request sent with
// send() and served by servePending() before its awaitReply() began. The
// last few are kept, by message id, so that the late wait finds its reply
// instead of waiting for one that has come already. A new request with the
// same id (ids wrap) forgets the old reply.
#ifndef KELVO_BROWSER_UNCLAIMEDREPLIES_H
#define KELVO_BROWSER_UNCLAIMEDREPLIES_H

#include <stddef.h>

#include <deque>
#include <utility>

#include "wire/protocol.h"

namespace kelvo {

class unclaimedReplies {
public:
    // More are not kept: the oldest goes first.
    static constexpr size_t kKept = 64;

    void keep(int id, const byteVector& reply);
    // Takes the reply of `id` out; false when none is kept.
    bool take(int id, byteVector* reply);
    void forget(int id);
    void clear() { mKept.clear(); }

private:
    std::deque<std::pair<int, byteVector>> mKept; // oldest first
};

} // namespace kelvo

#endif
