// The entry points that the plain test plugins share. Such a plugin states
// only what is its own in gTestPlugin: its name, description and MIME
// description, and a function that puts its NPP calls into the plugin
// table. The skeleton exports NP_GetMIMEDescription, NP_GetValue,
// NP_Initialize and NP_Shutdown from that:
//
//   NP_Initialize   refuses a missing table (NPERR_INVALID_FUNCTABLE_ERROR);
//                   copies as much of the browser's table as the browser
//                   gave into gBrowser (the rest zero); hands back a table
//                   of the classic size and the running version whose
//                   streams are taken whole and dropped (NPP_NewStream
//                   NP_NORMAL, NPP_WriteReady 65536, NPP_Write all of it,
//                   NPP_DestroyStream no error) and whose NPP_GetValue gives
//                   the name and description; then calls the plugin's
//                   initialize, which sets its own calls over these.
//   NP_GetValue     the name and description (testPluginValue).
//   NP_Shutdown     closes the plugin's log (pluginLogLine::closeLog).
//
// A plugin whose entry points are themselves what a test looks at (a table
// of another size, an entry point missing, an initialisation that fails or
// logs) writes its own and does not link the skeleton.
//
// Linked into each plugin; hidden, so that two plugins in one process keep
// their own.
#ifndef KELVO_TESTING_TESTPLUGINSKELETON_H
#define KELVO_TESTING_TESTPLUGINSKELETON_H

#include "npapi/npapi.h"

struct testPlugin {
    const char* name;
    const char* description;
    const char* mimeDescription;
    // The plugin's part of NP_Initialize, run last: sets the plugin's own
    // calls in the table over the skeleton's.
    void (*initialize)(NPPluginFuncs* funcs);
};

// Defined by the plugin.
extern __attribute__((visibility("hidden"))) const testPlugin gTestPlugin;

// The browser's table as NP_Initialize was given it.
extern __attribute__((visibility("hidden"))) NPNetscapeFuncs gBrowser;

// The name and the description for NPPVpluginNameString and
// NPPVpluginDescriptionString; NPERR_INVALID_PARAM without a place to put
// them, NPERR_GENERIC_ERROR for any other variable. For a plugin's own
// NPP_GetValue to fall back to.
__attribute__((visibility("hidden"))) NPError testPluginValue(NPPVariable variable, void* value);

#endif
