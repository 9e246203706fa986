// The real plugin and the browser through the bridge, in a real QtWebKit
// browser: the plugin's calls reach the browser's own functions and their
// answers come back to the plugin (the recording test plugin logs what it
// got), and the events the plugin gets carry the browser's screen
// coordinates.
#include "tests/bridgeinbrowser.h"

#include <X11/Xlib.h>

using namespace kelvo;
using namespace kelvo::bridgetest;

namespace {

// A value of the recording plugin's log, %XX decoded; "" when the line or
// the key is not there.
std::string logValue(const std::string& log, const std::string& linePrefix, const std::string& key)
{
    const size_t line = log.find(linePrefix);
    if (line == std::string::npos)
        return "";
    const std::string text = log.substr(line, log.find('\n', line) - line);
    const size_t at = text.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size() + 2;
    const std::string raw = text.substr(from, text.find(' ', from) - from);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += char(strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

class bridgePluginCalls : public bridgeToRecordingPlugin {};

TEST_F(bridgePluginCalls, UserAgentAndGetValueAreTheBrowsersAnswers)
{
    // The user agent is the page's (the test browser sets it);
    // NPNVjavascriptEnabledBool (4) is one of the variables the host passes
    // on to the browser, which says yes (a host or bridge that kept it
    // would leave the plugin's buffer as it was and say error).
    const char* agents[] = {"KelvoTestAgent/1.0 (first; with spaces)", "another-agent/2"};
    start();
    for (const char* agent : agents) {
        SCOPED_TRACE(agent);
        ASSERT_EQ(mBrowser.ask(std::string("agent ") + agent), "agent ok");
        // The calls are made inside the plugin's NPP_New, while the bridge
        // waits for nothing: they are served from the browser's main loop.
        load(pageOf("<embed type=\"application/x-kelvo-test\" width=200 height=100 "
                    "on_new=\"uagent;getvalue:4\">"));
        ASSERT_TRUE(waitFor([&] { return log().find("NPN_GetValue inst=1 var=4") != std::string::npos; }))
            << log();
        EXPECT_EQ(logValue(log(), "NPN_UAgent inst=1", "result"), agent) << log();
        EXPECT_EQ(logValue(log(), "NPN_GetValue inst=1 var=4", "result"), "0") << log();
        EXPECT_EQ(logValue(log(), "NPN_GetValue inst=1 var=4", "value"), "01eeeeeeeeeeeeee") << log();
        // Away, so that the next page has a host (and a log) of its own.
        const std::vector<pid_t> running = hosts();
        load("file://" + mHome.path("blank.html"));
        ASSERT_TRUE(waitFor([&] { return hosts().empty() && (running.empty() || kill(running[0], 0) != 0); }));
        std::ofstream(logPath(), std::ios::trunc).flush();
    }
}

// Every window from `window` down, with the position of each relative to
// `window`.
void windowsBelow(Display* d, Window window, std::vector<Window>* out)
{
    out->push_back(window);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i)
        windowsBelow(d, children[i], out);
    if (children)
        XFree(children);
}

TEST_F(bridgePluginCalls, ForwardedPointerEventsCarryTheBrowsersScreenCoordinates)
{
    // The area lies away from the screen's corner, so that its own
    // coordinates and the screen's differ.
    start();
    load(pageOf("<div style=\"height:70px\"></div><embed id=r style=\"margin-left:90px\" "
                "type=\"application/x-kelvo-test\" width=200 height=120 draw=30a050>"));
    const box area = rect("r");
    ASSERT_GT(area.x, 50);
    ASSERT_GT(area.y, 50);
    ASSERT_TRUE(waitFor([&] { return share(area, kGreen) > 0.9; })) << "share " << share(area, kGreen);
    // The plugin's windows are in the bridge's surface, a top-level window
    // off the screen. This client watches the pointer's motion on all of
    // them, as the plugin would (a menu it pops up goes to x_root, y_root).
    Display* d = mX.display();
    std::vector<Window> watched;
    Window root, parent, *tops = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(d, DefaultRootWindow(d), &root, &parent, &tops, &count));
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, tops[i], &a) && a.x == -20000 && a.y == -20000)
            windowsBelow(d, tops[i], &watched);
    }
    if (tops)
        XFree(tops);
    ASSERT_GT(watched.size(), 1u) << "no surface with the plugin's window in it";
    for (Window w : watched)
        XSelectInput(d, w, PointerMotionMask);
    XSync(d, False);
    const int x = area.x + 40, y = area.y + 30;
    XEvent motion;
    bool seen = false;
    std::string last = "none"; // the last forwarded motion's root coordinates
    ASSERT_TRUE(waitFor([&] {
        // Moved again each round: the browser passes on motion it sees.
        XTestFakeMotionEvent(d, -1, x + (seen ? 0 : 1), y, 0);
        XTestFakeMotionEvent(d, -1, x, y, 0);
        XSync(d, False);
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MotionNotify && e.xmotion.send_event)
                last = std::to_string(e.xmotion.x_root) + "," + std::to_string(e.xmotion.y_root);
            if (e.type == MotionNotify && e.xmotion.send_event && e.xmotion.x_root == x) {
                motion = e;
                seen = true;
            }
        }
        return seen;
    })) << "no forwarded motion at the pointer's place "
        << x << "," << y << "; the last at " << last;
    EXPECT_EQ(motion.xmotion.x_root, x);
    EXPECT_EQ(motion.xmotion.y_root, y);
    // The window's own coordinates are the plugin's.
    int wx = 0, wy = 0;
    Window child;
    XTranslateCoordinates(d, motion.xmotion.window, watched[0], motion.xmotion.x, motion.xmotion.y, &wx, &wy,
                          &child);
    EXPECT_EQ(wx, 40);
    EXPECT_EQ(wy, 30);
}

} // namespace
