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

#include "testing/plugins/pluginlog/pluginlogline.h"
#include "testing/plugins/skeleton/testpluginskeleton.h"

extern "C" {
typedef int (*GSourceFunc)(void* data);
unsigned g_timeout_add(unsigned interval, GSourceFunc function, void* data) __attribute__((weak));
int g_source_remove(unsigned tag) __attribute__((weak));
void* g_main_context_default(void) __attribute__((weak));
}

namespace {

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

// It takes no streams: the stream calls of its table stay empty.
void initialize(NPPluginFuncs* funcs)
{
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->newstream = nullptr;
    funcs->destroystream = nullptr;
    funcs->writeready = nullptr;
    funcs->write = nullptr;
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo weak GLib", "Takes GLib from the browser.",
                                "application/x-kelvo-weakglib:kweakglib:Weak GLib", initialize};
