/*
 * Turns a browser event into a synthetic one for a window inside the surface, in three steps under
 * one error trap. The event type and state give a selection mask; a walk down from the surface
 * records the windows under the pointer with the pointer's position in each; a walk back up picks
 * the receiver by that mask. The event is then copied, readdressed and sent. No state is kept
 * between calls, so the window tree is asked for afresh each time.
 */
#include "bridge/inputforwarder.h"

#include <vector>

#include "bridge/offscreendisplay.h"

namespace kelvo {
namespace bridge {

long inputForwarder::maskOf(int type, unsigned state)
{
    switch (type) {
    case ButtonPress: return ButtonPressMask;
    case ButtonRelease: return ButtonReleaseMask;
    case KeyPress: return KeyPressMask;
    case KeyRelease: return KeyReleaseMask;
    case EnterNotify: return EnterWindowMask;
    case LeaveNotify: return LeaveWindowMask;
    case FocusIn:
    case FocusOut: return FocusChangeMask;
    case MotionNotify: {
        long mask = PointerMotionMask;
        // With only button 2 held the result is PointerMotionMask, ButtonMotionMask and
        // Button2MotionMask together, so a client that selected any one of them matches.
        if (state & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask))
            mask |= ButtonMotionMask;
        if (state & Button1Mask)
            mask |= Button1MotionMask;
        if (state & Button2Mask)
            mask |= Button2MotionMask;
        if (state & Button3Mask)
            mask |= Button3MotionMask;
        return mask;
    }
    default: return 0;
    }
}

bool inputForwarder::forward(Display* display, Window surface, int originX, int originY, const XEvent& event,
                             int pointerX, int pointerY)
{
    unsigned state = 0;
    switch (event.type) {
    case ButtonPress:
    case ButtonRelease: state = event.xbutton.state; break;
    case KeyPress:
    case KeyRelease: state = event.xkey.state; break;
    case MotionNotify: state = event.xmotion.state; break;
    case EnterNotify:
    case LeaveNotify: state = event.xcrossing.state; break;
    default: break;
    }
    const long mask = maskOf(event.type, state);
    if (!mask)
        return false;

    // A window may vanish between two requests; the trap turns that X error into a false return.
    xErrorTrap trap(display);
    // The windows from the surface down to the deepest one at the point.
    std::vector<Window> path{surface};
    std::vector<std::pair<int, int>> at{{pointerX, pointerY}};
    for (int depth = 0; depth < 64; ++depth) {
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(display, surface, path.back(), pointerX, pointerY, &x, &y, &child))
            break;
        at.back() = {x, y};
        if (child == None)
            break;
        path.push_back(child);
        // Keeps `at` in step with `path`; the next round fills in the position.
        at.push_back({0, 0});
    }
    // Up from the deepest window to the first that a client selected the
    // event on; a window's do-not-propagate mask stops the way up.
    int target = -1;
    for (int i = int(path.size()) - 1; i >= 0; --i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, path[i], &attributes))
            continue;
        // Tested before the do-not-propagate mask, which blocks only the ancestors, not the
        // window's own selection.
        if (attributes.all_event_masks & mask) {
            target = i;
            break;
        }
        if (attributes.do_not_propagate_mask & mask)
            break;
    }
    if (target < 0 || !trap.clean())
        return false;

    XEvent out = event;
    out.xany.display = display;
    out.xany.window = path[target];
    out.xany.send_event = True;
    // With a path of surface, A, B and target A this is B; with target B it is None.
    const Window sub = size_t(target) + 1 < path.size() ? path[target + 1] : None;
    const Window root = DefaultRootWindow(display);
    const int x = at[target].first, y = at[target].second;
    // Origin -20000 and pointer 30 give -19970.
    const int rootX = originX + pointerX, rootY = originY + pointerY;
    // The same fields in each kind of event that carries them.
    auto place = [&](auto& e) {
        e.root = root;
        e.subwindow = sub;
        e.x = x;
        e.y = y;
        e.x_root = rootX;
        e.y_root = rootY;
        e.same_screen = True;
    };
    switch (event.type) {
    case ButtonPress:
    case ButtonRelease: place(out.xbutton); break;
    case KeyPress:
    case KeyRelease: place(out.xkey); break;
    case MotionNotify: place(out.xmotion); break;
    case EnterNotify:
    case LeaveNotify: place(out.xcrossing); break;
    // Focus events have no position fields, so only the common ones change.
    default: break;
    }
    // Propagation is off because the walk above has already chosen the receiver.
    XSendEvent(display, path[target], False, mask, &out);
    return trap.clean();
}

} // namespace bridge
} // namespace kelvo
