// Where the keyboard focus goes with plugins that need XEmbed: a plug that
// tabs out of its last (or first) widget gives the focus back to the
// browser's window, which gets the Tab to move on with; several instances
// in one browser's window each get the focus when clicked, and that window
// gaining the focus gives it to the one that had it last. The test is the
// browser, on an X server of its own, with real input through XTest.
#include <gtest/gtest.h>

#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "clientbase/monotonicclock.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/privatexserver.h"
#include "testing/screensession.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const int kWaitMs = 20000;
const unsigned kBrowserWidth = 240;
const unsigned kBrowserHeight = 160;
// The protocol's focus messages, as the plugins log them.
const long long kFocusIn = 4;
const long long kFocusOut = 5;

#ifdef KELVO_GTKPLUG_PLUGIN
const char* const kGtkPlugin = KELVO_GTKPLUG_PLUGIN;
#else
const char* const kGtkPlugin = "";
#endif

// A host with `plugin` on a screen of the test's own and the browser's
// window mapped there; the browser's window hears keys sent to it.
class focusSession : public screenSession {
public:
    ::testing::AssertionResult start(const std::string& plugin)
    {
        return screenSession::start(plugin, kBrowserWidth, kBrowserHeight, KeyPressMask | KeyReleaseMask);
    }

    void focusTo(Window window)
    {
        XSetInputFocus(display(), window, RevertToNone, CurrentTime);
        XSync(display(), False);
    }
    Window focus()
    {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display(), &focus, &revert);
        return focus;
    }

    // The next key press another client sent the browser's window, within
    // the wait; the host is served meanwhile. False when none came.
    bool sentKeyPress(XKeyEvent* key)
    {
        const long long end = nowMs() + kWaitMs;
        bool found = false;
        serveUntilLogged(
            session(),
            [&](recordingLog&) {
                XEvent e;
                while (!found && XCheckTypedWindowEvent(display(), browser(), KeyPress, &e))
                    if (e.xkey.send_event) {
                        *key = e.xkey;
                        found = true;
                    }
                return found || nowMs() > end;
            },
            "a key sent to the browser's window", kWaitMs);
        return found;
    }
    void dropEvents()
    {
        XSync(display(), False);
        XEvent e;
        while (XCheckWindowEvent(display(), browser(), KeyPressMask | KeyReleaseMask, &e)) {}
    }
};

// How a plugin's log says its plug has, and has lost, the focus.
struct plugKind {
    const char* name;
    const char* plugin;
    std::function<bool(recordingLog&)> focused;
    std::function<bool(recordingLog&)> unfocused;
};

long long lastXembed(recordingLog& l, long long a, long long b, const std::string& name = "")
{
    long long last = -1;
    for (const logRecord& r : l.events("xembed"))
        if ((r.num("message") == a || r.num("message") == b) && r.text("name") == name)
            last = r.num("message");
    return last;
}

long long lastFocus(recordingLog& l)
{
    const auto records = l.events("focus");
    return records.empty() ? -1 : records.back().num("in");
}

std::vector<plugKind> plugKinds()
{
    std::vector<plugKind> kinds;
    kinds.push_back({"the plain Xlib client", KELVO_XLIBPLUG_PLUGIN,
                     [](recordingLog& l) { return lastXembed(l, kFocusIn, kFocusOut) == kFocusIn; },
                     [](recordingLog& l) { return lastXembed(l, kFocusIn, kFocusOut) == kFocusOut; }});
    if (kGtkPlugin[0])
        kinds.push_back({"the GTK2 plug", kGtkPlugin, [](recordingLog& l) { return lastFocus(l) == 1; },
                         [](recordingLog& l) { return lastFocus(l) == 0; }});
    return kinds;
}

// Tab (and Shift+Tab) past the plug's one field: the plug tells the socket
// (XEMBED_FOCUS_NEXT, XEMBED_FOCUS_PREV; GTK does so of itself), the X focus
// goes back to the browser's window, the plug hears that it lost the focus,
// and the browser's window gets the Tab, with Shift for backwards, to move
// its own focus on. The next key typed is the browser's: the plug is not
// holding the focus. A click gives it back to the plug.
TEST(XEmbedFocus, TabOutOfThePlugGivesTheFocusBackToTheBrowser)
{
    for (const plugKind& kind : plugKinds()) {
        SCOPED_TRACE(kind.name);
        focusSession t;
        ASSERT_TRUE(t.start(kind.plugin));
        ASSERT_TRUE(t.create(1, {}));
        ASSERT_TRUE(t.giveWindow(1, 120, 80));
        ASSERT_TRUE(t.until([](recordingLog& l) { return l.count("paint") > 0; }, "a paint"));
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
            t.clickAt(40, 30);
            ASSERT_TRUE(t.until(kind.focused, "the plug focused after the click"));
            Window socket = t.focus();
            ASSERT_NE(socket, t.browser()) << "the click did not give the socket the focus";
            t.dropEvents();
            const size_t keys = t.log().count("key");
            t.press(XK_Tab, backwards);
            // (GTK takes its widget's focus away before it tells the socket.)
            ASSERT_TRUE(t.until([&](recordingLog& l) { return kind.unfocused(l) && t.focus() == t.browser(); },
                                "the plug's focus out and the X focus at the browser's window"));
            const size_t afterTab = t.log().count("key");
            EXPECT_GT(afterTab, keys) << "the plug did not get the Tab";
            XKeyEvent tab;
            ASSERT_TRUE(t.sentKeyPress(&tab));
            EXPECT_EQ(XLookupKeysym(&tab, 0), static_cast<KeySym>(XK_Tab));
            EXPECT_EQ(tab.state & ShiftMask, backwards ? ShiftMask : 0u);
            EXPECT_EQ(tab.window, t.browser());
            // With the pointer beside the plug: the browser's key.
            t.pointerTo(200, 120);
            t.press(XK_a);
            XEvent e;
            ASSERT_TRUE(t.until(
                [&](recordingLog&) {
                    return XCheckTypedWindowEvent(t.display(), t.browser(), KeyPress, &e) && !e.xkey.send_event;
                },
                "the next key at the browser's window"));
            EXPECT_EQ(t.log().count("key"), afterTab) << "a key after the Tab reached the plug";
            EXPECT_EQ(t.focus(), t.browser());
        }
        quitCleanly(t.session());
    }
}

// Two instances in one browser's window: the first fills it, the second
// lies over its top left corner. Each click focuses that plug (the other
// hears focus out); once the focus has left the window, the window gaining
// it again gives it to the plug clicked last, not to the first instance's.
// When that instance goes, its socket's watch of the window passes to the
// other's.
TEST(XEmbedFocus, SeveralInstancesInOneWindowFocusTheOneClicked)
{
    focusSession t;
    ASSERT_TRUE(t.start(KELVO_XLIBPLUG_PLUGIN));
    ASSERT_TRUE(t.create(1, {{"name", "big"}, {"colour", "c04020"}}));
    ASSERT_TRUE(t.create(2, {{"name", "small"}, {"colour", "2040c0"}}));
    ASSERT_TRUE(t.giveWindow(1, kBrowserWidth, kBrowserHeight));
    ASSERT_TRUE(t.giveWindow(2, 100, 60));
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.count("paint") >= 2; }, "both plugs painted"));
    auto focused = [](const std::string& name) {
        return [name](recordingLog& l) { return lastXembed(l, kFocusIn, kFocusOut, name) == kFocusIn; };
    };
    auto unfocused = [](const std::string& name) {
        return [name](recordingLog& l) { return lastXembed(l, kFocusIn, kFocusOut, name) != kFocusIn; };
    };
    auto both = [](std::function<bool(recordingLog&)> a, std::function<bool(recordingLog&)> b) {
        return [a, b](recordingLog& l) { return a(l) && b(l); };
    };
    // Away and back: the window's focus goes to the plug clicked last.
    auto awayAndBack = [&](const std::string& last, const std::string& other) {
        t.focusTo(DefaultRootWindow(t.display()));
        ASSERT_TRUE(t.until(both(unfocused(last), unfocused(other)), "both plugs unfocused"));
        t.focusTo(t.browser());
        ASSERT_TRUE(t.until(focused(last), "the plug clicked last focused again"));
        EXPECT_TRUE(unfocused(other)(t.log()));
        // A key typed with the pointer over the first one's plug reaches
        // the focused one.
        const size_t keys = t.log().count("key");
        t.press(XK_b);
        ASSERT_TRUE(t.until([&](recordingLog& l) { return l.count("key") > keys; }, "the key"));
        EXPECT_EQ(t.log().events("key").back().text("name"), last);
    };

    t.clickAt(30, 20);
    ASSERT_TRUE(t.until(focused("small"), "the small plug focused"));
    EXPECT_EQ(t.log().events("click").back().text("name"), "small");
    EXPECT_TRUE(unfocused("big")(t.log()));
    t.pointerTo(200, 120);
    awayAndBack("small", "big");

    t.clickAt(180, 110);
    ASSERT_TRUE(t.until(both(focused("big"), unfocused("small")), "the big plug focused, the small one not"));
    t.pointerTo(200, 120);
    awayAndBack("big", "small");

    // The first instance, whose socket watched the window, goes.
    byteVector saved;
    ASSERT_EQ(t.connection().nppDestroy(1, &saved), callStatus::ok);
    t.focusTo(DefaultRootWindow(t.display()));
    t.focusTo(t.browser());
    ASSERT_TRUE(t.until(focused("small"), "the small plug focused with the window after the first went"));
    quitCleanly(t.session());
}

} // namespace
