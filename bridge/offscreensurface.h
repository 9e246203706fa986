// The window the host gets as the plugin's window: a top-level window of
// the bridge's own, far off the screen (so that no real pointer reaches it)
// and redirected with XComposite, so that the server keeps its pixels,
// the host's and the plugin's child windows included, in a pixmap of its
// own. The browser's drawable is filled from it server-side (XCopyArea);
// XDamage says when the plugin drew something.
#ifndef KELVO_BRIDGE_OFFSCREENSURFACE_H
#define KELVO_BRIDGE_OFFSCREENSURFACE_H

#include <X11/Xlib.h>

#include <functional>

#include "bridge/offscreendisplay.h"

namespace kelvo {
namespace bridge {

class offscreenSurface {
public:
    // Where the window lies: off every screen.
    static constexpr int kOffscreen = -20000;

    offscreenSurface(offscreenDisplay& display, unsigned width, unsigned height, std::function<void()> damaged);
    ~offscreenSurface();
    offscreenSurface(const offscreenSurface&) = delete;
    offscreenSurface& operator=(const offscreenSurface&) = delete;

    Window window() const { return mWindow; }
    unsigned width() const { return mWidth; }
    unsigned height() const { return mHeight; }
    void resize(unsigned width, unsigned height);

    // Copies the rectangle (in the plugin's coordinates) into `drawable` of
    // the browser's connection `browser` at the same place.
    void copyTo(Display* browser, GC gc, Drawable drawable, int x, int y, unsigned width, unsigned height);

private:
    offscreenDisplay& mDisplay;
    Window mWindow;
    unsigned long mDamage;
    unsigned mWidth;
    unsigned mHeight;
};

} // namespace bridge
} // namespace kelvo

#endif
