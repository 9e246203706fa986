// Deferred stream delivery. Each registration with the toolkit (one work
// procedure per send, one timer or work procedure per write) runs at most one
// queued action, so several deliveries advance one step at a time in queue
// order and a plugin that is not ready never blocks the loop.
#include "motifwrapper/delayedactionhandler.h"

#include <string.h>

#include <new>

#include "motifwrapper/callhold.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"

namespace kelvo {

namespace {

// Continuations from the send step are retried sooner than those from a write
// step: a plugin that was not ready a second time is likely to stay busy.
const int kSendDeferMs = 100;
const int kWriteDeferMs = 500;

char* copyBytes(const char* bytes, size_t count)
{
    // One byte at least, so an empty delivery still has a valid buffer.
    char* copy = new (std::nothrow) char[count ? count : 1];
    if (copy && count)
        memcpy(copy, bytes, count);
    return copy;
}

void releaseStreamRecord(NPStream* stream)
{
    if (!stream)
        return;
    delete[] const_cast<char*>(stream->url);
    delete stream;
}

void releaseAction(delayedActionHandler::action* a)
{
    delete[] a->mUrl;
    delete[] a->mData;
    // Only a queued write action still holds a stream; a step that ran hands
    // it on or releases it and clears the field.
    releaseStreamRecord(a->mStream);
    delete a;
}

} // namespace

delayedActionHandler::delayedActionHandler() : mLast(&mHead)
{
    mHead.mNext = nullptr;
    mHead.mKind = 0;
}

delayedActionHandler::~delayedActionHandler()
{
    releaseQueued(nullptr);
}

bool delayedActionHandler::sendStreamNotify(pluginInstance* instance, const char* url, const char* data,
                                            int len, void* notifyData)
{
    if (!instance || !url || len < 0 || (len > 0 && !data) || !appContext)
        return false;
    action* a = new (std::nothrow) action();
    if (!a)
        return false;
    a->mNext = nullptr;
    a->mKind = kindSendStream;
    a->mInstance = instance;
    a->mUrl = copyBytes(url, strlen(url) + 1);
    if (!a->mUrl) {
        delete a;
        return false;
    }
    a->mData = copyBytes(data, static_cast<size_t>(len));
    if (!a->mData) {
        delete[] a->mUrl;
        delete a;
        return false;
    }
    a->mLength = len;
    a->mNotifyData = notifyData;

    mLast->mNext = a;
    mLast = a;
    XtAppAddWorkProc(appContext, handleActionQueue, this);
    return true;
}

bool delayedActionHandler::writeStreamNotify(pluginInstance* instance, NPStream* stream, const char* data,
                                             int len, void* notifyData, int delay)
{
    if (!instance || !stream || len < 0 || (len > 0 && !data) || !appContext)
        return false;
    action* a = new (std::nothrow) action();
    if (!a)
        return false;
    a->mNext = nullptr;
    a->mKind = kindWriteStream;
    a->mInstance = instance;
    a->mData = copyBytes(data, static_cast<size_t>(len));
    if (!a->mData) {
        delete a;
        return false;
    }
    // Set only now: on a refusal the caller still owns the stream.
    a->mStream = stream;
    a->mLength = len;
    a->mNotifyData = notifyData;

    mLast->mNext = a;
    mLast = a;
    if (delay > 0)
        XtAppAddTimeOut(appContext, static_cast<unsigned long>(delay), handleActionQueueTimed, this);
    else
        XtAppAddWorkProc(appContext, handleActionQueue, this);
    return true;
}

bool delayedActionHandler::executeActions()
{
    action* a = mHead.mNext;
    if (!a)
        return true;
    mHead.mNext = a->mNext;
    if (mLast == a)
        mLast = &mHead;
    a->mNext = nullptr;

    if (a->mKind == kindSendStream)
        executeSendStreamNotify(a);
    else if (a->mKind == kindWriteStream)
        executeWriteStreamNotify(a);
    releaseAction(a);
    return mHead.mNext == nullptr;
}

void delayedActionHandler::executeSendStreamNotify(action* a)
{
    if (!a || !a->mInstance || !a->mUrl || !a->mData)
        return;
    // A destroy request served while the plugin waits in this step is
    // answered at once; the instance goes when the step has returned.
    callHold hold(a->mInstance);
    pluginInstance* outerInstance = mRunningInstance;
    bool outerDropped = mRunningDropped;
    mRunningInstance = a->mInstance;
    mRunningDropped = false;
    sendStep(a);
    mRunningInstance = outerInstance;
    mRunningDropped = outerDropped;
}

void delayedActionHandler::executeWriteStreamNotify(action* a)
{
    if (!a || !a->mInstance || !a->mStream || !a->mData)
        return;
    callHold hold(a->mInstance);
    pluginInstance* outerInstance = mRunningInstance;
    bool outerDropped = mRunningDropped;
    mRunningInstance = a->mInstance;
    mRunningDropped = false;
    writeStep(a);
    mRunningInstance = outerInstance;
    mRunningDropped = outerDropped;
}

void delayedActionHandler::sendStep(action* a)
{
    // Value-initialised: pdata, ndata and the trailing headers field are null.
    // With ndata null, browser calls the plugin makes on this stream find no
    // host stream.
    NPStream* stream = new (std::nothrow) NPStream();
    if (!stream)
        return;
    stream->url = copyBytes(a->mUrl, strlen(a->mUrl) + 1);
    if (!stream->url) {
        delete stream;
        return;
    }
    stream->end = static_cast<uint32_t>(a->mLength);
    stream->lastmodified = 0;
    stream->notifyData = a->mNotifyData;

    // A plugin without a stream entry cannot take one: treated as a refusal.
    if (!NPP_table.newstream) {
        releaseStreamRecord(stream);
        return;
    }
    // A writable copy of the type: the plugin receives a non-const pointer.
    char type[] = "text/plain";
    uint16_t stype = NP_NORMAL;
    NPError err = NPP_table.newstream(a->mInstance->mNpp, type, stream, 0, &stype);
    if (err != NPERR_NO_ERROR || mRunningDropped) {
        releaseStreamRecord(stream);
        return;
    }
    deliver(a, stream, kSendDeferMs);
}

void delayedActionHandler::writeStep(action* a)
{
    NPStream* stream = a->mStream;
    // From here the step owns the stream: deliver hands it on or releases it.
    a->mStream = nullptr;
    deliver(a, stream, kWriteDeferMs);
}

// Offers the action's bytes on an open stream until the plugin has taken them
// all, takes nothing, or is not ready (then the rest is queued again). Owns
// the stream: it is released here or handed to the new write action.
void delayedActionHandler::deliver(action* a, NPStream* stream, int deferDelay)
{
    NPP npp = a->mInstance->mNpp;
    int written = 0;
    while (written < a->mLength) {
        // Without a ready or write entry nothing can ever be taken; finishing
        // as if the plugin took nothing is the conservative way out (waiting
        // for readiness would defer forever).
        if (!NPP_table.writeready || !NPP_table.write)
            break;
        int remaining = a->mLength - written;
        int32_t ready = NPP_table.writeready(npp, stream);
        if (mRunningDropped) {
            releaseStreamRecord(stream);
            return;
        }
        if (ready == 0) {
            if (writeStreamNotify(a->mInstance, stream, a->mData + written, remaining, a->mNotifyData,
                                  deferDelay))
                return;
            // Out of memory for the continuation: close the stream now rather
            // than leave the plugin with a stream that never ends.
            break;
        }
        // The ready count only gates the write; all remaining bytes are
        // offered and the plugin's answer says how many it took.
        int32_t took = NPP_table.write(npp, stream, written, remaining, a->mData + written);
        if (mRunningDropped) {
            releaseStreamRecord(stream);
            return;
        }
        if (took <= 0)
            break;
        // A plugin claiming more than it was offered has taken the rest.
        written += took > remaining ? remaining : took;
    }
    finish(npp, stream, a->mNotifyData);
}

// NPRES_DONE also when bytes remain: the plugin stopped taking them, nothing
// went wrong on our side.
void delayedActionHandler::finish(NPP npp, NPStream* stream, void* notifyData)
{
    if (NPP_table.destroystream)
        NPP_table.destroystream(npp, stream, NPRES_DONE);
    if (!mRunningDropped && NPP_table.urlnotify)
        NPP_table.urlnotify(npp, stream->url, NPRES_DONE, notifyData);
    releaseStreamRecord(stream);
}

void delayedActionHandler::dropInstanceActions(pluginInstance* instance)
{
    if (!instance)
        return;
    if (instance == mRunningInstance)
        mRunningDropped = true;
    releaseQueued(instance);
}

// Releases the queued actions of one instance, or all of them when onlyOf is
// null. The plugin is not told: its instance is going away (or the process
// is), and an open stream of such an action is just released.
void delayedActionHandler::releaseQueued(pluginInstance* onlyOf)
{
    action* prev = &mHead;
    while (action* a = prev->mNext) {
        if (onlyOf && a->mInstance != onlyOf) {
            prev = a;
            continue;
        }
        prev->mNext = a->mNext;
        releaseAction(a);
    }
    mLast = prev;
}

Boolean delayedActionHandler::handleActionQueue(XtPointer handler)
{
    // Registrations that outlive the queued work (the actions were run by an
    // earlier registration or dropped) find the queue empty and do nothing.
    if (!handler)
        return True;
    return static_cast<delayedActionHandler*>(handler)->executeActions() ? True : False;
}

void delayedActionHandler::handleActionQueueTimed(XtPointer handler, XtIntervalId*)
{
    handleActionQueue(handler);
}

} // namespace kelvo
