// The browser-side functions the plugin calls: each checks what the plugin
// passed, relays the call to the browser as a request and waits for its
// reply where it has one.
#include "plugincontroller.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "callhold.h"
#include "motifglue.h"
#include "plugininstance.h"
#include "pluginstream.h"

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

} // namespace

NPError pluginController::NPN_GetUrl(NPP npp, const char* url, const char* target)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    pluginMessage request;
    request.mType = msgNpnGetUrl;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(target ? u + 9 : 0);
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return NPERR_GENERIC_ERROR;
    NPError result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    return result;
}

// Shared by the two post requests, whose layouts differ in order and base.
static NPError postUrl(NPP npp, const char* url, const char* target, uint32_t len, const char* buf,
                       NPBool file, bool notify, void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url || (len > 0 && !buf) || len > 0x7fffffffu)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    const int t = target ? static_cast<int>(strlen(target)) + 1 : 0;
    const int base = notify ? 20 : 18;
    uint32_t token = 0;
    pluginMessage request;
    request.appendUint16(instance->mInstanceId);
    if (notify) {
        token = plugin.tokens().issue(notifyData, instance);
        request.mType = msgNpnPostUrlNotify;
        request.appendUint32(token);
        request.appendUint32(target ? u + base : 0);
        request.appendUint32(len);
        request.appendUint8(file == 1 ? 1 : 0);
        request.appendUint32(u + t + base);
    } else {
        request.mType = msgNpnPostUrl;
        request.appendUint8(file == 1 ? 1 : 0);
        request.appendUint32(target ? u + base : 0);
        request.appendUint32(u + t + base);
        request.appendUint32(len);
    }
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    request.appendDataPtr(buf, static_cast<int>(len));
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() >= 2)
        result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    // A refused request is never notified: its token would stay forever.
    if (token && result != NPERR_NO_ERROR)
        plugin.tokens().release(token);
    return result;
}

NPError pluginController::NPN_PostUrl(NPP npp, const char* url, const char* target, uint32_t len,
                                      const char* buf, NPBool file)
{
    return postUrl(npp, url, target, len, buf, file, false, nullptr);
}

NPError pluginController::NPN_PostUrlNotify(NPP npp, const char* url, const char* target,
                                            uint32_t len, const char* buf, NPBool file,
                                            void* notifyData)
{
    return postUrl(npp, url, target, len, buf, file, true, notifyData);
}

NPError pluginController::NPN_GetUrlNotify(NPP npp, const char* url, const char* target,
                                           void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    uint32_t token = plugin.tokens().issue(notifyData, instance);
    pluginMessage request;
    request.mType = msgNpnGetUrlNotify;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(token);
    request.appendUint32(target ? u + 11 : 0);
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() >= 2)
        result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    if (token && result != NPERR_NO_ERROR)
        plugin.tokens().release(token);
    return result;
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
    pluginMessage ranges;
    for (NPByteRange* r = rangeList; r; r = r->next) {
        ranges.appendInt32(r->offset);
        ranges.appendUint32(static_cast<int>(r->length));
    }
    pluginMessage request;
    request.mType = msgNpnRequestRead;
    request.appendUint16(hostStream->mInstance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendUint16(count);
    request.appendMessageData(ranges);
    callHold hold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() == 2)
        result = static_cast<NPError>(reply->getUint16(0));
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
    const int m = static_cast<int>(strlen(type));
    callHold hold(instance);
    pluginMessage request;
    request.mType = msgNpnNewStream;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(target ? m + 7 : 0);
    request.appendCStringPtr(type);
    if (target)
        request.appendCStringPtr(target);
    pluginMessage* reply = ask(request);
    if (!reply || reply->getDataLength() < 4) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    NPError result = static_cast<NPError>(reply->getUint16(0));
    const int streamId = reply->getUint16(2);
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
    request.mType = msgNpnWrite;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendInt32(n);
    request.appendDataPtr(buffer, n);
    callHold hold(instance);
    callHold streamHold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    int32_t result = -1;
    if (reply && reply->getDataLength() >= 4)
        result = reply->getInt32(0);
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
    request.mType = msgNpnDestroyStream;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendUint16(reason);
    pluginMessage* reply = ask(request);
    if (!reply || reply->getDataLength() < 2) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    NPError result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    // A destroy request served during the wait may have retired the stream
    // already. Another call of the plugin's may still be using it: then it
    // goes when that returns.
    if (!hostStream->mRetired && instance->mStreams &&
        instance->mStreams->isStreamInList(hostStream)) {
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
    request.mType = msgNpnStatus;
    request.appendUint16(instance ? instance->mInstanceId : 1);
    request.appendCStringPtr(message);
    plugin.sendMessage(request);
}

const char* pluginController::NPN_UAgent(NPP npp)
{
    pluginInstance* instance = instanceOf(npp);
    if (instance && instance->mRetired)
        return kEmptyString;
    pluginMessage request;
    request.mType = msgNpnUserAgent;
    request.appendUint16(instance && instance->mInstanceId != -1 ? instance->mInstanceId : 1);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return kEmptyString;
    const int length = reply->getDataLength();
    const char* result = kEmptyString;
    if (length >= 1 && reply->isDataContiguous(0, length)) {
        const char* text = reinterpret_cast<const char*>(reply->getDataPtrOffset(0, nullptr));
        size_t n = strnlen(text, static_cast<size_t>(length));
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
    request.mType = msgNpnReloadPlugins;
    request.appendUint8(reloadPages ? 1 : 0);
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
    case NPNVxtAppContext:
        *static_cast<XtAppContext*>(value) = appContext;
        return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
    case NPNVasdEnabledBool:
    case NPNVisOfflineBool:
        break;
    // The answer is written with the size of the variable the plugin asked
    // for: a pointer-sized store into an NPBool would overrun the caller.
    case NPNVnetscapeWindow:
    case NPNVserviceManager:
    case NPNVDOMElement:
    case NPNVDOMWindow:
    case NPNVWindowNPObject:
    case NPNVPluginElementNPObject:
        *static_cast<void**>(value) = nullptr;
        return NPERR_GENERIC_ERROR;
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool*>(value) = 0;
        return NPERR_GENERIC_ERROR;
    case NPNVToolkit:
        *static_cast<int*>(value) = 0;
        return NPERR_GENERIC_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }

    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    pluginMessage request;
    request.mType = msgNpnGetValue;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(variable);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply) {
        const int length = reply->getDataLength();
        const int valueLength = reply->getUint16(2);
        if (length >= 4 && length >= valueLength + 4 && reply->isDataContiguous(4, length)) {
            // The three variables are NPBools: copy no more than one byte.
            if (valueLength > 0)
                memcpy(value, reply->getDataPtrOffset(4, nullptr), sizeof(NPBool));
            result = static_cast<NPError>(reply->getUint16(0));
        }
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
