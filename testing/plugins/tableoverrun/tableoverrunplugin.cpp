// Test plugin with the table-clearing fault of some plugins still in use:
// built against headers whose plugin table ends one slot before the host's
// (160 bytes on x86_64, 80 on i386), it clears the part of a longer table
// it does not know, but indexes the table pointer by that size instead of
// offsetting it in bytes:
//
//     memset(&table[sizeof(ownTable)], 0, table->size - sizeof(ownTable));
//
// which clears `size - sizeof(ownTable)` bytes sizeof(ownTable) tables past
// the start: 25600 bytes on x86_64, 6400 on i386. A table shorter than its
// own is refused, as those plugins do. Apart from that an ordinary plugin
// whose instances log their calls.
//
// Log: KELVO_RECORD_LOG=PATH, one line per event, as the recording plugin
// writes them:
//   NP_Initialize plugin_size= own_size=   the size it was given, its own
//   clear offset= bytes=                   the write past the table, before it
//   cleared was_zero=                      after it; whether all it cleared
//                                          was zero before
//   NPP_New mime=   NPP_SetWindow window= width= height=   NPP_Destroy
//   NP_Shutdown
#include <stddef.h>
#include <string.h>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

namespace {

// The plugin table of the headers it was built against: the later one
// without didComposite.
struct ownPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    JRIGlobalRef javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
};
static_assert(sizeof(ownPluginFuncs) == offsetof(NPPluginFuncs, didComposite),
              "one slot shorter than the host's table");

NPError overrunNew(NPMIMEType mime, NPP, uint16_t, int16_t, char*[], char*[], NPSavedData*)
{
    pluginLogLine("NPP_New").raw("mime", mime ? mime : "~");
    return NPERR_NO_ERROR;
}

NPError overrunDestroy(NPP, NPSavedData**)
{
    pluginLogLine("NPP_Destroy");
    return NPERR_NO_ERROR;
}

NPError overrunSetWindow(NPP, NPWindow* window)
{
    pluginLogLine("NPP_SetWindow")
        .hex("window", window ? reinterpret_cast<uintptr_t>(window->window) : 0)
        .num("width", window ? window->width : 0)
        .num("height", window ? window->height : 0);
    return NPERR_NO_ERROR;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    ownPluginFuncs* table = reinterpret_cast<ownPluginFuncs*>(funcs);
    if (!browser || !table)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    pluginLogLine("NP_Initialize").num("plugin_size", table->size).num("own_size", sizeof *table);
    if (table->size < sizeof *table)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (table->size > sizeof *table) {
        // The fault: &table[n] is n whole tables on, not n bytes.
        const size_t bytes = table->size - sizeof *table;
        unsigned char* at = reinterpret_cast<unsigned char*>(&table[sizeof *table]);
        pluginLogLine("clear")
            .num("offset", at - reinterpret_cast<unsigned char*>(table))
            .num("bytes", static_cast<long long>(bytes));
        // Not what those plugins do, but it tells the tests whether the
        // write lands in zeroed room or in something of the loader's.
        bool wasZero = true;
        for (size_t i = 0; i < bytes; ++i)
            wasZero = wasZero && at[i] == 0;
        memset(at, 0, bytes);
        pluginLogLine("cleared").num("was_zero", wasZero);
    }
    table->size = sizeof *table;
    table->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    table->newp = overrunNew;
    table->destroy = overrunDestroy;
    table->setwindow = overrunSetWindow;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    pluginLogLine("NP_Shutdown");
    pluginLogLine::closeLog();
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void)
{
    return "application/x-kelvo-overrun::Kelvo table overrun test plugin";
}

} // extern "C"
