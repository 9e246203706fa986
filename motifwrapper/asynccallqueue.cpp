#include "motifwrapper/asynccallqueue.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "motifwrapper/callhold.h"
#include "motifwrapper/hostexport.h"
#include "motifwrapper/plugincontroller.h"

namespace kelvo {

asyncCallQueue asyncCalls;

namespace {

// Room for the calls a plugin's threads post while the host's thread is
// busy elsewhere (a long wait for the browser, say); the kernel may give
// less, and a post that finds the pipe full is dropped.
const int kPipeBytes = 1 << 20;
// Records taken per read; one read per turn of the toolkit loop.
const size_t kRecordsPerRead = 64;

} // namespace

bool asyncCallQueue::start(XtAppContext context)
{
    if (!context)
        return false;
    if (__atomic_load_n(&mWriteFd, __ATOMIC_ACQUIRE) >= 0) {
        // A toolkit opened anew (in-process tests do) watches the pipe too.
        if (context != mContext) {
            mContext = context;
            XtAppAddInput(context, mReadFd, reinterpret_cast<XtPointer>(XtInputReadMask), onReadable, this);
        }
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    mContext = context;
    mReadFd = fds[0];
    XtAppAddInput(context, mReadFd, reinterpret_cast<XtPointer>(XtInputReadMask), onReadable, this);
    // Published last: a thread that sees the descriptor sees a queue that
    // is being watched.
    __atomic_store_n(&mWriteFd, fds[1], __ATOMIC_RELEASE);
    return true;
}

void asyncCallQueue::post(NPP instance, callFunc func, void* data)
{
    const int fd = __atomic_load_n(&mWriteFd, __ATOMIC_ACQUIRE);
    if (!instance || !func || fd < 0)
        return;
    const call c = {instance, func, data};
    static_assert(sizeof c <= PIPE_BUF, "a posted call must be written in one piece");
    ssize_t n;
    do {
        n = write(fd, &c, sizeof c);
    } while (n < 0 && errno == EINTR);
    // A full pipe (EAGAIN) drops the call: waiting here could deadlock a
    // plugin whose host thread is waiting for this thread.
}

void asyncCallQueue::drainPipe()
{
    if (mReadFd < 0)
        return;
    unsigned char buffer[kRecordsPerRead * sizeof(call)];
    memcpy(buffer, mPartial, mPartialLength);
    ssize_t n;
    do {
        n = read(mReadFd, buffer + mPartialLength, sizeof buffer - mPartialLength);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return; // empty (EAGAIN); the write end is ours, so never at its end
    const size_t have = mPartialLength + static_cast<size_t>(n);
    size_t at = 0;
    for (; at + sizeof(call) <= have; at += sizeof(call)) {
        call c;
        memcpy(&c, buffer + at, sizeof c);
        pushPending(c); // out of memory: the call is dropped
    }
    mPartialLength = have - at;
    memcpy(mPartial, buffer + at, mPartialLength);
}

void asyncCallQueue::onReadable(XtPointer clientData, int*, XtInputId*)
{
    asyncCallQueue* self = static_cast<asyncCallQueue*>(clientData);
    self->drainPipe();
    self->runPending();
}

void asyncCallQueue::runPending()
{
    call c;
    while (popPending(&c)) {
        // Taken off first: the call may enter the toolkit loop, or destroy
        // instances, which both work on the list.
        pluginInstance* instance = plugin.findInstanceByNpp(c.instance);
        if (!instance)
            continue;
        // Held like any call into the plugin: destroyed meanwhile, the
        // instance goes when the call has returned.
        callHold hold(instance);
        c.func(c.data);
    }
}

bool asyncCallQueue::pushPending(const call& c)
{
    if (mCount == mCapacity) {
        const size_t capacity = mCapacity ? mCapacity * 2 : kRecordsPerRead;
        call* grown = new (std::nothrow) call[capacity];
        if (!grown)
            return false;
        for (size_t i = 0; i < mCount; ++i)
            grown[i] = mPending[(mHead + i) % mCapacity];
        delete[] mPending;
        mPending = grown;
        mCapacity = capacity;
        mHead = 0;
    }
    mPending[(mHead + mCount) % mCapacity] = c;
    ++mCount;
    return true;
}

bool asyncCallQueue::popPending(call* c)
{
    if (mCount == 0)
        return false;
    *c = mPending[mHead];
    mHead = (mHead + 1) % mCapacity;
    --mCount;
    return true;
}

void asyncCallQueue::NPN_PluginThreadAsyncCall(NPP instance, callFunc func, void* data)
{
    asyncCalls.post(instance, func, data);
}

KELVO_EXPORT void NPN_PluginThreadAsyncCall(NPP instance, void (*func)(void*), void* data)
{
    asyncCallQueue::NPN_PluginThreadAsyncCall(instance, func, data);
}

} // namespace kelvo
