// Where a wait with a deadline takes the time from, and how long it may
// really block for input. Waits take the system's monotonic clock unless
// given another: a test that drives a clock of its own makes the time pass
// itself, so what it checks is the wait's logic, not the machine's speed.
#ifndef KELVO_WIRE_WAITCLOCK_H
#define KELVO_WIRE_WAITCLOCK_H

#include <poll.h>

namespace kelvo {

class waitClock {
public:
    virtual ~waitClock() = default;
    // Milliseconds that never go back.
    virtual long long nowMs() = 0;
    // A wait of at most ms (> 0) milliseconds for the descriptors (as poll
    // takes them) is about to block: how long it really may. The system's
    // clock lets it block all of it; a clock that a test drives lets its own
    // time pass here instead, while none of them is ready, and allows a look
    // that does not block (0), or a real wait that a signal is to cut short.
    virtual long long blockMs(long long ms, const struct pollfd* /*watched*/, int /*count*/) { return ms; }

    // CLOCK_MONOTONIC.
    static waitClock& system();
};

} // namespace kelvo

#endif
