// Test plugin for an instance that the browser destroys while the instance's
// own NPP_New is still waiting for the browser.
//
// NPP_New calls NPN_GetUrl for the value of its `url` parameter (default
// http://reentry.test/) and then returns the NPError in its `newp` parameter
// (default 0). The plugin keeps no per-instance state and does not touch the
// NPP record once the browser call has returned, so an NPP_Destroy that runs
// inside that call leaves nothing behind for NPP_New to trip over.
//
// Log: KELVO_RECORD_LOG=PATH, one line per event, as the recording plugin
// writes them (`EVENT key=value ...`, values without blanks):
//   NP_Initialize, NPP_New mime=, NPN_GetUrl result=, NPP_New_return result=,
//   NPP_Destroy, NP_Shutdown
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

namespace {

NPNetscapeFuncs* gBrowser = nullptr;

const char* param(int16_t argc, char* argn[], char* argv[], const char* name)
{
    for (int i = 0; i < argc; ++i) {
        if (argn && argn[i] && strcmp(argn[i], name) == 0)
            return argv && argv[i] ? argv[i] : "";
    }
    return nullptr;
}

NPError reentryNew(NPMIMEType mime, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    pluginLogLine("NPP_New").raw("mime", mime ? mime : "~");
    // Everything NPP_New needs after the browser call is read before it:
    // argn and argv belong to the instance and may be gone afterwards.
    const char* url = param(argc, argn, argv, "url");
    const char* newp = param(argc, argn, argv, "newp");
    const std::string target = url ? url : "http://reentry.test/";
    const NPError result = newp ? static_cast<NPError>(atoi(newp)) : NPERR_NO_ERROR;
    const NPError got = gBrowser->geturl(npp, target.c_str(), nullptr);
    pluginLogLine("NPN_GetUrl").num("result", got);
    pluginLogLine("NPP_New_return").num("result", result);
    return result;
}

NPError reentryDestroy(NPP, NPSavedData**)
{
    pluginLogLine("NPP_Destroy");
    return NPERR_NO_ERROR;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    pluginLogLine("NP_Initialize");
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    gBrowser = browser;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = reentryNew;
    funcs->destroy = reentryDestroy;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    pluginLogLine("NP_Shutdown");
    pluginLogLine::closeLog();
    gBrowser = nullptr;
    return NPERR_NO_ERROR;
}

} // extern "C"
