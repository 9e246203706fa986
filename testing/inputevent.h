// Key and button events made by hand, as a browser's window would get them
// from the server, for sending on to a hosted plugin.
#ifndef KELVO_TESTING_INPUTEVENT_H
#define KELVO_TESTING_INPUTEVENT_H

#include <X11/Xlib.h>

namespace kelvo {

// A KeyPress/KeyRelease (`detail` the keycode) or ButtonPress/ButtonRelease
// (`detail` the button) for window `to` on `display`, at `time`, with the
// pointer at (17, 23) in it and (170, 230) on the screen of `root`.
XEvent inputEvent(Display* display, Window root, int type, Window to, unsigned state, unsigned detail,
                  Time time);

} // namespace kelvo

#endif
