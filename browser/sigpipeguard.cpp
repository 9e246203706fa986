#include "browser/sigpipeguard.h"

#include <signal.h>
#include <time.h>

namespace kelvo {

namespace {

sigset_t sigpipeSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

} // namespace

void sigpipeGuard::hold()
{
    if (mHeld)
        return;
    mHeld = true;
    mRaised = false;
    mWasPending = false;
    // Ignored: nothing to block, and only a caller's own block could leave
    // a SIGPIPE pending, which would be ignored when it came through.
    struct sigaction current;
    mIgnored = sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    if (mIgnored)
        return;
    const sigset_t pipe = sigpipeSet();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &pipe, &old);
    mWasBlocked = sigismember(&old, SIGPIPE) == 1;
    if (mWasBlocked) {
        sigset_t pending;
        sigpending(&pending);
        mWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
}

void sigpipeGuard::release()
{
    if (!mHeld)
        return;
    mHeld = false;
    const sigset_t pipe = sigpipeSet();
    // Only a write that failed with EPIPE raised one, and it is pending
    // only where it was blocked.
    if (!mIgnored && mRaised && !mWasPending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec zero = {0, 0};
            sigtimedwait(&pipe, nullptr, &zero);
        }
    }
    if (!mIgnored && !mWasBlocked)
        sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
}

} // namespace kelvo
