// How one call of the browser connection went.
#ifndef KELVO_CALLSTATUS_H
#define KELVO_CALLSTATUS_H

#include "kelvo/export.h"

namespace kelvo {

enum class callStatus {
    ok,
    sendFailed, // the request could not be written (the host has gone)
    closed,     // the host closed its end (or died) before the reply came
    timedOut,   // serveUntil: nothing to stop for within the time-out
    readFailed, // a broken message or another read error
    badReply,   // a reply came but does not have its type's layout
    hung,       // the host sent nothing for the whole hang deadline
    deferred    // nppDestroy: not sent yet, see there
};
KELVO_API const char* callStatusName(callStatus status);

} // namespace kelvo

#endif
