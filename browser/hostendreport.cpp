#include "kelvo/hostendreport.h"

namespace kelvo {

const char* hostEndReasonName(hostEndReason reason)
{
    switch (reason) {
    case hostEndReason::none: return "none";
    case hostEndReason::closed: return "closed";
    case hostEndReason::hung: return "hung";
    case hostEndReason::broken: return "broken";
    case hostEndReason::dropped: return "dropped";
    }
    return "?";
}

std::string hostEndReport::signalName() const
{
    return exit.known && !exit.exited && exit.signal > 0 ? kelvo::signalName(exit.signal) : "";
}

std::string hostEndReport::describe() const
{
    std::string text;
    switch (reason) {
    case hostEndReason::none: return "the host is running";
    case hostEndReason::closed: text = "the host closed the connection"; break;
    case hostEndReason::hung: text = "the host hung"; break;
    case hostEndReason::broken: text = "the host sent what cannot be read"; break;
    case hostEndReason::dropped: text = "the browser gave the host up"; break;
    }
    if (!detail.empty())
        text += " (" + detail + ")";
    if (exit.known) {
        if (exit.exited)
            text += "; it exited with status " + std::to_string(exit.code);
        else
            text += std::string("; it was ") + (killed ? "killed with " : "ended by ") +
                    kelvo::signalName(exit.signal);
    }
    text += quitRequested ? "; quit had been asked" : "; quit had not been asked";
    return text;
}

} // namespace kelvo
