// A clock that a test drives: its time passes only while the code under
// test waits for input that is not there. Each such wait jumps to its end,
// or to the next step the test scheduled before it, and that step happens
// then (the host writes a piece, say); a wait whose input is there already
// takes no time. Nothing blocks for real, so a test of deadlines checks their
// logic, exactly, however loaded the machine is.
//
//   drivenClock clock;
//   waiter.setClock(&clock);
//   clock.after(60, [&] { hostWrites(bytes); });
//   waiter.next(...);   // returns at the time the deadline says, on clock
#ifndef KELVO_TESTS_DRIVENCLOCK_H
#define KELVO_TESTS_DRIVENCLOCK_H

#include <stddef.h>

#include <functional>
#include <map>

#include "wire/waitclock.h"

namespace kelvo {

class drivenClock : public waitClock {
public:
    // Far from zero, so that a time of 0 (never set) stands out.
    explicit drivenClock(long long startMs = 1000000) : mNow(startMs) {}

    long long nowMs() override { return mNow; }
    long long blockMs(long long ms, const struct pollfd* watched, int count) override;

    // `step` runs at `atMs` on this clock, inside the wait that gets there;
    // steps due at one time run in the order they were given. realBlockMs
    // is how long the wait may then block for real: 0 makes it only look;
    // more lets a signal that the step asked for cut a real wait short.
    void at(long long atMs, std::function<void()> step, long long realBlockMs = 0);
    void after(long long ms, std::function<void()> step, long long realBlockMs = 0)
    {
        at(mNow + ms, std::move(step), realBlockMs);
    }
    // The test's own doing takes time too.
    void advance(long long ms) { mNow += ms; }
    // Steps no wait has reached yet.
    size_t pending() const { return mSteps.size(); }

private:
    struct step {
        std::function<void()> run;
        long long realBlockMs;
    };
    long long mNow;
    std::multimap<long long, step> mSteps;
};

} // namespace kelvo

#endif
