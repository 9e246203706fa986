// The process-wide objects of the host, defined as the host's main.cpp defines
// them, so that test programs can run the host's objects and its toolkit layer
// inside the test process.
#include <sys/types.h>

#include <X11/Intrinsic.h>

#include "delayedactionhandler.h"
#include "motifglue.h"
#include "plugincontroller.h"

// Construction order matters: idleHandler is destroyed before plugin.
pluginController plugin;
delayedActionHandler idleHandler;

pid_t parentpid = 0;
XtInputId readSelectId = 0;
bool readSelectIdValid = false;
