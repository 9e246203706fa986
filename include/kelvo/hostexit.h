// How a child program of ours ended, the plugin host or the plugin probe:
// what both halves of the client library report, the host's connection
// (hostProcess, hostEndReport) and the plugin check (loadVerdict).
#ifndef KELVO_HOSTEXIT_H
#define KELVO_HOSTEXIT_H

#include <string>

#include "kelvo/export.h"

namespace kelvo {

struct KELVO_API hostExit {
    bool known = false;  // the process has been reaped
    bool exited = false; // ended through exit(); `code` is valid
    int code = -1;
    int signal = 0; // the signal that ended it, when !exited
    std::string describe() const;
    // "exit:N", "signal:SIGSEGV", or "unknown" while not reaped.
    std::string brief() const;
};

// The name of a signal number: "SIGSEGV"; "SIG" and the number for one
// without a name here.
KELVO_API std::string signalName(int signal);

} // namespace kelvo

#endif
