// The host objects that more than one file reaches by name: the plugin
// controller, the deferred stream delivery, and the toolkit input that reads
// the browser's descriptor. They live in the host library, so the executable
// and the test programs that run the host's objects inside their own process
// get the same ones. The host's other process-wide objects are defined
// beside their classes: the timers (plugintimers), the thread-call queue
// (asynccallqueue), the NPP records (npprecords), the plugin's function
// table (pluginfunctable), the toolkit's context, shell and window list
// (motifglue), and main's watchdog.
#include <X11/Intrinsic.h>

#include "motifwrapper/delayedactionhandler.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"

namespace kelvo {

// Construction order matters: idleHandler is destroyed before plugin.
pluginController plugin;
delayedActionHandler idleHandler;

XtInputId readSelectId = 0;
bool readSelectIdValid = false;

} // namespace kelvo
