// Calls that a plugin's own threads ask to have run on the host's thread
// (the browser table's pluginthreadasynccall). Any thread may post; the
// calls run from the toolkit loop, in the order they were posted.
//
// The queue between the threads is a pipe: a post is one write() of the
// whole record, smaller than PIPE_BUF and so never interleaved with another
// thread's, and the toolkit watches the read end as an input source. No
// lock is taken anywhere; the host's thread alone reads the pipe and keeps
// what it has read but not yet run in a list of its own.
//
// A call whose instance has been destroyed (or taken off the list by the
// browser while a call into the plugin still holds it) by the time it
// would run is dropped. An NPP address is never given to a second instance
// (nppRecords), so a call that a thread posts after its instance went, at
// any time, finds no instance and never reaches another one.
#ifndef KELVO_ASYNCCALLQUEUE_H
#define KELVO_ASYNCCALLQUEUE_H

#include <stddef.h>

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

namespace kelvo {

class asyncCallQueue {
public:
    typedef void (*callFunc)(void*);

    // Constant-initialised, so that a plugin thread can never see it
    // unconstructed; the pipe exists only after start().
    constexpr asyncCallQueue()
        : mReadFd(-1), mWriteFd(-1), mPending(nullptr), mCapacity(0), mHead(0), mCount(0), mPartial{},
          mPartialLength(0), mContext(nullptr)
    {
    }
    asyncCallQueue(const asyncCallQueue&) = delete;
    asyncCallQueue& operator=(const asyncCallQueue&) = delete;

    // Makes the pipe and watches it on `context`; on the host's thread,
    // before the plugin can post. True when the queue works (also when it
    // had been started before).
    bool start(XtAppContext context);

    // Any thread. Queues func(data) for `instance`; a null instance or
    // function, a queue that is not started, and a full pipe drop the call.
    void post(NPP instance, callFunc func, void* data);

    // The browser-table slot.
    static void NPN_PluginThreadAsyncCall(NPP instance, callFunc func, void* data);

private:
    struct call {
        NPP instance;
        callFunc func;
        void* data;
    };

    static void onReadable(XtPointer clientData, int* fd, XtInputId* id);

    // Runs the calls read so far, oldest first.
    void runPending();

    // Moves one buffer of what the pipe holds into the pending list.
    void drainPipe();
    bool pushPending(const call& c);
    bool popPending(call* c);

    int mReadFd;
    int mWriteFd;
    call* mPending; // ring of mCapacity, mCount from mHead
    size_t mCapacity;
    size_t mHead;
    size_t mCount;
    // A read that ended inside a record (pipes keep writes whole, not reads).
    unsigned char mPartial[sizeof(call)];
    size_t mPartialLength;
    XtAppContext mContext;
};

extern asyncCallQueue asyncCalls;

} // namespace kelvo

#endif
