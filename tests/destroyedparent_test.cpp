// A browser window destroyed under the plugin's window, end to end: the test
// is the browser. It gives a real host (with the recording plugin, which
// paints every window it gets) a window of its own, destroys that window,
// which takes the host's form and the plugin's window with it, and then
// gives the host a window again. The plugin must be given a window that
// exists, shown in the browser's new window with what it drew.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "clientbase/monotonicclock.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const int kWaitMs = 20000;
const unsigned kWidth = 240, kHeight = 160;
const char kColour[] = "3366CC";

int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

class DestroyedParent : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* name = getenv("DISPLAY");
        ASSERT_NE(name, nullptr) << "these tests need an X server (DISPLAY)";
        // Asking about windows that are gone is what these tests do.
        XSetErrorHandler(ignoreErrors);
        d = XOpenDisplay(name);
        ASSERT_NE(d, nullptr);
        session.launch().toolkitArgs = {"-display", name};
        ASSERT_TRUE(session.start()) << session.failure();
        session.connection().setTimeout(kWaitMs);
        ASSERT_TRUE(createInstance(session.connection(), 1, {{"draw", kColour}}));
    }

    void TearDown() override
    {
        if (session.process().isRunning())
            quitCleanly(session);
        if (d) {
            for (Window w : made)
                XDestroyWindow(d, w);
            XCloseDisplay(d);
        }
    }

    Window makeBrowserWindow(int x, int y)
    {
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
        // Told when windows come and go in it, which is what waitUntil waits on.
        attributes.event_mask = SubstructureNotifyMask;
        Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapWindow(d, w);
        XSync(d, False);
        made.push_back(w);
        return w;
    }

    // The host has carried out its X requests before it answers: it waits
    // for the server when it reparents and asks it about the form, and the
    // plugin waits for it after painting.
    NPError setWindow(Window window)
    {
        nppSetWindowRequest r;
        r.instanceId = 1;
        r.window = static_cast<uint32_t>(window);
        r.width = kWidth;
        r.height = kHeight;
        NPError error = -1;
        EXPECT_EQ(session.connection().nppSetWindow(r, &error), callStatus::ok);
        return error;
    }

    // Until `done` holds, checked again whenever the server reports a change
    // in the browser's windows, for at most kWaitMs.
    bool waitUntil(const std::function<bool()>& done)
    {
        const long long end = nowMs() + kWaitMs;
        while (!done()) {
            const long long left = end - nowMs();
            if (left <= 0)
                return false;
            if (XPending(d) == 0) {
                pollfd fd = {ConnectionNumber(d), POLLIN, 0};
                poll(&fd, 1, int(left));
            }
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
            }
        }
        return true;
    }

    std::vector<logRecord> setWindowCalls() { return session.log().events("NPP_SetWindow"); }

    bool exists(Window w)
    {
        XWindowAttributes a;
        return w != None && XGetWindowAttributes(d, w, &a) != 0;
    }

    std::vector<Window> childrenOf(Window w)
    {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(d, w, &root, &parent, &children, &count)) {
            result.assign(children, children + count);
            if (children)
                XFree(children);
        }
        return result;
    }

    // Pixels of `w` that are not the plugin's colour.
    int wrongPixels(Window w)
    {
        XColor colour;
        const unsigned long rgb = strtoul(kColour, nullptr, 16);
        colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
        colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
        colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour))
            return -1;
        // Held while raising and reading, so that no other window covers it.
        XGrabServer(d);
        XRaiseWindow(d, w);
        XSync(d, False);
        XImage* image = XGetImage(d, w, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        // Back to the bottom: what other programs showed is on top again.
        XLowerWindow(d, w);
        XUngrabServer(d);
        XSync(d, False);
        if (!image)
            return -1;
        int wrong = 0;
        for (unsigned y = 0; y < kHeight; ++y)
            for (unsigned x = 0; x < kWidth; ++x)
                wrong += XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) != colour.pixel;
        XDestroyImage(image);
        return wrong;
    }

    hostSession session;
    Display* d = nullptr;
    std::vector<Window> made;
};

// After the browser destroyed window A under the plugin, the next window,
// whichever it is, gives the plugin a window that exists (the plugin hears
// first that its old one is gone); the last, B, holds the host's form with
// that window in it, painted by the plugin. Window 0 in between, the
// browser taking the window away itself, ends the same.
TEST_F(DestroyedParent, TheNextWindowGivesThePluginALiveWindowAgain)
{
    const struct {
        const char* name;
        bool againA; // the destroyed window is given once more first
        bool zero;   // the window is taken away first
    } cases[] = {
        {"a new window at once", false, false},
        {"the destroyed window again, then a new one", true, false},
        {"window 0, then a new one", false, true},
    };
    int column = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Window a = makeBrowserWindow(20 + column, 620);
        const Window b = makeBrowserWindow(20 + column, 800);
        column += kWidth + 20;
        ASSERT_EQ(setWindow(a), NPERR_NO_ERROR);
        const Window first = static_cast<Window>(setWindowCalls().back().num("window", 0));
        ASSERT_TRUE(exists(first));
        ASSERT_EQ(childrenOf(a).size(), 1u);

        XDestroyWindow(d, a);
        XSync(d, False);
        ASSERT_FALSE(exists(first)) << "the plugin's window outlived the browser's window";
        const size_t before = setWindowCalls().size();
        if (c.againA) {
            ASSERT_EQ(setWindow(a), NPERR_NO_ERROR);
        }
        if (c.zero) {
            ASSERT_EQ(setWindow(None), NPERR_NO_ERROR);
        }
        ASSERT_EQ(setWindow(b), NPERR_NO_ERROR);

        const std::vector<logRecord> calls = setWindowCalls();
        ASSERT_GT(calls.size(), before);
        for (size_t i = before; i < calls.size(); ++i) {
            const Window given = static_cast<Window>(calls[i].num("window", 0));
            if (given != None) {
                EXPECT_TRUE(exists(given)) << "the plugin was given a window that is gone: " << calls[i].line;
            }
        }
        const Window now = static_cast<Window>(calls.back().num("window", 0));
        ASSERT_TRUE(exists(now)) << calls.back().line;
        EXPECT_NE(now, first);
        const std::vector<Window> forms = childrenOf(b);
        ASSERT_EQ(forms.size(), 1u) << "the browser's new window holds no form";
        EXPECT_EQ(childrenOf(forms[0]), std::vector<Window>{now});
        XWindowAttributes attributes;
        ASSERT_TRUE(XGetWindowAttributes(d, now, &attributes));
        EXPECT_EQ(attributes.map_state, IsViewable);
        EXPECT_EQ(wrongPixels(b), 0) << "pixels of the new window not in the plugin's colour";

        // Taken away, it leaves the browser's window, once the host's
        // requests have reached the server (it does not wait for them here).
        ASSERT_EQ(setWindow(None), NPERR_NO_ERROR);
        EXPECT_TRUE(waitUntil([&] { return childrenOf(b).empty(); }))
            << "the form stayed in the browser's window";
    }
}

} // namespace
