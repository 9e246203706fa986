// A plugin that only consumes: it accepts every instance and stream, claims
// to take any amount of data and swallows every write without looking at it,
// so that what the benchmark measures is the host and the wire, not the
// plugin.
//
// For the plugin -> browser direction an instance created with the embed
// parameter npnwrite=BYTES answers every NPP_Write by opening a stream of its
// own (NPN_NewStream), writing BYTES through NPN_Write in 256 KiB pieces and
// closing it again (NPN_DestroyStream), all from inside that NPP_Write, i.e.
// through the host's nested wait for the browser's replies. NPP_Write then
// reports the delivered write as consumed, or -1 when the browser refused
// any step, so a broken transfer cannot pass for a fast one.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "npapi/npapi.h"

#define SINK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The host cuts every NPN_Write at 256 KiB; writing exactly that much per
// call makes each call one full request.
const int32_t kPieceSize = 256 * 1024;

NPNetscapeFuncs gBrowser;
unsigned char* gPiece = nullptr;

struct sinkInstance {
    long long npnWriteBytes = 0;
};

sinkInstance* instanceData(NPP npp)
{
    return npp ? static_cast<sinkInstance*>(npp->pdata) : nullptr;
}

// Writes `total` bytes to a new stream of the browser. True when the browser
// accepted the stream, took every byte and closed the stream without error.
bool writeToBrowser(NPP npp, long long total)
{
    if (!gBrowser.newstream || !gBrowser.write || !gBrowser.destroystream || !gPiece)
        return false;
    NPStream* stream = nullptr;
    char mime[] = "application/x-kelvo-sink";
    if (gBrowser.newstream(npp, mime, nullptr, &stream) != NPERR_NO_ERROR || !stream)
        return false;
    long long written = 0;
    bool ok = true;
    while (written < total) {
        const long long left = total - written;
        const int32_t piece = left < kPieceSize ? static_cast<int32_t>(left) : kPieceSize;
        const int32_t taken = gBrowser.write(npp, stream, piece, gPiece);
        if (taken <= 0 || taken > piece) {
            ok = false;
            break;
        }
        written += taken;
    }
    const NPError closed = gBrowser.destroystream(npp, stream, ok ? NPRES_DONE : NPRES_NETWORK_ERR);
    return ok && closed == NPERR_NO_ERROR;
}

NPError sinkNew(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    sinkInstance* self = new (std::nothrow) sinkInstance;
    if (!self)
        return NPERR_OUT_OF_MEMORY_ERROR;
    for (int i = 0; i < argc; ++i) {
        if (argn && argv && argn[i] && argv[i] && strcmp(argn[i], "npnwrite") == 0)
            self->npnWriteBytes = strtoll(argv[i], nullptr, 10);
    }
    npp->pdata = self;
    return NPERR_NO_ERROR;
}

NPError sinkDestroy(NPP npp, NPSavedData** save)
{
    delete instanceData(npp);
    npp->pdata = nullptr;
    if (save)
        *save = nullptr;
    return NPERR_NO_ERROR;
}

NPError sinkSetWindow(NPP, NPWindow*)
{
    return NPERR_NO_ERROR;
}

NPError sinkNewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype)
{
    if (stype)
        *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

NPError sinkDestroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

int32_t sinkWriteReady(NPP, NPStream*)
{
    // Far above anything the host passes on, so the host's own limit is
    // what the browser sees.
    return 0x7fffffff;
}

int32_t sinkWrite(NPP npp, NPStream*, int32_t, int32_t len, void*)
{
    sinkInstance* self = instanceData(npp);
    if (self && self->npnWriteBytes > 0 && !writeToBrowser(npp, self->npnWriteBytes))
        return -1;
    return len;
}

void sinkStreamAsFile(NPP, NPStream*, const char*) {}

void sinkUrlNotify(NPP, const char*, NPReason, void*) {}

NPError sinkGetValue(NPP, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = "kelvo sink"; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "Consumes whatever it is given (benchmarks)";
        return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

} // namespace

SINK_EXPORT const char* NP_GetMIMEDescription(void)
{
    return "application/x-kelvo-sink::kelvo benchmark sink";
}

SINK_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    return sinkGetValue(nullptr, variable, value);
}

SINK_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Copy no more of the browser's table than it says it has.
    memset(&gBrowser, 0, sizeof gBrowser);
    size_t size = browser->size < sizeof gBrowser ? browser->size : sizeof gBrowser;
    memcpy(&gBrowser, browser, size);

    if (!gPiece) {
        gPiece = static_cast<unsigned char*>(malloc(kPieceSize));
        if (!gPiece)
            return NPERR_OUT_OF_MEMORY_ERROR;
        // A pattern the browser side can check a sample of.
        for (int32_t i = 0; i < kPieceSize; ++i)
            gPiece[i] = static_cast<unsigned char>(i * 7 + 3);
    }

    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = sinkNew;
    funcs->destroy = sinkDestroy;
    funcs->setwindow = sinkSetWindow;
    funcs->newstream = sinkNewStream;
    funcs->destroystream = sinkDestroyStream;
    funcs->asfile = sinkStreamAsFile;
    funcs->writeready = sinkWriteReady;
    funcs->write = sinkWrite;
    funcs->print = nullptr;
    funcs->event = nullptr;
    funcs->urlnotify = sinkUrlNotify;
    funcs->javaClass = nullptr;
    funcs->getvalue = sinkGetValue;
    funcs->setvalue = nullptr;
    return NPERR_NO_ERROR;
}

SINK_EXPORT NPError NP_Shutdown(void)
{
    free(gPiece);
    gPiece = nullptr;
    return NPERR_NO_ERROR;
}
