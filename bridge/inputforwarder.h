// Sends the pointer and key events the browser hands the bridge on to the
// plugin's windows in the off-screen surface, as the server would have
// delivered them: to the deepest window at the position that (or whose
// ancestor) selected the event, with coordinates relative to that window
// and `subwindow` the child on the way down. Events made this way carry
// send_event; programs that drop synthetic input (xterm unless its
// allowSendEvents resource is set) do not see them.
#ifndef KELVO_BRIDGE_INPUTFORWARDER_H
#define KELVO_BRIDGE_INPUTFORWARDER_H

#include <X11/Xlib.h>

namespace kelvo {
namespace bridge {

class inputForwarder {
public:
    // Forwards `event` (coordinates relative to the plugin area) into
    // `surface`, the window at (originX, originY) on the root window.
    // False when no window there selected it.
    static bool forward(Display* display, Window surface, int originX, int originY, const XEvent& event,
                        int pointerX, int pointerY);
    // The mask a client selects to get events of `type`.
    static long maskOf(int type, unsigned state);
};

} // namespace bridge
} // namespace kelvo

#endif
