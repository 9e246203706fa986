#include "testing/eventually.h"

#include <poll.h>

#include "wire/waitclock.h"

namespace kelvo {

bool eventually(const std::function<bool()>& condition, int timeoutMs, int wakeFd)
{
    waitClock& clock = waitClock::system();
    const long long end = clock.nowMs() + timeoutMs;
    long long backOff = 1;
    bool woken = false;
    for (;;) {
        if (condition())
            return true;
        const long long left = end - clock.nowMs();
        if (left < 0)
            return false;
        struct pollfd p = {wakeFd, POLLIN, 0};
        // Past the deadline by a little: the last look comes after it.
        const long long wait = backOff < left + 1 ? backOff : left + 1;
        // A descriptor that stays readable, its bytes not taken by the
        // condition, wakes every other wait only.
        const bool watch = wakeFd >= 0 && !woken;
        woken = poll(&p, watch ? 1 : 0, static_cast<int>(wait)) > 0;
        if (backOff < 50)
            backOff *= 2;
    }
}

} // namespace kelvo
