// The host's record of one plugin instance.
#include "motifwrapper/plugininstance.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "motifwrapper/callhold.h"
#include "motifwrapper/delayedactionhandler.h"
#include "motifwrapper/hostassert.h"
#include "motifwrapper/npprecords.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/pluginstream.h"
#include "motifwrapper/plugintimers.h"
#include "motifwrapper/pluginwindow.h"

namespace kelvo {

pluginInstance::pluginInstance()
    : mNpp(nullptr), mInstanceId(-1), mStreams(nullptr), mNext(nullptr), mWindow(nullptr), mArgn(nullptr),
      mArgv(nullptr), mArgc(0), mDestroying(false), mMade(false), mHolds(0), mRetired(false),
      mNeedsXEmbed(false), mInSetWindow(false)
{
}

pluginInstance::~pluginInstance()
{
    // Nothing queued for later (deliveries, the plugin's timers) may run
    // against this instance, and no notify token may still lead to it. The
    // calls its threads posted find no instance by its NPP from now on.
    idleHandler.dropInstanceActions(this);
    instanceTimers.dropInstance(mNpp);
    plugin.tokens().releaseOwner(this);

    // The plugin has already been destroyed: its streams go without telling it.
    if (mStreams) {
        while (mStreams->mNext)
            delete mStreams->mNext;
        delete mStreams;
        mStreams = nullptr;
    }

    if (mWindow)
        mWindow->release();
    mWindow = nullptr;

    for (int j = 0; j < mArgc; j++) {
        delete[] mArgv[j];
        delete[] mArgn[j];
    }
    delete[] mArgv;
    delete[] mArgn;
    mArgv = nullptr;
    mArgn = nullptr;

    instanceRecords.give(mNpp);
    mNpp = nullptr;
}

static char* copyString(const char* s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char* copy = new char[len];
    memcpy(copy, s, len);
    return copy;
}

void pluginInstance::setParameters(int count, const char* const* names, const char* const* values)
{
    HOST_ASSERT(mArgv == 0 && mArgn == 0);
    mArgc = count;
    mArgv = new char*[count];
    mArgn = new char*[count];
    for (int j = 0; j < count; j++) {
        mArgv[j] = copyString(values[j]);
        mArgn[j] = copyString(names[j]);
    }
}

bool pluginInstance::setWindow(unsigned long window, int x, int y, int width, int height)
{
    // The plugin is inside NPP_SetWindow of this instance (the browser sent
    // this while it waited): entering it again would take away the drawing
    // area the outer call is using. The latest change is applied after it.
    if (mInSetWindow) {
        mPendingWindow.due = true;
        mPendingWindow.window = window;
        mPendingWindow.x = x;
        mPendingWindow.y = y;
        mPendingWindow.width = width;
        mPendingWindow.height = height;
        return true;
    }
    mInSetWindow = true;
    bool ok = applyWindow(window, x, y, width, height);
    while (mPendingWindow.due && !mRetired) {
        const windowChange next = mPendingWindow;
        mPendingWindow.due = false;
        ok = applyWindow(next.window, next.x, next.y, next.width, next.height);
    }
    mPendingWindow.due = false;
    mInSetWindow = false;
    return ok;
}

bool pluginInstance::applyWindow(unsigned long window, int x, int y, int width, int height)
{
    if (!mWindow) {
        if (window == 0)
            return true;
        mWindow = new pluginWindow();
    }
    return mWindow->setWindow(mNpp, window, x, y, width, height);
}

NPError pluginInstance::newStream(char* type, int streamId, int end, int lastModified, bool seekable,
                                  const char* url, void* notifyData, unsigned short* stype)
{
    pluginStream* stream = new (std::nothrow) pluginStream();
    if (!stream)
        return NPERR_OUT_OF_MEMORY_ERROR;
    stream->mStreamId = streamId;
    stream->mInstance = this;
    if (url) {
        stream->mUrl = strdup(url);
        if (!stream->mUrl) {
            delete stream;
            return NPERR_OUT_OF_MEMORY_ERROR;
        }
    }
    // Value-initialised, so fields of later API versions (headers) are null.
    NPStream* record = new (std::nothrow) NPStream();
    if (!record) {
        delete stream;
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    record->pdata = nullptr;
    record->ndata = stream;
    record->url = stream->mUrl;
    record->end = static_cast<uint32_t>(end);
    record->lastmodified = static_cast<uint32_t>(lastModified);
    record->notifyData = notifyData;
    stream->mStream = record;
    stream->mFromBrowser = true;

    // Linked before the plugin hears of it, as one being made: a destroy
    // request for it that is served while NPP_NewStream waits for the
    // browser must find it. Data is not delivered to it until it is made.
    stream->mCreating = true;
    if (mStreams)
        mStreams->insertStream(stream);
    else
        mStreams = stream;

    // A library that left the slot empty cannot take streams.
    NPError err = NPERR_GENERIC_ERROR;
    bool retired;
    {
        callHold hold(this, stream);
        if (NPP_table.newstream)
            err = NPP_table.newstream(mNpp, type, record, seekable ? 1 : 0, stype);
        stream->mCreating = false;
        // A stream the plugin refused leaves no trace, and is never told of
        // its end, also when the browser destroyed it meanwhile.
        if (err != NPERR_NO_ERROR) {
            retireStream(stream, false, 0);
            stream->mTellPlugin = false;
        }
        retired = mRetired;
    }
    // The browser destroyed the instance while the plugin took the stream
    // (the hold may have taken it apart: nothing of it is touched here).
    if (err == NPERR_NO_ERROR && retired)
        return NPERR_INVALID_INSTANCE_ERROR;
    return err;
}

pluginStream* pluginInstance::findBrowserStream(int streamId)
{
    for (pluginStream* s = mStreams; s; s = s->mNext) {
        if (s->mStreamId == streamId && s->mFromBrowser && !s->mCreating)
            return s;
    }
    return nullptr;
}

// Removes the stream from the list without touching the stream itself.
static void unlinkFromInstance(pluginStream*& first, pluginStream* stream)
{
    if (stream == first)
        first = stream->mNext;
    stream->removeStream();
}

NPError pluginInstance::destroyStream(int streamId, short reason)
{
    // Only the browser's own streams: the plugin's end by NPN_DestroyStream.
    // One in use by a call that waits for the browser, or still being made,
    // is answered now (the browser may wait for the answer before it
    // answers the plugin) and the plugin hears of it once those calls have
    // returned.
    for (pluginStream* s = mStreams; s; s = s->mNext) {
        if (s->mStreamId == streamId && s->mFromBrowser)
            return retireStream(s, true, reason);
    }
    return NPERR_NO_ERROR;
}

NPError pluginInstance::retireStream(pluginStream* stream, bool tellPlugin, short reason)
{
    if (stream->mRetired)
        return NPERR_NO_ERROR;
    // Unlinked before the plugin hears of it: a plugin that closes the same
    // stream with NPN_DestroyStream from inside NPP_DestroyStream then no
    // longer finds it in the list, so it is destroyed once, here.
    unlinkFromInstance(mStreams, stream);
    stream->mRetired = true;
    stream->mTellPlugin = tellPlugin;
    stream->mReason = reason;
    if (stream->mHolds > 0)
        return NPERR_NO_ERROR;
    return finishStream(stream);
}

void pluginInstance::releaseStream(pluginStream* stream)
{
    if (--stream->mHolds == 0 && stream->mRetired)
        finishStream(stream);
}

NPError pluginInstance::finishStream(pluginStream* stream)
{
    NPError err = NPERR_NO_ERROR;
    if (stream->mTellPlugin && NPP_table.destroystream) {
        // Held by hand: the plugin's calls on the stream from inside
        // NPP_DestroyStream must not end it a second time.
        ++stream->mHolds;
        err = NPP_table.destroystream(mNpp, stream->mStream, stream->mReason);
        --stream->mHolds;
    }
    delete stream;
    return err;
}

void pluginInstance::deleteStream(pluginStream* stream)
{
    if (stream && mStreams && mStreams->isStreamInList(stream))
        retireStream(stream, false, 0);
}

void pluginInstance::insertStream(pluginStream* stream)
{
    stream->mInstance = this;
    if (mStreams) {
        mStreams->insertStream(stream);
    } else {
        stream->removeStream();
        mStreams = stream;
    }
}

pluginInstance* pluginInstance::dropNext()
{
    if (mNext)
        mNext = mNext->mNext;
    return mNext;
}

} // namespace kelvo
