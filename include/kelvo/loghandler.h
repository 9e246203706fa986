// What the client library would write to a log, handed to the embedder
// instead: the library itself writes nothing anywhere. A browser sets one
// handler (browserConnection::setLogHandler, pluginHost::setLogHandler) and
// puts each line into its own log with the level given.
#ifndef KELVO_LOGHANDLER_H
#define KELVO_LOGHANDLER_H

#include <functional>
#include <string>

#include "kelvo/export.h"

namespace kelvo {

enum class logLevel {
    debug,   // routine events: a restart that worked
    info,    // the host ended after a quit was asked
    warning, // a refused host request, a stray reply, an end without quit
    error    // a hang, a crash, a host that cannot load its plugin
};
KELVO_API const char* logLevelName(logLevel level);

// One line of text without a newline. Called on the connection's thread,
// from inside whichever call saw the event; it must not call the
// connection again.
using logHandler = std::function<void(logLevel level, const std::string& text)>;

} // namespace kelvo

#endif
