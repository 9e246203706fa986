#include "bridge/offscreendisplay.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace kelvo {
namespace bridge {

offscreenDisplay* offscreenDisplay::open(std::string* why)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        if (why)
            *why = "no connection to the X server";
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(display, &event, &error) ||
        !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
        if (why)
            *why = "the X server has no Composite extension (0.2 or later)";
        XCloseDisplay(display);
        return nullptr;
    }
    int damageEvent = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &error)) {
        if (why)
            *why = "the X server has no Damage extension";
        XCloseDisplay(display);
        return nullptr;
    }
    return new offscreenDisplay(display, damageEvent);
}

offscreenDisplay::offscreenDisplay(Display* display, int damageEvent)
    : mDisplay(display), mDamageEvent(damageEvent)
{
}

offscreenDisplay::~offscreenDisplay()
{
    XCloseDisplay(mDisplay);
}

void offscreenDisplay::watchDamage(unsigned long damage, std::function<void()> changed)
{
    mDamage[damage] = std::move(changed);
}

void offscreenDisplay::unwatchDamage(unsigned long damage)
{
    mDamage.erase(damage);
}

void offscreenDisplay::drain()
{
    // The trap's last round trip may read more events into the queue, where
    // no wake-up from the descriptor would ever bring them: served too.
    do {
        drainOnce();
    } while (XQLength(mDisplay) > 0);
}

bool offscreenDisplay::holdsEvents()
{
    pollfd p{fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0)
        return false;
    // With nothing to read on the descriptor, this only moves what the
    // layers below Xlib hold into its queue.
    return XEventsQueued(mDisplay, QueuedAfterReading) > 0;
}

void offscreenDisplay::drainOnce()
{
    xErrorTrap trap(mDisplay);
    while (XPending(mDisplay)) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type != mDamageEvent + XDamageNotify)
            continue;
        const XDamageNotifyEvent& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
        // Report again on the next change, whatever it is: the browser is
        // asked to repaint the whole area.
        auto found = mDamage.find(notify.damage);
        if (found != mDamage.end()) {
            XDamageSubtract(mDisplay, notify.damage, None, None);
            std::function<void()> changed = found->second;
            changed();
        }
    }
}

namespace {
// The trap's state: one trap at a time, on the main thread.
Display* gTrapped = nullptr;
int gTrappedErrors = 0;
int (*gOuterHandler)(Display*, XErrorEvent*) = nullptr;

int countError(Display* display, XErrorEvent* error)
{
    if (display == gTrapped) {
        ++gTrappedErrors;
        return 0;
    }
    // The browser's own connection: its handler decides.
    return gOuterHandler ? gOuterHandler(display, error) : 0;
}
} // namespace

xErrorTrap::xErrorTrap(Display* display) : mDisplay(display), mOuter(gTrapped)
{
    if (!mOuter) {
        gOuterHandler = XSetErrorHandler(countError);
        gTrapped = mDisplay;
    }
    XSync(mDisplay, False);
    mErrors = gTrappedErrors;
}

xErrorTrap::~xErrorTrap()
{
    XSync(mDisplay, False);
    if (!mOuter) {
        XSetErrorHandler(gOuterHandler);
        gTrapped = nullptr;
    }
}

bool xErrorTrap::clean()
{
    XSync(mDisplay, False);
    return gTrappedErrors == mErrors;
}

} // namespace bridge
} // namespace kelvo
