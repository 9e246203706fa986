// The library's only exported symbols: the entry points a browser looks for
// in a plugin library. Everything else of the bridge is hidden, so that
// nothing of ours meets the browser's own symbols.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/bridgeinstance.h"
#include "bridge/browsertable.h"
#include "bridge/descriptorwatcher.h"
#include "bridge/offscreendisplay.h"
#include "bridge/realplugin.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kelvo {
namespace bridge {
namespace {

offscreenDisplay* gDisplay = nullptr;
descriptorWatcher* gDisplayWatcher = nullptr;
// The instances there are, in the order they came; damage wake-ups are
// posted with the first one's NPP.
std::vector<NPP>& liveInstances()
{
    static std::vector<NPP>* live = new std::vector<NPP>;
    return *live;
}

bridgeInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<bridgeInstance*>(npp->pdata) : nullptr;
}

// Damage wake-ups go with the first instance that can carry them (see
// bridgeInstance::postable).
void postDamageWakeUpsWith()
{
    if (!gDisplayWatcher)
        return;
    NPP with = nullptr;
    for (NPP npp : liveInstances()) {
        bridgeInstance* instance = instanceOf(npp);
        if (instance && instance->postable()) {
            with = npp;
            break;
        }
    }
    gDisplayWatcher->setInstance(with);
    gDisplayWatcher->kick();
}

// The instance of a call after NPP_New: from now on its NPP can carry
// wake-ups.
bridgeInstance* entered(NPP npp)
{
    bridgeInstance* instance = instanceOf(npp);
    if (instance && !instance->postable()) {
        instance->markEntered();
        postDamageWakeUpsWith();
    }
    return instance;
}

// The bridge's X connection, opened with the first instance; its watcher
// wakes the main thread for damage.
offscreenDisplay* display()
{
    if (!gDisplay) {
        std::string why;
        gDisplay = offscreenDisplay::open(&why);
        if (!gDisplay)
            return nullptr;
        // (Without NPN_PluginThreadAsyncCall nothing could be woken: the
        // instances drain the damage when the browser calls them.)
        if (browserTable().pluginthreadasynccall) {
            gDisplayWatcher = new descriptorWatcher(
                gDisplay->fd(), [] { gDisplay->drain(); }, [] { return gDisplay->holdsEvents(); },
                "an X event of the bridge's display");
            gDisplayWatcher->start();
        }
    }
    return gDisplay;
}

NPError nppNew(NPMIMEType type, NPP npp, uint16_t mode, int16_t argc, char* argn[], char* argv[],
               NPSavedData* saved)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    bridgeInstance* instance = new bridgeInstance(npp, display());
    npp->pdata = instance;
    liveInstances().push_back(npp);
    return instance->create(type, mode, argc, argn, argv, saved);
}

NPError nppDestroy(NPP npp, NPSavedData** save)
{
    bridgeInstance* instance = instanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (save)
        *save = nullptr;
    npp->pdata = nullptr;
    // Wake-ups for damage need an instance that is still there.
    std::vector<NPP>& live = liveInstances();
    live.erase(std::remove(live.begin(), live.end(), npp), live.end());
    postDamageWakeUpsWith();
    delete instance;
    return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP npp, NPWindow* window)
{
    bridgeInstance* instance = entered(npp);
    return instance ? instance->setWindow(window) : NPERR_INVALID_INSTANCE_ERROR;
}

NPError nppNewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    bridgeInstance* instance = entered(npp);
    return instance ? instance->newStream(type, stream, seekable, stype) : NPERR_INVALID_INSTANCE_ERROR;
}

NPError nppDestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    bridgeInstance* instance = entered(npp);
    return instance ? instance->destroyStream(stream, reason) : NPERR_INVALID_INSTANCE_ERROR;
}

void nppStreamAsFile(NPP npp, NPStream* stream, const char* fileName)
{
    if (bridgeInstance* instance = entered(npp))
        instance->streamAsFile(stream, fileName);
}

int32_t nppWriteReady(NPP npp, NPStream* stream)
{
    bridgeInstance* instance = entered(npp);
    return instance ? instance->writeReady(stream) : -1;
}

int32_t nppWrite(NPP npp, NPStream* stream, int32_t offset, int32_t length, void* buffer)
{
    bridgeInstance* instance = entered(npp);
    return instance ? instance->write(stream, offset, length, buffer) : -1;
}

void nppPrint(NPP, void*) {}

int16_t nppHandleEvent(NPP npp, void* event)
{
    bridgeInstance* instance = entered(npp);
    if (!instance)
        return 0;
    // A browser without NPN_PluginThreadAsyncCall cannot be woken for the
    // host: every event it hands over serves the host (and the damage) too.
    if (!browserTable().pluginthreadasynccall)
        instance->serveHost();
    const int16_t taken = instance->handleEvent(static_cast<XEvent*>(event));
    instance->look();
    return taken;
}

void nppUrlNotify(NPP npp, const char* url, NPReason reason, void* notifyData)
{
    if (bridgeInstance* instance = entered(npp))
        instance->urlNotify(url, reason, notifyData);
}

NPError nppGetValue(NPP npp, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNeedsXEmbed: *static_cast<NPBool*>(value) = 0; return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        // Scripting does not cross to the host: no object.
        *static_cast<NPObject**>(value) = nullptr;
        return NPERR_GENERIC_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

NPError nppSetValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

} // namespace
} // namespace bridge
} // namespace kelvo

using namespace kelvo::bridge;

BRIDGE_EXPORT const char* NP_GetMIMEDescription(void)
{
    return theRealPlugin().mimeDescription.c_str();
}

BRIDGE_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    const realPlugin& real = theRealPlugin();
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = real.name.c_str(); return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = real.description.c_str();
        return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
    }
}

BRIDGE_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* plugin)
{
    if (!browser || !plugin)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browser->version >> 8) > NP_VERSION_MAJOR || !takeBrowserTable(browser))
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // The classic slots and the two focus ones, as far as the browser's
    // table has room.
    NPPluginFuncs mine;
    memset(&mine, 0, sizeof mine);
    mine.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    mine.newp = nppNew;
    mine.destroy = nppDestroy;
    mine.setwindow = nppSetWindow;
    mine.newstream = nppNewStream;
    mine.destroystream = nppDestroyStream;
    mine.asfile = nppStreamAsFile;
    mine.writeready = nppWriteReady;
    mine.write = nppWrite;
    mine.print = nppPrint;
    mine.event = nppHandleEvent;
    mine.urlnotify = nppUrlNotify;
    mine.getvalue = nppGetValue;
    mine.setvalue = nppSetValue;
    const size_t room = plugin->size ? plugin->size : offsetof(NPPluginFuncs, gotfocus);
    const size_t given = std::min(room, sizeof mine);
    memcpy(plugin, &mine, given);
    plugin->size = static_cast<uint16_t>(given);
    return NPERR_NO_ERROR;
}

BRIDGE_EXPORT NPError NP_Shutdown(void)
{
    delete gDisplayWatcher;
    gDisplayWatcher = nullptr;
    delete gDisplay;
    gDisplay = nullptr;
    forgetRealPlugin();
    return NPERR_NO_ERROR;
}
