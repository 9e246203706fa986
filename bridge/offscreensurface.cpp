#include "bridge/offscreensurface.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

namespace kelvo {
namespace bridge {

offscreenSurface::offscreenSurface(offscreenDisplay& display, unsigned width, unsigned height,
                                   std::function<void()> damaged)
    : mDisplay(display), mWindow(None), mDamage(None), mWidth(width ? width : 1), mHeight(height ? height : 1)
{
    Display* d = mDisplay.display();
    xErrorTrap trap(d);
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(d, screen);
    mWindow =
        XCreateWindow(d, RootWindow(d, screen), kOffscreen, kOffscreen, mWidth, mHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XCompositeRedirectWindow(d, mWindow, CompositeRedirectManual);
    mDamage = XDamageCreate(d, mWindow, XDamageReportNonEmpty);
    mDisplay.watchDamage(mDamage, std::move(damaged));
    XMapWindow(d, mWindow);
    XSync(d, False);
    mDisplay.drain();
}

offscreenSurface::~offscreenSurface()
{
    Display* d = mDisplay.display();
    mDisplay.unwatchDamage(mDamage);
    {
        xErrorTrap trap(d);
        XDamageDestroy(d, mDamage);
        XDestroyWindow(d, mWindow);
    }
    mDisplay.drain();
}

void offscreenSurface::resize(unsigned width, unsigned height)
{
    if (!width || !height || (width == mWidth && height == mHeight))
        return;
    mWidth = width;
    mHeight = height;
    xErrorTrap trap(mDisplay.display());
    XResizeWindow(mDisplay.display(), mWindow, width, height);
    XFlush(mDisplay.display());
}

void offscreenSurface::copyTo(Display* browser, GC gc, Drawable drawable, int x, int y, unsigned width,
                              unsigned height)
{
    // The copy runs on the browser's own connection: the browser reads its
    // drawable back after the event, on that connection, so the copy is
    // done by then without a round trip of ours. The window's id is valid
    // on every connection.
    XCopyArea(browser, mWindow, drawable, gc, x, y, width, height, x, y);
}

} // namespace bridge
} // namespace kelvo
