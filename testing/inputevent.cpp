#include "testing/inputevent.h"

#include <string.h>

namespace kelvo {

XEvent inputEvent(Display* display, Window root, int type, Window to, unsigned state, unsigned detail,
                  Time time)
{
    XEvent e;
    memset(&e, 0, sizeof e);
    // Key and button events share their layout up to the detail field.
    e.xkey.type = type;
    e.xkey.display = display;
    e.xkey.window = to;
    e.xkey.root = root;
    e.xkey.subwindow = None;
    e.xkey.time = time;
    e.xkey.x = 17;
    e.xkey.y = 23;
    e.xkey.x_root = 170;
    e.xkey.y_root = 230;
    e.xkey.state = state;
    e.xkey.same_screen = True;
    if (type == KeyPress || type == KeyRelease)
        e.xkey.keycode = detail;
    else
        e.xbutton.button = detail;
    return e;
}

} // namespace kelvo
