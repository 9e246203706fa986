// The host's process-wide objects, in the host library: the executable and
// the test programs that run the host's objects inside their own process
// get the same ones.
#include <X11/Intrinsic.h>

#include "delayedactionhandler.h"
#include "motifglue.h"
#include "plugincontroller.h"

namespace kelvo {

// Construction order matters: idleHandler is destroyed before plugin.
pluginController plugin;
delayedActionHandler idleHandler;

XtInputId readSelectId = 0;
bool readSelectIdValid = false;

}  // namespace kelvo
