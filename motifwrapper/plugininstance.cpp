// The host's record of one plugin instance.
#include "plugininstance.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "asynccallqueue.h"
#include "delayedactionhandler.h"
#include "hostassert.h"
#include "instancewatch.h"
#include "plugincontroller.h"
#include "pluginstream.h"
#include "plugintimers.h"
#include "pluginwindow.h"

pluginInstance::pluginInstance()
    : mNpp(nullptr),
      mInstanceId(-1),
      mStreams(nullptr),
      mNext(nullptr),
      mWindow(nullptr),
      mArgn(nullptr),
      mArgv(nullptr),
      mArgc(0),
      mDestroying(false)
{
}

pluginInstance::~pluginInstance()
{
    // Nothing queued for later (deliveries, the plugin's timers, calls its
    // threads posted) may run against this instance, and no notify token
    // may still lead to it.
    idleHandler.dropInstanceActions(this);
    instanceTimers.dropInstance(mNpp);
    asyncCalls.dropInstance(mNpp);
    instanceWatch::instanceDestroyed(this);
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
    HOST_ASSERT(mArgv==0 && mArgn==0);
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
    if (!mWindow) {
        if (window == 0)
            return true;
        mWindow = new pluginWindow();
    }
    return mWindow->setWindow(mNpp, window, x, y, width, height);
}

NPError pluginInstance::newStream(char* type, int streamId, int end, int lastModified,
                                  bool seekable, const char* url, void* notifyData,
                                  unsigned short* stype)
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

    // A library that left the slot empty cannot take streams.
    NPError err = NPERR_GENERIC_ERROR;
    instanceWatch watch(this);
    if (NPP_table.newstream)
        err = NPP_table.newstream(mNpp, type, record, seekable ? 1 : 0, stype);
    // The plugin may have called the browser, which may have destroyed this
    // instance meanwhile: then there is nothing left to link the stream into.
    if (watch.gone()) {
        delete stream;
        return err != NPERR_NO_ERROR ? err : NPERR_INVALID_INSTANCE_ERROR;
    }
    if (err != NPERR_NO_ERROR) {
        delete stream;
        return err;
    }
    // Linked only now: a stream the plugin refused must leave no trace.
    if (mStreams)
        mStreams->insertStream(stream);
    else
        mStreams = stream;
    return NPERR_NO_ERROR;
}

pluginStream* pluginInstance::findStreamById(int streamId)
{
    if (!mStreams)
        return nullptr;
    return mStreams->findStreamById(streamId);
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
    pluginStream* stream = findStreamById(streamId);
    if (!stream)
        return NPERR_NO_ERROR;
    // Unlinked before the plugin hears of it: a plugin that closes the same
    // stream with NPN_DestroyStream from inside NPP_DestroyStream then no
    // longer finds it in the list, so it is destroyed once, here.
    unlinkFromInstance(mStreams, stream);
    NPError err = NPERR_NO_ERROR;
    if (NPP_table.destroystream)
        err = NPP_table.destroystream(mNpp, stream->mStream, reason);
    delete stream;
    return err;
}

bool pluginInstance::deleteStream(pluginStream* stream)
{
    if (!stream || !mStreams || !mStreams->isStreamInList(stream))
        return true;
    unlinkFromInstance(mStreams, stream);
    delete stream;
    return true;
}

bool pluginInstance::insertStream(pluginStream* stream)
{
    stream->mInstance = this;
    if (mStreams) {
        mStreams->insertStream(stream);
    } else {
        stream->removeStream();
        mStreams = stream;
    }
    return true;
}

pluginInstance* pluginInstance::dropNext()
{
    if (mNext)
        mNext = mNext->mNext;
    return mNext;
}
