#include "tools/pluginprobe/browserstubs.h"

#include <stdlib.h>
#include <string.h>

using namespace kelvo;

#if defined(__x86_64__)
static_assert(sizeof(browserStubs::laterBrowserFuncs) == 472, "later browser table on x86_64");
static_assert(sizeof(browserStubs::laterPluginFuncs) == 168, "later plugin table on x86_64");
#elif defined(__i386__)
static_assert(sizeof(browserStubs::laterBrowserFuncs) == 236, "later browser table on i386");
static_assert(sizeof(browserStubs::laterPluginFuncs) == 84, "later plugin table on i386");
#endif
static_assert(offsetof(browserStubs::laterBrowserFuncs, slots) == offsetof(NPNetscapeFuncs, geturl),
              "the slots start where the classic table's do");

namespace {

const char kUserAgent[] = "kelvopluginprobe (X11; Linux)";

// --- classic slots ------------------------------------------------------------
// Calls that need an instance: there is none in the probe.

NPError getUrl(NPP, const char*, const char*)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
NPError postUrl(NPP, const char*, const char*, uint32_t, const char*, NPBool)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
NPError requestRead(NPStream*, NPByteRange*)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
NPError newStream(NPP, NPMIMEType, const char*, NPStream**)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
int32_t streamWrite(NPP, NPStream*, int32_t, void*)
{
    return -1;
}
NPError destroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
void showStatus(NPP, const char*) {}
const char* userAgent(NPP)
{
    return kUserAgent;
}
void* memAlloc(uint32_t size)
{
    return malloc(size);
}
void memFree(void* p)
{
    free(p);
}
uint32_t memFlush(uint32_t)
{
    return 0;
}
void reloadPlugins(NPBool) {}
JRIEnv* getJavaEnv()
{
    return nullptr;
}
void* getJavaPeer(NPP)
{
    return nullptr;
}
NPError getUrlNotify(NPP, const char*, const char*, void*)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}
NPError postUrlNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*)
{
    return NPERR_INVALID_INSTANCE_ERROR;
}

// The host's answers without an instance, less what needs a display: the
// pointer and int variables get their null or zero, stored with the size of
// the variable asked for.
NPError getValue(NPP, NPNVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPNVxDisplay:
    case NPNVxtAppContext:
    case NPNVnetscapeWindow: *static_cast<void**>(value) = nullptr; return NPERR_GENERIC_ERROR;
    case NPNVSupportsXEmbedBool: *static_cast<NPBool*>(value) = 0; return NPERR_GENERIC_ERROR;
    case NPNVToolkit: *static_cast<int*>(value) = 0; return NPERR_GENERIC_ERROR;
    case NPNVjavascriptEnabledBool:
    case NPNVasdEnabledBool:
    case NPNVisOfflineBool: return NPERR_INVALID_INSTANCE_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}
NPError setValue(NPP, NPPVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}
void invalidateRect(NPP, NPRect*) {}
void invalidateRegion(NPP, NPRegion) {}
void forceRedraw(NPP) {}

// --- later slots ----------------------------------------------------------------
// Types the classic declarations do not have are passed as pointers.
typedef void* object;
typedef void* identifier;

identifier getStringIdentifier(const char*)
{
    return nullptr;
}
void getStringIdentifiers(const char**, int32_t count, identifier* ids)
{
    for (int32_t i = 0; ids && i < count; ++i)
        ids[i] = nullptr;
}
identifier getIntIdentifier(int32_t)
{
    return nullptr;
}
bool identifierIsString(identifier)
{
    return false;
}
char* utf8FromIdentifier(identifier)
{
    return nullptr;
}
int32_t intFromIdentifier(identifier)
{
    return 0;
}
object createObject(NPP, void*)
{
    return nullptr;
}
object retainObject(object o)
{
    return o;
}
void releaseObject(object) {}
bool invoke(NPP, object, identifier, const void*, uint32_t, void*)
{
    return false;
}
bool invokeDefault(NPP, object, const void*, uint32_t, void*)
{
    return false;
}
bool evaluate(NPP, object, void*, void*)
{
    return false;
}
bool getProperty(NPP, object, identifier, void*)
{
    return false;
}
bool setProperty(NPP, object, identifier, const void*)
{
    return false;
}
bool removeProperty(NPP, object, identifier)
{
    return false;
}
bool hasProperty(NPP, object, identifier)
{
    return false;
}
bool hasMethod(NPP, object, identifier)
{
    return false;
}
void releaseVariantValue(void*) {}
void setException(object, const char*) {}
void pushPopupsEnabledState(NPP, NPBool) {}
void popPopupsEnabledState(NPP) {}
bool enumerate(NPP, object, identifier**, uint32_t*)
{
    return false;
}
// No instance lives here whose thread could be called back: dropped.
void pluginThreadAsyncCall(NPP, void (*)(void*), void*) {}
bool construct(NPP, object, const void*, uint32_t, void*)
{
    return false;
}
NPError getValueForUrl(NPP, int, const char*, char**, uint32_t*)
{
    return NPERR_GENERIC_ERROR;
}
NPError setValueForUrl(NPP, int, const char*, const char*, uint32_t)
{
    return NPERR_GENERIC_ERROR;
}
NPError getAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*, char**,
                              uint32_t*, char**, uint32_t*)
{
    return NPERR_GENERIC_ERROR;
}
// 0 is no timer.
uint32_t scheduleTimer(NPP, uint32_t, NPBool, void (*)(NPP, uint32_t))
{
    return 0;
}
void unscheduleTimer(NPP, uint32_t) {}
NPError popupContextMenu(NPP, void*)
{
    return NPERR_GENERIC_ERROR;
}
NPBool convertPoint(NPP, double, double, int, double*, double*, int)
{
    return 0;
}
NPBool handleEvent(NPP, void*, NPBool)
{
    return 0;
}
NPBool unfocusInstance(NPP, int)
{
    return 0;
}
void urlRedirectResponse(NPP, void*, NPBool) {}
NPError initAsyncSurface(NPP, void*, int, void*, void*)
{
    return NPERR_GENERIC_ERROR;
}
NPError finalizeAsyncSurface(NPP, void*)
{
    return NPERR_GENERIC_ERROR;
}
void setCurrentAsyncSurface(NPP, void*, NPRect*) {}

template <typename F>
browserStubs::anyFunction slot(F f)
{
    return reinterpret_cast<browserStubs::anyFunction>(f);
}

} // namespace

namespace kelvo {
namespace browserStubs {

void fillBrowserFuncs(laterBrowserFuncs* table)
{
    memset(table, 0, sizeof *table);
    table->size = sizeof *table;
    table->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    const anyFunction slots[kBrowserSlots] = {
        // classic, in the order of NPNetscapeFuncs
        slot(getUrl),
        slot(postUrl),
        slot(requestRead),
        slot(newStream),
        slot(streamWrite),
        slot(destroyStream),
        slot(showStatus),
        slot(userAgent),
        slot(memAlloc),
        slot(memFree),
        slot(memFlush),
        slot(reloadPlugins),
        slot(getJavaEnv),
        slot(getJavaPeer),
        slot(getUrlNotify),
        slot(postUrlNotify),
        slot(getValue),
        slot(setValue),
        slot(invalidateRect),
        slot(invalidateRegion),
        slot(forceRedraw),
        // later
        slot(getStringIdentifier),
        slot(getStringIdentifiers),
        slot(getIntIdentifier),
        slot(identifierIsString),
        slot(utf8FromIdentifier),
        slot(intFromIdentifier),
        slot(createObject),
        slot(retainObject),
        slot(releaseObject),
        slot(invoke),
        slot(invokeDefault),
        slot(evaluate),
        slot(getProperty),
        slot(setProperty),
        slot(removeProperty),
        slot(hasProperty),
        slot(hasMethod),
        slot(releaseVariantValue),
        slot(setException),
        slot(pushPopupsEnabledState),
        slot(popPopupsEnabledState),
        slot(enumerate),
        slot(pluginThreadAsyncCall),
        slot(construct),
        slot(getValueForUrl),
        slot(setValueForUrl),
        slot(getAuthenticationInfo),
        slot(scheduleTimer),
        slot(unscheduleTimer),
        slot(popupContextMenu),
        slot(convertPoint),
        slot(handleEvent),
        slot(unfocusInstance),
        slot(urlRedirectResponse),
        slot(initAsyncSurface),
        slot(finalizeAsyncSurface),
        slot(setCurrentAsyncSurface),
    };
    memcpy(table->slots, slots, sizeof slots);
}

void clearPluginFuncs(roomyPluginFuncs* table)
{
    memset(table, 0, sizeof *table);
    table->funcs.later.size = sizeof table->funcs.later;
}

} // namespace browserStubs
} // namespace kelvo

// For libraries that bind the browser functions by name, as the host
// exports them.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT NPError NPN_GetUrl(NPP npp, const char* url, const char* target)
{
    return getUrl(npp, url, target);
}
PROBE_EXPORT NPError NPN_PostUrl(NPP npp, const char* url, const char* target, uint32_t len, const char* buf,
                                 NPBool file)
{
    return postUrl(npp, url, target, len, buf, file);
}
PROBE_EXPORT NPError NPN_RequestRead(NPStream* stream, NPByteRange* ranges)
{
    return requestRead(stream, ranges);
}
PROBE_EXPORT NPError NPN_NewStream(NPP npp, NPMIMEType type, const char* target, NPStream** stream)
{
    return newStream(npp, type, target, stream);
}
PROBE_EXPORT int32_t NPN_Write(NPP npp, NPStream* stream, int32_t len, void* buffer)
{
    return streamWrite(npp, stream, len, buffer);
}
PROBE_EXPORT NPError NPN_DestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    return destroyStream(npp, stream, reason);
}
PROBE_EXPORT void NPN_Status(NPP npp, const char* message)
{
    showStatus(npp, message);
}
PROBE_EXPORT const char* NPN_UAgent(NPP npp)
{
    return userAgent(npp);
}
PROBE_EXPORT void* NPN_MemAlloc(uint32_t size)
{
    return memAlloc(size);
}
PROBE_EXPORT void NPN_MemFree(void* p)
{
    memFree(p);
}
PROBE_EXPORT uint32_t NPN_MemFlush(uint32_t size)
{
    return memFlush(size);
}
PROBE_EXPORT void NPN_ReloadPlugins(NPBool reloadPages)
{
    reloadPlugins(reloadPages);
}
PROBE_EXPORT JRIEnv* NPN_GetJavaEnv()
{
    return getJavaEnv();
}
PROBE_EXPORT void* NPN_GetJavaPeer(NPP npp)
{
    return getJavaPeer(npp);
}
PROBE_EXPORT NPError NPN_GetUrlNotify(NPP npp, const char* url, const char* target, void* notifyData)
{
    return getUrlNotify(npp, url, target, notifyData);
}
PROBE_EXPORT NPError NPN_PostUrlNotify(NPP npp, const char* url, const char* target, uint32_t len,
                                       const char* buf, NPBool file, void* notifyData)
{
    return postUrlNotify(npp, url, target, len, buf, file, notifyData);
}
PROBE_EXPORT NPError NPN_GetValue(NPP npp, NPNVariable variable, void* value)
{
    return getValue(npp, variable, value);
}
PROBE_EXPORT NPError NPN_SetValue(NPP npp, NPPVariable variable, void* value)
{
    return setValue(npp, variable, value);
}
PROBE_EXPORT void NPN_InvalidateRect(NPP npp, NPRect* rect)
{
    invalidateRect(npp, rect);
}
PROBE_EXPORT void NPN_InvalidateRegion(NPP npp, NPRegion region)
{
    invalidateRegion(npp, region);
}
PROBE_EXPORT void NPN_ForceRedraw(NPP npp)
{
    forceRedraw(npp);
}
