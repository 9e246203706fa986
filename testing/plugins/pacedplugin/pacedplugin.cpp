// A plugin whose appetite for stream data is set by the test (bytes per
// write, not ready, taking nothing, refusing streams) and which reports every
// stream call it gets to the test, so a test can check how the host paces a
// delivery.
#include "testing/plugins/pacedplugin/pacedplugin.h"

#include <string.h>

#include <deque>
#include <string>

#define PACED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const int32_t kReadyAnswer = 7;

pacedConfig config = {0, 0, -1, 0, nullptr, nullptr};
std::deque<std::string> writeCopies; // deque: pointers into it stay valid
int newStreamCount = 0;
int writeReadyCount = 0;
int writeCount = 0;

pacedCall begin(int kind, NPP npp, NPStream* stream)
{
    pacedCall c;
    memset(&c, 0, sizeof c);
    c.kind = kind;
    c.npp = npp;
    c.stream = stream;
    if (stream) {
        c.pdata = stream->pdata;
        c.ndata = stream->ndata;
        c.urlPointer = stream->url;
        if (stream->url)
            strncpy(c.url, stream->url, sizeof c.url - 1);
        c.end = stream->end;
        c.lastmodified = stream->lastmodified;
        c.notifyData = stream->notifyData;
        c.headers = stream->headers;
    }
    return c;
}

void record(const pacedCall& c)
{
    if (config.onCall)
        config.onCall(&c, config.context);
}

bool bit(uint64_t mask, int index)
{
    return index >= 0 && index < 64 && (mask >> index) & 1;
}

NPError pacedNew(NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    return NPERR_NO_ERROR;
}

NPError pacedDestroy(NPP, NPSavedData**)
{
    return NPERR_NO_ERROR;
}

NPError pacedSetWindow(NPP, NPWindow*)
{
    return NPERR_NO_ERROR;
}

NPError pacedNewStreamEntry(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    pacedCall c = begin(pacedNewStream, npp, stream);
    if (type)
        strncpy(c.type, type, sizeof c.type - 1);
    c.seekable = seekable;
    c.stype = stype ? *stype : 0;
    c.result = bit(config.refuseMask, newStreamCount++) ? NPERR_GENERIC_ERROR : NPERR_NO_ERROR;
    record(c);
    return static_cast<NPError>(c.result);
}

int32_t pacedWriteReadyEntry(NPP npp, NPStream* stream)
{
    pacedCall c = begin(pacedWriteReady, npp, stream);
    // When ready it answers less than it then takes, so a host that limited
    // its offer to this count would show.
    c.result = bit(config.readyZeroMask, writeReadyCount++) ? 0 : kReadyAnswer;
    record(c);
    return c.result;
}

int32_t pacedWriteEntry(NPP npp, NPStream* stream, int32_t offset, int32_t len, void* buffer)
{
    pacedCall c = begin(pacedWrite, npp, stream);
    c.offset = offset;
    c.len = len;
    writeCopies.emplace_back(static_cast<const char*>(buffer), len > 0 ? len : 0);
    c.data = writeCopies.back().data();
    int32_t took = len;
    if (config.maxPerWrite > 0 && took > config.maxPerWrite)
        took = config.maxPerWrite;
    if (writeCount++ == config.writeZeroAt)
        took = 0;
    c.result = took;
    record(c);
    return took;
}

NPError pacedDestroyStreamEntry(NPP npp, NPStream* stream, NPReason reason)
{
    pacedCall c = begin(pacedDestroyStream, npp, stream);
    c.reason = reason;
    record(c);
    return NPERR_NO_ERROR;
}

void pacedAsFile(NPP, NPStream*, const char*) {}

void pacedPrint(NPP, void*) {}

int16_t pacedEvent(NPP, void*)
{
    return 0;
}

void pacedUrlNotifyEntry(NPP npp, const char* url, NPReason reason, void* notifyData)
{
    pacedCall c = begin(pacedUrlNotify, npp, nullptr);
    if (url)
        strncpy(c.url, url, sizeof c.url - 1);
    c.urlPointer = url;
    c.notifyData = notifyData;
    c.reason = reason;
    record(c);
}

NPError pacedGetValue(NPP, NPPVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

NPError pacedSetValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

} // namespace

PACED_EXPORT NPError NP_Initialize(NPNetscapeFuncs*, NPPluginFuncs* funcs)
{
    if (!funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->newp = pacedNew;
    funcs->destroy = pacedDestroy;
    funcs->setwindow = pacedSetWindow;
    funcs->newstream = pacedNewStreamEntry;
    funcs->destroystream = pacedDestroyStreamEntry;
    funcs->asfile = pacedAsFile;
    funcs->writeready = pacedWriteReadyEntry;
    funcs->write = pacedWriteEntry;
    funcs->print = pacedPrint;
    funcs->event = pacedEvent;
    funcs->urlnotify = pacedUrlNotifyEntry;
    funcs->javaClass = nullptr;
    funcs->getvalue = pacedGetValue;
    funcs->setvalue = pacedSetValue;
    return NPERR_NO_ERROR;
}

PACED_EXPORT NPError NP_Shutdown()
{
    return NPERR_NO_ERROR;
}

PACED_EXPORT const char* NP_GetMIMEDescription()
{
    return "text/plain::Paced test plugin";
}

PACED_EXPORT void pacedConfigure(const pacedConfig* next)
{
    config = *next;
    writeCopies.clear();
    newStreamCount = 0;
    writeReadyCount = 0;
    writeCount = 0;
}
