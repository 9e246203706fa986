// Where the bridge says that the watcher's once-a-second look (the
// backstop, descriptorWatcher::kLookMs) found work that no wake-up had
// brought: a message or an X event read into memory, where no poll of the
// descriptor saw it, and that nothing asked the main thread to serve. Each
// such find is a lost wake-up that the backstop made good a second late;
// none should ever happen. The lines go to the file that
// KELVO_BRIDGE_BACKSTOP_LOG names in the browser's environment, if any.
#ifndef KELVO_BRIDGE_BACKSTOPLOG_H
#define KELVO_BRIDGE_BACKSTOPLOG_H

namespace kelvo {
namespace bridge {

class backstopLog {
public:
    // `what` found held work (the host's connection, the bridge's display).
    static void found(const char* what);
};

} // namespace bridge
} // namespace kelvo

#endif
