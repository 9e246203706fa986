// The bridge's own connection to the X server, beside the browser's: the
// plugin's windows are made, redirected, watched for damage and sent input
// on it, so that nothing of ours goes into the browser's event queue. One
// per browser process, opened with the first instance.
//
// Every call that may read from the connection is followed by drain(), so
// that no event waits in Xlib's queue while the watcher thread sees an idle
// descriptor.
#ifndef KELVO_BRIDGE_OFFSCREENDISPLAY_H
#define KELVO_BRIDGE_OFFSCREENDISPLAY_H

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <string>

namespace kelvo {
namespace bridge {

class offscreenDisplay {
public:
    // Null when there is no X server, or it lacks Composite or Damage; the
    // reason in *why.
    static offscreenDisplay* open(std::string* why);
    ~offscreenDisplay();
    offscreenDisplay(const offscreenDisplay&) = delete;
    offscreenDisplay& operator=(const offscreenDisplay&) = delete;

    Display* display() const { return mDisplay; }
    int fd() const { return ConnectionNumber(mDisplay); }

    // Damage handles and who hears of them.
    void watchDamage(unsigned long damage, std::function<void()> changed);
    void unwatchDamage(unsigned long damage);
    // Handles every event that has arrived.
    void drain();
    // Events have been read from the connection (into Xlib's queue, or
    // the layers below it) that drain() has not handled, while the
    // descriptor shows nothing.
    bool holdsEvents();

private:
    explicit offscreenDisplay(Display* display, int damageEvent);
    void drainOnce();
    Display* mDisplay;
    int mDamageEvent;
    std::map<unsigned long, std::function<void()>> mDamage;
};

// Runs X requests on the bridge's display with its errors caught instead of
// ending the browser (a window of the host may go at any moment; the
// browser's toolkit may well exit on any error): errors of other displays
// still go to the handler the browser set, which is back in place when the
// trap goes. Traps nest.
class xErrorTrap {
public:
    explicit xErrorTrap(Display* display);
    ~xErrorTrap();
    // Waits for the server; true when no error came since the trap was set.
    bool clean();

private:
    Display* mDisplay;
    Display* mOuter;
    int mErrors;
};

} // namespace bridge
} // namespace kelvo

#endif
