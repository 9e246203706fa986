// Weak GLib test plugin: leaves g_timeout_add, g_source_remove and
// g_main_context_default undefined and weak, linked to no GLib, and finds
// them only if the process it is loaded into has GLib in its global scope.
// Without them NPP_New says so in the log and fails with
// NPERR_INCOMPATIBLE_VERSION_ERROR (8), as such plugins do. With them it
// asks the browser for the toolkit and runs a GLib timer that logs its
// ticks, which only a running GLib loop calls.
//
// Log (KELVO_RECORD_LOG): NPP_New (glib=0/1, toolkit, toolkit_error), tick,
// NPP_Destroy. MIME type application/x-kelvo-weakglib.
#include <stdint.h>
#include <string.h>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

#define WEAKGLIB_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
typedef int (*GSourceFunc)(void* data);
unsigned g_timeout_add(unsigned interval, GSourceFunc function, void* data) __attribute__((weak));
int g_source_remove(unsigned tag) __attribute__((weak));
void* g_main_context_default(void) __attribute__((weak));
}

namespace {

NPNetscapeFuncs gBrowser;
unsigned gTimer = 0;
long gTicks = 0;

int onTick(void*)
{
    ++gTicks;
    pluginLogLine("tick").num("count", gTicks);
    return 1;
}

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t, char*[], char*[], NPSavedData*)
{
    const bool glib = g_timeout_add && g_source_remove && g_main_context_default;
    int toolkit = 0;
    const NPError toolkitError = gBrowser.getvalue(npp, NPNVToolkit, &toolkit);
    pluginLogLine("NPP_New").num("glib", glib).num("toolkit", toolkit).num("toolkit_error", toolkitError);
    if (!glib) {
        pluginLogLine("refused").str("why", "browser does not export the Glib2 symbols");
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    if (!gTimer)
        gTimer = g_timeout_add(20, onTick, nullptr);
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP, NPSavedData**)
{
    pluginLogLine("NPP_Destroy").num("ticks", gTicks);
    if (gTimer)
        g_source_remove(gTimer);
    gTimer = 0;
    return NPERR_NO_ERROR;
}

NPError pluginValue(NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = "Kelvo weak GLib"; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "Takes GLib from the browser.";
        return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

NPError getValue(NPP, NPPVariable variable, void* value)
{
    return pluginValue(variable, value);
}

} // namespace

WEAKGLIB_EXPORT const char* NP_GetMIMEDescription(void)
{
    return "application/x-kelvo-weakglib:kweakglib:Weak GLib";
}

WEAKGLIB_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    return pluginValue(variable, value);
}

WEAKGLIB_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    memset(&gBrowser, 0, sizeof gBrowser);
    memcpy(&gBrowser, browser, browser->size < sizeof gBrowser ? browser->size : sizeof gBrowser);
    funcs->size = NP_CLASSIC_PLUGINFUNCS_SIZE;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->getvalue = getValue;
    return NPERR_NO_ERROR;
}

WEAKGLIB_EXPORT NPError NP_Shutdown(void)
{
    pluginLogLine::closeLog();
    return NPERR_NO_ERROR;
}
