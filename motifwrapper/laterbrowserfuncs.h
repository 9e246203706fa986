// The slots that later versions of the plugin API added to the browser
// table, after the classic 21. Plugins built against those headers copy and
// call them without looking at the table's version, so every slot holds a
// function: the timers and the calls from plugin threads work
// (pluginTimers, asyncCallQueue); everything else gives the API's failure
// result and changes nothing. The host has no scripting: no identifier and
// no object is ever made.
#ifndef KELVO_LATERBROWSERFUNCS_H
#define KELVO_LATERBROWSERFUNCS_H

#include "npapi/npapi.h"

namespace kelvo {

class laterBrowserFuncs {
public:
    // Fills every slot past forceredraw.
    static void fill(NPNetscapeFuncs& table);

    // The functions of the slots, listed in laterbrowserfunctionlist.h.
#define KELVO_LATER_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot, answer) \
    static returnType name parameters;
#include "motifwrapper/laterbrowserfunctionlist.h"
};

} // namespace kelvo

#endif
