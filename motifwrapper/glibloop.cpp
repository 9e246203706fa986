// GLib's default main context inside the toolkit loop: one cycle of
// prepare, query, poll, check and dispatch at a time, GLib's waits made by
// the toolkit.
#include "motifwrapper/glibloop.h"

#include <dlfcn.h>
#include <poll.h>

#include "wire/waitclock.h"

namespace kelvo {

glibLoop glibMainLoop;

// GLib's records of a descriptor to poll have the layout of struct pollfd
// and its flags are poll's: they are polled as they are.
static_assert(sizeof(struct pollfd) == 8, "a GLib poll record is a pollfd");

bool glibLoop::load()
{
    if (mLibrary)
        return true;
    mLibrary = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!mLibrary)
        return false;
    mDefault = reinterpret_cast<defaultFunc>(dlsym(mLibrary, "g_main_context_default"));
    mAcquire = reinterpret_cast<acquireFunc>(dlsym(mLibrary, "g_main_context_acquire"));
    mRelease = reinterpret_cast<releaseFunc>(dlsym(mLibrary, "g_main_context_release"));
    mPrepare = reinterpret_cast<prepareFunc>(dlsym(mLibrary, "g_main_context_prepare"));
    mQuery = reinterpret_cast<queryFunc>(dlsym(mLibrary, "g_main_context_query"));
    mCheck = reinterpret_cast<checkFunc>(dlsym(mLibrary, "g_main_context_check"));
    mDispatch = reinterpret_cast<dispatchFunc>(dlsym(mLibrary, "g_main_context_dispatch"));
    mWakeup = reinterpret_cast<wakeupFunc>(dlsym(mLibrary, "g_main_context_wakeup"));
    if (!mDefault || !mAcquire || !mRelease || !mPrepare || !mQuery || !mCheck || !mDispatch || !mWakeup) {
        dlclose(mLibrary);
        mLibrary = nullptr;
        return false;
    }
    return true;
}

bool glibLoop::attach(XtAppContext context)
{
    if (!mLibrary || mApp)
        return mApp != nullptr;
    mApp = context;
    mContext = mDefault();
    // Owned by this thread for the host's life, as a browser's loop owns it:
    // sources may then be added from any thread and wake us.
    mAcquire(mContext);
    XtAppAddBlockHook(mApp, blockHook, this);
    prepareWait();
    watch();
    return true;
}

void glibLoop::prepareWait()
{
    mPrepare(mContext, &mPriority);
    int timeout = -1;
    if (mFds.size() < 8)
        mFds.resize(8);
    for (;;) {
        const int n = mQuery(mContext, mPriority, &timeout, mFds.data(), static_cast<int>(mFds.size()));
        if (n <= static_cast<int>(mFds.size())) {
            mFds.resize(static_cast<size_t>(n));
            break;
        }
        mFds.resize(static_cast<size_t>(n));
    }
    mPrepared = true;
    setTimer(timeout);
}

// The toolkit timer for GLib's time-out, kept when its deadline has not
// moved. The toolkit reckons a wait's time-out before it calls its block
// hooks: a timer that a block hook adds or brings forward would not end the
// wait that follows, so GLib's wake-up descriptor, which the wait watches,
// ends it instead.
void glibLoop::setTimer(int timeout)
{
    const long long now = waitClock::system().nowMs();
    const long long deadline = timeout >= 0 ? now + timeout : -1;
    if (mTimerSet && deadline >= 0 && deadline >= mTimerDeadline - 1 && deadline <= mTimerDeadline + 1)
        return;
    const bool sooner = deadline >= 0 && (!mTimerSet || deadline < mTimerDeadline);
    if (mTimerSet)
        XtRemoveTimeOut(mTimer);
    mTimerSet = false;
    if (deadline < 0)
        return;
    mTimer = XtAppAddTimeOut(mApp, static_cast<unsigned long>(timeout), timeoutReached, this);
    mTimerSet = true;
    mTimerDeadline = deadline;
    if (sooner && mInBlockHook)
        mWakeup(mContext);
}

// The toolkit inputs follow the descriptors of the last prepare; unchanged
// ones stay registered.
void glibLoop::watch()
{
    bool same = mWatched.size() == mFds.size();
    for (size_t i = 0; same && i < mFds.size(); ++i)
        same = mWatched[i].fd == mFds[i].fd && mWatched[i].events == mFds[i].events;
    if (same)
        return;
    for (XtInputId id : mInputs)
        XtRemoveInput(id);
    mInputs.clear();
    for (const pollRecord& record : mFds) {
        long mask = 0;
        if (record.events & (POLLIN | POLLHUP))
            mask |= XtInputReadMask;
        if (record.events & POLLOUT)
            mask |= XtInputWriteMask;
        if (record.events & (POLLPRI | POLLERR))
            mask |= XtInputExceptMask;
        if (mask == 0)
            continue;
        // The toolkit takes one condition per input.
        for (long one : {static_cast<long>(XtInputReadMask), static_cast<long>(XtInputWriteMask),
                         static_cast<long>(XtInputExceptMask)})
            if (mask & one)
                mInputs.push_back(
                    XtAppAddInput(mApp, record.fd, reinterpret_cast<XtPointer>(one), inputReady, this));
    }
    mWatched = mFds;
}

void glibLoop::cycle()
{
    if (mInCycle || !mPrepared)
        return;
    mInCycle = true;
    for (pollRecord& record : mFds)
        record.revents = 0;
    if (!mFds.empty())
        poll(reinterpret_cast<struct pollfd*>(mFds.data()), mFds.size(), 0);
    mPrepared = false;
    if (mCheck(mContext, mPriority, mFds.data(), static_cast<int>(mFds.size())))
        mDispatch(mContext);
    prepareWait();
    watch();
    mInCycle = false;
}

// Sources added since the last prepare (from a plugin call the toolkit
// loop made, not from GLib) wake no one: each wait of the toolkit starts
// with a cycle, so they are seen before it blocks.
void glibLoop::blockHook(XtPointer self)
{
    glibLoop* loop = static_cast<glibLoop*>(self);
    loop->mInBlockHook = true;
    loop->cycle();
    loop->mInBlockHook = false;
}

void glibLoop::inputReady(XtPointer self, int*, XtInputId*)
{
    static_cast<glibLoop*>(self)->cycle();
}

void glibLoop::timeoutReached(XtPointer self, XtIntervalId*)
{
    glibLoop* loop = static_cast<glibLoop*>(self);
    loop->mTimerSet = false;
    loop->cycle();
}

} // namespace kelvo
