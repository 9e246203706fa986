/*
 * Runs a plugin host against a private X server and plays the user's part with synthetic input.
 * start() must succeed before the other calls, since they use its display, host connection and
 * window; create() and giveWindow() then set up an instance, the pointer and key methods send
 * input, and until() waits for the effect to show in the plugin's log. mSession is declared after
 * mServer, so it is destroyed first, while the server still runs.
 */
#include "testing/screensession.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "testing/hostrequests.h"

namespace kelvo {

namespace {

// The plugin's windows come and go under the test's feet.
int ignoreErrors(Display*, XErrorEvent*)
{
    // Xlib's default handler would end the test process on a protocol error. The value returned
    // here is ignored.
    return 0;
}

} // namespace

::testing::AssertionResult screenSession::start(const std::string& plugin, unsigned width, unsigned height,
                                                long events)
{
    // The handler belongs to the whole process, not to one display, and stays set after this
    // session.
    XSetErrorHandler(ignoreErrors);
    if (!mServer.start())
        return ::testing::AssertionFailure() << mServer.failure();
    mSession.launch().pluginPath = plugin;
    // The display name exists only once the server has started, and the host must get it in its
    // environment before it is launched.
    mSession.launch().environment.push_back("DISPLAY=" + mServer.name());
    if (!mSession.start())
        return ::testing::AssertionFailure() << mSession.failure();
    mSession.connection().setTimeout(kWaitMs);
    Display* d = display();
    XSetWindowAttributes a;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    // Override-redirect keeps any window manager from placing or framing the window, so it stays
    // at (0, 0).
    a.override_redirect = True;
    a.event_mask = events;
    // The server reads just the attributes named in the mask; the rest of `a` is uninitialised, so
    // a new attribute needs its mask bit too.
    mBrowser = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, mBrowser);
    // The round trip makes sure the window exists before its id is handed to the host, which talks
    // to the server on another connection.
    XSync(d, False);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult screenSession::create(uint16_t id, std::vector<embedParameter> parameters)
{
    return createInstance(connection(), id, std::move(parameters));
}

::testing::AssertionResult screenSession::giveWindow(uint16_t id, uint32_t width, uint32_t height)
{
    nppSetWindowRequest r;
    r.instanceId = id;
    r.window = static_cast<uint32_t>(mBrowser);
    r.width = width;
    r.height = height;
    // Starts as an error, so a call that never fills it in cannot pass for success.
    npErrorCode error = 1;
    const callStatus status = connection().nppSetWindow(r, &error);
    if (status != callStatus::ok || error != kNpErrNoError)
        return ::testing::AssertionFailure()
               << "NPP_SetWindow: " << callStatusName(status) << ", error " << error;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult screenSession::until(const std::function<bool(recordingLog&)>& done,
                                                const char* what)
{
    ::testing::AssertionResult result = serveUntilLogged(
        mSession, [&](recordingLog& l) { return l.reload(), done(l); }, what, kWaitMs);
    // The log is read again here, so the message also shows lines written after the last check.
    if (!result) {
        result << "; the plugin's log:";
        for (const logRecord& r : log().reload())
            result << "\n  " << r.line;
    }
    return result;
}

void screenSession::pointerTo(int x, int y)
{
    Display* d = display();
    int rootX = 0, rootY = 0;
    Window child;
    // XTest takes root coordinates. With the window at the root's origin (10, 20) maps to itself,
    // but the translation also holds if the window moves.
    XTranslateCoordinates(d, mBrowser, DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), rootX, rootY, CurrentTime);
    // Waits until the server has handled the motion, not until the plugin has reacted; use until()
    // for that.
    XSync(d, False);
}

void screenSession::click()
{
    // Presses and releases button 1 wherever the pointer is now, so pointerTo() comes first.
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XSync(display(), False);
}

void screenSession::clickAt(int x, int y)
{
    pointerTo(x, y);
    click();
}

void screenSession::press(KeySym keysym, bool shift)
{
    Display* d = display();
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    // A keysym maps to a physical key without its modifiers: XK_a and XK_A give the same code, so
    // a capital needs `shift`.
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
}

} // namespace kelvo
