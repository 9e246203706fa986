#include "browser/unclaimedreplies.h"

namespace kelvo {

void unclaimedReplies::keep(int id, const byteVector& reply)
{
    // Dropping an old reply of this id first keeps ids unique, and frees its place, so that
    // replacing one in a full queue does not push out another id's reply.
    forget(id);
    if (mKept.size() == kKept)
        mKept.pop_front();
    mKept.emplace_back(id, reply);
}

bool unclaimedReplies::take(int id, byteVector* reply)
{
    for (auto it = mKept.begin(); it != mKept.end(); ++it) {
        if (it->first == id) {
            *reply = std::move(it->second);
            // The erase invalidates the iterator, so the loop must end here.
            mKept.erase(it);
            return true;
        }
    }
    return false;
}

void unclaimedReplies::forget(int id)
{
    for (auto it = mKept.begin(); it != mKept.end(); ++it) {
        if (it->first == id) {
            mKept.erase(it);
            return;
        }
    }
}

} // namespace kelvo
