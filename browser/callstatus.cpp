#include "kelvo/callstatus.h"

namespace kelvo {

const char* callStatusName(callStatus status)
{
    switch (status) {
    case callStatus::ok: return "ok";
    case callStatus::sendFailed: return "sendFailed";
    case callStatus::closed: return "closed";
    case callStatus::timedOut: return "timedOut";
    case callStatus::readFailed: return "readFailed";
    case callStatus::badReply: return "badReply";
    case callStatus::hung: return "hung";
    case callStatus::deferred: return "deferred";
    }
    return "?";
}

} // namespace kelvo
