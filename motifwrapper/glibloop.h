// GLib's default main context, run from the toolkit loop for plugins that
// expect the browser to run it (their g_timeout_add, g_idle_add and
// g_io_add_watch sources). GLib is loaded into the global scope only for
// such a plugin, before the plugin itself, so that the functions it leaves
// undefined resolve to it; the host never links it, and Xt plugins pay
// nothing.
//
// The toolkit loop stays the one loop. Before the toolkit blocks (a block
// hook) and when one of GLib's descriptors or its time-out wakes it, one
// GLib cycle runs: check what the last wait found, dispatch what is ready,
// prepare again and turn the descriptors and the time-out GLib asks for
// into toolkit inputs and one toolkit timer.
#ifndef KELVO_GLIBLOOP_H
#define KELVO_GLIBLOOP_H

#include <X11/Intrinsic.h>

#include <vector>

namespace kelvo {

class glibLoop {
public:
    glibLoop() = default;
    glibLoop(const glibLoop&) = delete;
    glibLoop& operator=(const glibLoop&) = delete;

    // Opens GLib with its symbols global. False when it cannot be loaded.
    bool load();
    bool loaded() const { return mLibrary != nullptr; }
    // Starts running the default context from the toolkit loop.
    bool attach(XtAppContext context);

private:
    struct pollRecord {
        int fd;
        unsigned short events;
        unsigned short revents;
    };
    typedef void* (*defaultFunc)();
    typedef int (*acquireFunc)(void*);
    typedef void (*releaseFunc)(void*);
    typedef int (*prepareFunc)(void*, int*);
    typedef int (*queryFunc)(void*, int, int*, pollRecord*, int);
    typedef int (*checkFunc)(void*, int, pollRecord*, int);
    typedef void (*dispatchFunc)(void*);
    typedef void (*wakeupFunc)(void*);

    void cycle();
    void prepareWait();
    void setTimer(int timeout);
    void watch();
    static void blockHook(XtPointer self);
    static void inputReady(XtPointer self, int* fd, XtInputId* id);
    static void timeoutReached(XtPointer self, XtIntervalId* id);

    void* mLibrary = nullptr;
    XtAppContext mApp = nullptr;
    void* mContext = nullptr;
    defaultFunc mDefault = nullptr;
    acquireFunc mAcquire = nullptr;
    releaseFunc mRelease = nullptr;
    prepareFunc mPrepare = nullptr;
    queryFunc mQuery = nullptr;
    checkFunc mCheck = nullptr;
    dispatchFunc mDispatch = nullptr;
    wakeupFunc mWakeup = nullptr;

    // What the last prepare asked to wait for.
    bool mPrepared = false;
    int mPriority = 0;
    std::vector<pollRecord> mFds;
    // The toolkit inputs for mFds, in its order, and the timer.
    std::vector<pollRecord> mWatched;
    std::vector<XtInputId> mInputs;
    XtIntervalId mTimer = 0;
    bool mTimerSet = false;
    long long mTimerDeadline = 0; // monotonic milliseconds
    bool mInBlockHook = false;
    // A cycle is running: a GLib callback that runs the toolkit loop itself
    // starts no second one.
    bool mInCycle = false;
};

extern glibLoop glibMainLoop;

} // namespace kelvo

#endif
