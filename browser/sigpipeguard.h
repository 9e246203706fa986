// Keeps SIGPIPE from ending the process while the connection writes to a
// pipe whose reader has gone. When SIGPIPE is ignored (as a browser has it,
// as a rule) nothing is changed; else it is blocked from the first hold()
// inside the outermost scope until that scope ends, and then unblocked
// again unless it was blocked before; a SIGPIPE that a write raised
// meanwhile is taken back off first.
#ifndef KELVO_BROWSER_SIGPIPEGUARD_H
#define KELVO_BROWSER_SIGPIPEGUARD_H

namespace kelvo {

class sigpipeGuard {
public:
    // Every call that may write opens one; scopes nest.
    class scope {
    public:
        explicit scope(sigpipeGuard& guard) : mGuard(guard) { ++mGuard.mDepth; }
        ~scope()
        {
            if (--mGuard.mDepth == 0)
                mGuard.release();
        }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        sigpipeGuard& mGuard;
    };

    // Before a write to a pipe.
    void hold();
    // A write failed with EPIPE, which raised SIGPIPE.
    void noteRaised() { mRaised = true; }

private:
    void release();

    int mDepth = 0;           // open scopes
    bool mHeld = false;       // taken care of by hold()
    bool mIgnored = false;    // ... by finding it ignored
    bool mWasBlocked = false; // ... else by blocking it, and it was blocked before
    bool mWasPending = false; // ... and one was pending before
    bool mRaised = false;     // a write met a closed pipe meanwhile
};

} // namespace kelvo

#endif
