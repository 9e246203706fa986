// Test plugin that runs the host's toolkit loop inside its own calls, as a
// plugin with a modal dialog or a progress loop does: every NPP_Write runs
// XtAppProcessEvent until a timer of its own ends the loop. Whatever the
// host serves from that loop runs inside the write, so the plugin sees how
// deep its writes nest.
//
// Embed parameters
//   loop_ms=N            each NPP_Write runs the loop for N ms (default 2)
//   destroy_geturl=URL   NPP_Destroy calls NPN_GetUrl for URL first
//
// Log: KELVO_RECORD_LOG=PATH, one line per event, as the recording plugin
// writes them (`EVENT key=value ...`):
//   NP_Initialize; NPP_New loop_ms=;
//   deeper depth=N       an NPP_Write began N deep (itself counted), deeper
//                        than any before it;
//   NPN_GetUrl result=   in NPP_Destroy;
//   NPP_Destroy writes= deepest=   the writes so far and their deepest nesting;
//   NP_Shutdown.
#include <stdlib.h>
#include <string.h>

#include <X11/Intrinsic.h>

#include <string>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

namespace {

NPNetscapeFuncs* gBrowser = nullptr;
XtAppContext gApp = nullptr;
int gDepth = 0;
int gDeepest = 0;
long long gWrites = 0;

struct instanceData {
    unsigned long loopMs = 2;
    std::string destroyUrl;
};

const char* param(int16_t argc, char* argn[], char* argv[], const char* name)
{
    for (int i = 0; i < argc; ++i) {
        if (argn && argn[i] && strcmp(argn[i], name) == 0)
            return argv && argv[i] ? argv[i] : "";
    }
    return nullptr;
}

void endLoop(XtPointer done, XtIntervalId*)
{
    *static_cast<bool*>(done) = true;
}

// As a plugin waits for its helper: the toolkit serves everything it knows
// of meanwhile, the host's input among it.
void runToolkitLoop(unsigned long ms)
{
    if (!gApp)
        return;
    bool done = false;
    XtAppAddTimeOut(gApp, ms, endLoop, &done);
    while (!done)
        XtAppProcessEvent(gApp, XtIMAll);
}

NPError ownLoopNew(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    instanceData* data = new instanceData;
    if (const char* ms = param(argc, argn, argv, "loop_ms"))
        data->loopMs = strtoul(ms, nullptr, 10);
    if (const char* url = param(argc, argn, argv, "destroy_geturl"))
        data->destroyUrl = url;
    npp->pdata = data;
    if (!gApp)
        gBrowser->getvalue(npp, NPNVxtAppContext, &gApp);
    pluginLogLine("NPP_New").num("loop_ms", static_cast<long long>(data->loopMs));
    return NPERR_NO_ERROR;
}

NPError ownLoopDestroy(NPP npp, NPSavedData**)
{
    instanceData* data = static_cast<instanceData*>(npp->pdata);
    if (data && !data->destroyUrl.empty()) {
        const NPError got = gBrowser->geturl(npp, data->destroyUrl.c_str(), nullptr);
        pluginLogLine("NPN_GetUrl").num("result", got);
    }
    pluginLogLine("NPP_Destroy").num("writes", gWrites).num("deepest", gDeepest);
    delete data;
    npp->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError ownLoopNewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype)
{
    *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

int32_t ownLoopWriteReady(NPP, NPStream*)
{
    return 65536;
}

int32_t ownLoopWrite(NPP npp, NPStream*, int32_t, int32_t len, void*)
{
    ++gWrites;
    if (++gDepth > gDeepest) {
        gDeepest = gDepth;
        pluginLogLine("deeper").num("depth", gDepth);
    }
    const instanceData* data = static_cast<instanceData*>(npp->pdata);
    runToolkitLoop(data ? data->loopMs : 0);
    --gDepth;
    return len;
}

NPError ownLoopDestroyStream(NPP, NPStream*, NPReason)
{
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
    funcs->newp = ownLoopNew;
    funcs->destroy = ownLoopDestroy;
    funcs->newstream = ownLoopNewStream;
    funcs->writeready = ownLoopWriteReady;
    funcs->write = ownLoopWrite;
    funcs->destroystream = ownLoopDestroyStream;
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
