// The browser-side functions the plugin calls: each checks what the plugin
// passed, relays the call to the browser as a request and waits for its
// reply where it has one.
#include "motifwrapper/plugincontroller.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "wire/protocol.h"

#include "motifwrapper/callhold.h"
#include "motifwrapper/glibloop.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"

namespace kelvo {

namespace {

const int32_t kMaxWriteRequest = 262144;
const int kMaxByteRanges = 65500;

char kEmptyString[] = "";
char* gUserAgent = nullptr;

pluginInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<pluginInstance*>(npp->ndata) : nullptr;
}

// The instance of a browser call that may still reach the browser: not one
// the browser has destroyed already (its id may name another one by now).
pluginInstance* liveInstanceOf(NPP npp)
{
    pluginInstance* instance = instanceOf(npp);
    return instance && !instance->mRetired ? instance : nullptr;
}

pluginStream* streamOf(NPStream* stream)
{
    return stream ? static_cast<pluginStream*>(stream->ndata) : nullptr;
}

// Likewise for a stream: one that is going is unknown to the browser.
pluginStream* liveStreamOf(NPStream* stream)
{
    pluginStream* hostStream = streamOf(stream);
    return hostStream && !hostStream->mRetired ? hostStream : nullptr;
}

// Sends a request that waits and returns its reply (null without one).
pluginMessage* ask(pluginMessage& request)
{
    if (!plugin.sendMessage(request))
        return nullptr;
    return plugin.getReturnValue(request.mId);
}

// Sends a request whose reply is an NPError. A refused request is never
// notified, so its notify token (0 for none) is given back then.
NPError askForError(pluginMessage& request, uint32_t token)
{
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply)
        readNpErrorReply(*reply, &result);
    delete reply;
    if (token && result != NPERR_NO_ERROR)
        plugin.tokens().release(token);
    return result;
}

} // namespace

NPError pluginController::NPN_GetUrl(NPP npp, const char* url, const char* target)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    pluginMessage request;
    writeNpnGetUrl(request, instance->mInstanceId, url, target);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return NPERR_GENERIC_ERROR;
    NPError result = readNpnGetUrlReply(*reply);
    delete reply;
    return result;
}

// Shared by the two post requests.
static NPError postUrl(NPP npp, const char* url, const char* target, uint32_t len, const char* buf, NPBool file,
                       bool notify, void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url || (len > 0 && !buf) || len > 0x7fffffffu)
        return NPERR_INVALID_PARAM;
    uint32_t token = 0;
    pluginMessage request;
    if (notify) {
        token = plugin.tokens().issue(notifyData, instance);
        writeNpnPostUrlNotify(request, instance->mInstanceId, token, url, target, len, buf, file == 1);
    } else {
        writeNpnPostUrl(request, instance->mInstanceId, url, target, len, buf, file == 1);
    }
    callHold hold(instance);
    return askForError(request, token);
}

NPError pluginController::NPN_PostUrl(NPP npp, const char* url, const char* target, uint32_t len,
                                      const char* buf, NPBool file)
{
    return postUrl(npp, url, target, len, buf, file, false, nullptr);
}

NPError pluginController::NPN_PostUrlNotify(NPP npp, const char* url, const char* target, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData)
{
    return postUrl(npp, url, target, len, buf, file, true, notifyData);
}

NPError pluginController::NPN_GetUrlNotify(NPP npp, const char* url, const char* target, void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    uint32_t token = plugin.tokens().issue(notifyData, instance);
    pluginMessage request;
    writeNpnGetUrlNotify(request, instance->mInstanceId, token, url, target);
    callHold hold(instance);
    return askForError(request, token);
}

NPError pluginController::NPN_RequestRead(NPStream* stream, NPByteRange* rangeList)
{
    pluginStream* hostStream = liveStreamOf(stream);
    if (!hostStream)
        return NPERR_GENERIC_ERROR;
    if (!hostStream->mInstance || hostStream->mInstance->mRetired)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Counting stops past the limit, so a cyclic list cannot hang us.
    int count = 0;
    for (NPByteRange* r = rangeList; r && count <= kMaxByteRanges; r = r->next)
        ++count;
    if (count > kMaxByteRanges)
        return NPERR_GENERIC_ERROR;
    pluginMessage request;
    writeNpnRequestRead(request, hostStream->mInstance->mInstanceId, hostStream->mStreamId, count, rangeList);
    callHold hold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply)
        readNpnRequestReadReply(*reply, &result);
    delete reply;
    return result;
}

NPError pluginController::NPN_NewStream(NPP npp, NPMIMEType type, const char* target, NPStream** stream)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!type || !stream)
        return NPERR_INVALID_PARAM;
    callHold hold(instance);
    pluginMessage request;
    writeNpnNewStream(request, instance->mInstanceId, type, target);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    uint16_t streamId = 0;
    if (!reply || !readNpnNewStreamReply(*reply, &result, &streamId)) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    delete reply;
    if (result != NPERR_NO_ERROR)
        return result;
    // The browser may have destroyed the instance while we waited.
    if (instance->mRetired)
        return NPERR_INVALID_INSTANCE_ERROR;
    pluginStream* hostStream = new (std::nothrow) pluginStream;
    NPStream* record = hostStream ? new (std::nothrow) NPStream() : nullptr;
    if (!record) {
        delete hostStream;
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    hostStream->mStreamId = streamId;
    record->ndata = hostStream;
    record->url = kEmptyString;
    hostStream->mStream = record;
    instance->insertStream(hostStream);
    *stream = record;
    return NPERR_NO_ERROR;
}

int32_t pluginController::NPN_Write(NPP npp, NPStream* stream, int32_t len, void* buffer)
{
    pluginInstance* instance = liveInstanceOf(npp);
    pluginStream* hostStream = liveStreamOf(stream);
    if (!instance || !hostStream || len < 0 || (len > 0 && !buffer))
        return -1;
    const int32_t n = len > kMaxWriteRequest ? kMaxWriteRequest : len;
    pluginMessage request;
    writeNpnWrite(request, instance->mInstanceId, hostStream->mStreamId, n, buffer);
    callHold hold(instance);
    callHold streamHold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    int32_t result = -1;
    if (reply)
        readNpnWriteReply(*reply, &result);
    delete reply;
    return result;
}

NPError pluginController::NPN_DestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    // One that is going already (the browser destroyed it, or an earlier
    // call closed it) is no longer the browser's to hear of.
    pluginStream* hostStream = liveStreamOf(stream);
    if (!hostStream)
        return NPERR_NO_ERROR;
    callHold hold(instance);
    callHold streamHold(hostStream->mInstance, hostStream);
    pluginMessage request;
    writeNpnDestroyStream(request, instance->mInstanceId, hostStream->mStreamId, reason);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (!reply || !readNpErrorReply(*reply, &result)) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    delete reply;
    // A destroy request served during the wait may have retired the stream
    // already. Another call of the plugin's may still be using it: then it
    // goes when that returns.
    if (!hostStream->mRetired && instance->mStreams && instance->mStreams->isStreamInList(hostStream)) {
        stream->ndata = nullptr;
        instance->deleteStream(hostStream);
    }
    return result;
}

void pluginController::NPN_Status(NPP npp, const char* message)
{
    if (!message)
        return;
    pluginInstance* instance = instanceOf(npp);
    if (instance && instance->mRetired)
        return;
    pluginMessage request;
    writeNpnStatus(request, instance ? instance->mInstanceId : 1, message);
    plugin.sendMessage(request);
}

const char* pluginController::NPN_UAgent(NPP npp)
{
    pluginInstance* instance = instanceOf(npp);
    if (instance && instance->mRetired)
        return kEmptyString;
    pluginMessage request;
    writeNpnUserAgent(request, instance && instance->mInstanceId != -1 ? instance->mInstanceId : 1);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return kEmptyString;
    const char* result = kEmptyString;
    const char* text = nullptr;
    size_t n = 0;
    if (readNpnUserAgentReply(*reply, &text, &n)) {
        delete[] gUserAgent;
        gUserAgent = new (std::nothrow) char[n + 1];
        if (gUserAgent) {
            memcpy(gUserAgent, text, n);
            gUserAgent[n] = '\0';
            result = gUserAgent;
        }
    }
    delete reply;
    return result;
}

void* pluginController::NPN_MemAlloc(uint32_t size)
{
    return malloc(size);
}

void pluginController::NPN_MemFree(void* ptr)
{
    free(ptr);
}

uint32_t pluginController::NPN_MemFlush(uint32_t)
{
    return 0;
}

void pluginController::NPN_ReloadPlugins(NPBool reloadPages)
{
    pluginMessage request;
    writeNpnReloadPlugins(request, reloadPages != 0);
    plugin.sendMessage(request);
}

JRIEnv* pluginController::NPN_GetJavaEnv()
{
    return nullptr;
}

void* pluginController::NPN_GetJavaPeer(NPP)
{
    return nullptr;
}

NPError pluginController::NPN_GetValue(NPP npp, NPNVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPNVxDisplay:
        *static_cast<Display**>(value) = shellWidget ? XtDisplay(shellWidget) : nullptr;
        return NPERR_NO_ERROR;
    case NPNVxtAppContext: *static_cast<XtAppContext*>(value) = appContext; return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
    case NPNVasdEnabledBool:
    case NPNVisOfflineBool: break;
    // The answer is written with the size of the variable the plugin asked
    // for: a pointer-sized store into an NPBool would overrun the caller.
    case NPNVnetscapeWindow:
    case NPNVserviceManager:
    case NPNVDOMElement:
    case NPNVDOMWindow:
    case NPNVWindowNPObject:
    case NPNVPluginElementNPObject: *static_cast<void**>(value) = nullptr; return NPERR_GENERIC_ERROR;
    // Every plugin may have its window as an XEmbed socket: it says so with
    // NPPVpluginNeedsXEmbed, asked after NPP_New of a library that has
    // asked this (or the toolkit); an Xt plugin that does not keeps its
    // drawing area as before.
    case NPNVSupportsXEmbedBool:
        plugin.noteXEmbedAsked();
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    // GTK2 only when GLib is in the global scope, loaded because the
    // library asks for it: a plugin that takes GTK2 for an answer expects
    // to find its functions and a running GLib loop. Others hear nothing,
    // as before, and keep to Xt.
    case NPNVToolkit:
        plugin.noteXEmbedAsked();
        if (glibMainLoop.loaded()) {
            *static_cast<int*>(value) = NPNVGtk2;
            return NPERR_NO_ERROR;
        }
        *static_cast<int*>(value) = 0;
        return NPERR_GENERIC_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }

    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    pluginMessage request;
    writeNpnGetValue(request, instance->mInstanceId, static_cast<uint16_t>(variable));
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    const unsigned char* bytes = nullptr;
    int valueLength = 0;
    if (reply && readNpnGetValueReply(*reply, &result, &bytes, &valueLength)) {
        // The three variables are NPBools: copy no more than one byte.
        if (valueLength > 0)
            memcpy(value, bytes, sizeof(NPBool));
    }
    delete reply;
    return result;
}

NPError pluginController::NPN_SetValue(NPP, NPPVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

void pluginController::NPN_InvalidateRect(NPP, NPRect*) {}

void pluginController::NPN_InvalidateRegion(NPP, NPRegion) {}

void pluginController::NPN_ForceRedraw(NPP) {}

} // namespace kelvo
