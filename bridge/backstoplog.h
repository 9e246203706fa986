// Where the bridge says that one of its watcher's backstops made good a
// lost wake-up: the once-a-second look (descriptorWatcher::kLookMs) found
// work that had been read into memory, where no poll of the descriptor saw
// it, and that nothing had asked the main thread to serve; or a call the
// watcher posted to the main thread never came (the browser dropped it, or
// its main loop was away that long) and was posted again (kRepostMs). Each
// costs the plugin up to a second; none should happen. The lines go to the
// file that KELVO_BRIDGE_BACKSTOP_LOG names in the browser's environment,
// if any.
#ifndef KELVO_BRIDGE_BACKSTOPLOG_H
#define KELVO_BRIDGE_BACKSTOPLOG_H

namespace kelvo {
namespace bridge {

class backstopLog {
public:
    // What was lost (a message from the host, an X event of the bridge's
    // display), and how it was found.
    static void found(const char* what, const char* how);
};

} // namespace bridge
} // namespace kelvo

#endif
