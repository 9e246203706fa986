#include "testing/drivenclock.h"

#include <poll.h>

#include <utility>

namespace kelvo {

void drivenClock::at(long long atMs, std::function<void()> run, long long realBlockMs)
{
    mSteps.emplace(atMs, step{std::move(run), realBlockMs});
}

long long drivenClock::blockMs(long long ms, const struct pollfd* watched, int count)
{
    // What is ready already ends the wait at once, as it would for real.
    struct pollfd look[4];
    const int n = count < 4 ? count : 4;
    for (int i = 0; i < n; ++i)
        look[i] = {watched[i].fd, watched[i].events, 0};
    if (n > 0 && poll(look, static_cast<nfds_t>(n), 0) > 0)
        return 0;
    const long long end = mNow + ms;
    if (mSteps.empty() || mSteps.begin()->first > end) {
        mNow = end;
        return 0;
    }
    // Taken off first: a step may schedule others.
    auto first = mSteps.begin();
    if (first->first > mNow)
        mNow = first->first;
    step due = std::move(first->second);
    mSteps.erase(first);
    due.run();
    return due.realBlockMs;
}

} // namespace kelvo
