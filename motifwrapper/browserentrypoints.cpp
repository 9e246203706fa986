// The plain C entry points of the browser-side functions, for plugin
// libraries that bind them by name instead of through the table. Each one
// passes its arguments to the member of the same name.
#include "motifwrapper/plugincontroller.h"

#include "motifwrapper/hostexport.h"

namespace kelvo {

#define KELVO_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot) \
    KELVO_EXPORT returnType name parameters \
    { \
        return pluginController::name arguments; \
    }
#include "motifwrapper/browserfunctionlist.h"

} // namespace kelvo
