// How the connection to a host came to its end, and how the process ended.
#ifndef KELVO_HOSTENDREPORT_H
#define KELVO_HOSTENDREPORT_H

#include <string>

#include "kelvo/export.h"
#include "kelvo/hostprocess.h"

namespace kelvo {

// How the connection to a host came to its end.
enum class hostEndReason {
    none,   // it has not ended
    closed, // end of file from the host, or its process was found dead
    hung,   // a wait for a reply passed its deadline
    broken, // the host's byte stream could not be read on
    dropped // the browser gave the host up (terminate())
};
KELVO_API const char* hostEndReasonName(hostEndReason reason);

struct KELVO_API hostEndReport {
    hostEndReason reason = hostEndReason::none;
    bool quitRequested = false; // the browser had sent msgQuit before the end
    bool killed = false;        // this library killed the process
    hostExit exit;              // the process's end, when one is attached
    std::string detail;         // what was seen, in words
    // "signal:SIGSEGV", "exit:0" or "unknown" (no process, or not reaped).
    std::string how() const { return exit.brief(); }
    // The signal's name when a signal ended it ("SIGSEGV"), else "".
    std::string signalName() const;
    std::string describe() const;
};

} // namespace kelvo

#endif
