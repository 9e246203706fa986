/*
 * Implements the default clock as one shared, stateless object that reads the monotonic time.
 */
#include "wire/waitclock.h"

#include <time.h>

namespace kelvo {

namespace {

class monotonicWaitClock : public waitClock {
public:
    long long nowMs() override
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Part milliseconds are dropped: 2 s and 1999999 ns give 2001.
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }
};

} // namespace

waitClock& waitClock::system()
{
    static monotonicWaitClock clock;
    return clock;
}

} // namespace kelvo
