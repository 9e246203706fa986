// GTK2 in the host's global scope, started on the host's display, for
// plugins that take GTK's functions from the browser and expect it to be
// started already, as a GTK browser would have it. Loaded only for a plugin
// that asks for it (libraryImports), after GLib and before the plugin.
#ifndef KELVO_GTKTOOLKIT_H
#define KELVO_GTKTOOLKIT_H

#include <X11/Xlib.h>

namespace kelvo {

class gtkToolkit {
public:
    gtkToolkit() = default;
    gtkToolkit(const gtkToolkit&) = delete;
    gtkToolkit& operator=(const gtkToolkit&) = delete;

    // Opens GTK2 with its symbols global and starts it on the display the
    // host's toolkit uses (GTK opens a connection of its own). The host's
    // X error handler, which swallows every error, stays in force: GTK's
    // own, which it installs, would end the process on an error of a
    // window that went (a plug whose socket went first).
    bool load(Display* display);

private:
    void* mLibrary = nullptr;
};

extern gtkToolkit gtkLibrary;

} // namespace kelvo

#endif
