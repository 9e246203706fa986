/*
 * Supplies default NPAPI entry points around the gTestPlugin record that the linking plugin
 * defines. NP_Initialize snapshots the browser's table into gBrowser, fills the plugin table with
 * the stream and value defaults, and only then runs the plugin's initialize, which may replace or
 * clear any of them. Name and description queries go through testPluginValue, whether they arrive
 * by NP_GetValue or by the default NPP_GetValue.
 */
#include "testing/plugins/skeleton/testpluginskeleton.h"

#include <stdint.h>
#include <string.h>

#include "testing/plugins/pluginlog/pluginlogline.h"

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

NPNetscapeFuncs gBrowser;

namespace {

NPError newStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype)
{
    if (stype)
        *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

NPError destroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

int32_t writeReady(NPP, NPStream*)
{
    return 65536;
}

int32_t writeData(NPP, NPStream*, int32_t, int32_t len, void*)
{
    // Returning the full length reports the whole chunk as consumed, so none of it is offered
    // again.
    return len;
}

NPError getValue(NPP, NPPVariable variable, void* value)
{
    return testPluginValue(variable, value);
}

} // namespace

NPError testPluginValue(NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = gTestPlugin.name; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = gTestPlugin.description;
        return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

TEST_PLUGIN_EXPORT const char* NP_GetMIMEDescription(void)
{
    return gTestPlugin.mimeDescription;
}

TEST_PLUGIN_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    return testPluginValue(variable, value);
}

TEST_PLUGIN_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    memset(&gBrowser, 0, sizeof gBrowser);
    // The smaller size bounds the copy: a longer browser table is cut to this build's struct, and
    // a shorter one leaves its missing entries null from the memset.
    memcpy(&gBrowser, browser, browser->size < sizeof gBrowser ? browser->size : sizeof gBrowser);
    funcs->size = NP_CLASSIC_PLUGINFUNCS_SIZE;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newstream = newStream;
    funcs->destroystream = destroyStream;
    funcs->writeready = writeReady;
    funcs->write = writeData;
    funcs->getvalue = getValue;
    gTestPlugin.initialize(funcs);
    return NPERR_NO_ERROR;
}

TEST_PLUGIN_EXPORT NPError NP_Shutdown(void)
{
    pluginLogLine::closeLog();
    return NPERR_NO_ERROR;
}
