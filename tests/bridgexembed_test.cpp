// Plugins that need XEmbed through the bridge in a real QtWebKit browser
// (testing/bridgebrowser), on an X server of the test's own: the GTK2 test
// plugin and the plain Xlib XEmbed client, installed with kelvo-bridge as a
// user would. Their plug lives in the socket the host makes inside the
// bridge's off-screen window; the test clicks and types into the page with
// XTest, reads the page's pixels from the screen and the plugins' logs
// (KELVO_RECORD_LOG, which reaches the host through the browser's
// environment).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/privatexserver.h"
#include "testing/recordinglog.h"
#include "testing/scratchdirectory.h"
#include "testing/webkitbrowser.h"
#include "tests/bridgeinbrowser.h"

using namespace kelvo;

namespace {

#ifdef KELVO_GTKPLUG_PLUGIN
const char* const kGtkPlugin = KELVO_GTKPLUG_PLUGIN;
#else
const char* const kGtkPlugin = "";
#endif

const unsigned long kGreen = 0x20c040;
const unsigned long kBlue = 0x3050c0;
const unsigned long kRed = 0xc04020;

using bridgetest::box;
using bridgetest::run;
using bridgetest::waitFor;

// An embed of the page: its id, MIME type and parameters.
struct embed {
    std::string id;
    std::string type;
    std::vector<std::pair<std::string, std::string>> parameters;
};

class xembedInBridge : public bridgetest::bridgeInBrowser {
protected:
    // The shared fixture's home and X server, with no bridge installed: each
    // test installs the plugins it loads.
    void SetUp() override
    {
        prepare();
        mLog.setPath(mHome.path("plugin.log"));
    }

    // The plugins' log reaches the hosts through the browser's environment.
    void startBrowser() { bridgeInBrowser::startBrowser({"KELVO_RECORD_LOG=" + mLog.path()}); }

    // A page with the embeds side by side, 200x150 each, and a text field
    // below them; loaded.
    void load(const std::vector<embed>& embeds)
    {
        const std::string path = mHome.path("page" + std::to_string(mPages++) + ".html");
        std::ofstream html(path);
        html << "<html><body style=\"margin:0\">";
        for (const embed& e : embeds) {
            html << "<embed id=" << e.id << " type=\"" << e.type << "\" width=200 height=150";
            for (const auto& p : e.parameters)
                html << " " << p.first << "=\"" << p.second << "\"";
            html << ">";
        }
        html << "<br><input id=field style=\"width:200px;height:30px\"></body></html>\n";
        html.close();
        ASSERT_EQ(mBrowser.ask("load file://" + path), "loaded ok");
    }

    // The colour of one pixel of the screen, for failure messages.
    unsigned long pixelAt(int x, int y)
    {
        Display* d = mX.display();
        XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        const unsigned long rgb = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return rgb;
    }

    // Waits until the plugins' log satisfies `done`; on failure, the log.
    ::testing::AssertionResult logged(const std::function<bool(recordingLog&)>& done, const char* what)
    {
        if (waitFor([&] {
                mLog.reload();
                return done(mLog);
            }))
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "never logged: " << what << "; the plugins' log:";
        for (const logRecord& r : mLog.reload())
            failure << "\n  " << r.line;
        return failure;
    }

    // The top-level window that holds the X focus (the focus window or its
    // ancestor below the root); 0 for none.
    unsigned long focusWindowTop()
    {
        Display* d = mX.display();
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        for (Window w = focus; w != None && w != PointerRoot;) {
            Window root = None, parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root)
                return w;
            w = parent;
        }
        return 0;
    }

    void xlibPlugThroughTheBridge(const std::string& plugin, const std::string& hostPart);
    void tabOutOfTheGtkPlug(bool backwards, const char* field);

    recordingLog mLog;
};

long long lastNum(recordingLog& log, const char* event, const char* key)
{
    const auto records = log.events(event);
    return records.empty() ? -1 : records.back().num(key);
}

#define NEEDS_GTK_PLUGIN() \
    if (kGtkPlugin[0] == '\0') \
    GTEST_SKIP() << "no GTK2 test plugin in this build (no GTK2 development files)"

// The GTK2 plugin in the page: its plug painted at the embed's size, its
// g_timeout_add animation seen in the page (it paints the two colours on
// alternate frames), a real click counted at its place and focusing the
// plug through XEmbed while the X focus stays with the browser, real keys
// reaching it; a click into the page's field takes the plug's focus away
// and gives the page its keys.
TEST_F(xembedInBridge, GtkPlugDrawsAnimatesAndTakesClicksAndKeys)
{
    NEEDS_GTK_PLUGIN();
    install(kGtkPlugin);
    startBrowser();
    load({{"g",
           "application/x-kelvo-gtkplug",
           {{"colour", "20c040"}, {"colour2", "3050c0"}, {"tick_ms", "150"}}}});
    const box area = rect("g"), text = rect("field");
    ASSERT_EQ(area.width, 200);
    ASSERT_TRUE(logged([](recordingLog& l) { return l.count("embedded") > 0; }, "the plug embedded"));
    ASSERT_TRUE(logged(
        [](recordingLog& l) {
            return lastNum(l, "paint", "width") == 200 && lastNum(l, "paint", "height") == 150;
        },
        "a paint at the embed's size"));
    // Each colour fills the area in turn, more than once.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(waitFor([&] { return share(area, kGreen) > 0.95; }))
            << share(area, kGreen) << ", at the middle " << std::hex << pixelAt(area.x + 100, area.y + 75);
        EXPECT_TRUE(waitFor([&] { return share(area, kBlue) > 0.95; }))
            << share(area, kBlue) << ", at the middle " << std::hex << pixelAt(area.x + 100, area.y + 75);
    }

    click(area.x + 30, area.y + 20);
    ASSERT_TRUE(logged(
        [](recordingLog& l) { return lastNum(l, "click", "count") == 1 && lastNum(l, "focus", "in") == 1; },
        "the click and the plug's focus"));
    EXPECT_EQ(mLog.events("click").back().num("x"), 30);
    EXPECT_EQ(mLog.events("click").back().num("y"), 20);
    EXPECT_EQ(focusWindowTop(), mBrowser.window()) << "the X focus left the browser";
    key(XK_b);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "key", "count") == 1; }, "a key"));
    EXPECT_EQ(mLog.events("key").back().num("keyval"), XK_b);
    // Away from the plug: keys typed there go on to it while it has the focus.
    XTestFakeMotionEvent(mX.display(), -1, area.x + 260, area.y + 60, 0);
    key(XK_c);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "key", "count") == 2; }, "a second key"));
    EXPECT_EQ(mLog.events("key").back().num("keyval"), XK_c);

    click(text.x + 20, text.y + 10);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "focus", "in") == 0; }, "the plug's focus out"));
    key(XK_q);
    EXPECT_TRUE(waitFor([&] { return field() == "js q"; })) << field();
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    mLog.reload();
    EXPECT_EQ(lastNum(mLog, "key", "count"), 2);
    EXPECT_EQ(focusWindowTop(), mBrowser.window());
}

// Real Tab keys out of the GTK plug's one widget (Shift+Tab backwards): the
// plug hears its focus go, the plugin in the bridge lets the focus go with
// it, and the page's next (previous) field, `field`, has the focus: the key
// typed next lands there and not in the plug.
void xembedInBridge::tabOutOfTheGtkPlug(bool backwards, const char* field)
{
    install(kGtkPlugin);
    startBrowser();
    const std::string style = "style=\"width:200px;height:30px\"";
    const std::string url = pageOf("<input id=before " + style +
                                   "><br><embed id=g type=\"application/x-kelvo-gtkplug\" "
                                   "width=200 height=150 colour=\"20c040\"><br><input id=after " +
                                   style + ">");
    ASSERT_EQ(mBrowser.ask("load " + url), "loaded ok");
    const box area = rect("g");
    ASSERT_TRUE(waitFor([&] { return share(area, kGreen) > 0.95; })) << share(area, kGreen);
    click(area.x + 30, area.y + 20);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "focus", "in") == 1; }, "the plug's focus"));
    key(XK_b);
    ASSERT_TRUE(logged([&](recordingLog& l) { return l.count("key") > 0; }, "a key in the plug"));

    Display* d = mX.display();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), tab = XKeysymToKeycode(d, XK_Tab);
    if (backwards)
        XTestFakeKeyEvent(d, shift, True, 0);
    XTestFakeKeyEvent(d, tab, True, 0);
    XTestFakeKeyEvent(d, tab, False, 0);
    if (backwards)
        XTestFakeKeyEvent(d, shift, False, 0);
    XFlush(d);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "focus", "in") == 0; }, "the plug's focus out"));
    EXPECT_TRUE(waitFor([&] {
        return mBrowser.ask("js document.activeElement.id") == std::string("js ") + field;
    })) << mBrowser.ask("js document.activeElement.id");
    mLog.reload();
    const size_t keys = mLog.count("key");
    key(XK_q);
    const std::string value = std::string("js document.getElementById('") + field + "').value";
    EXPECT_TRUE(waitFor([&] { return mBrowser.ask(value) == "js q"; })) << mBrowser.ask(value);
    mLog.reload();
    EXPECT_EQ(mLog.count("key"), keys) << "a key after the tab-out reached the plug";
    EXPECT_EQ(focusWindowTop(), mBrowser.window());
}

TEST_F(xembedInBridge, TabOutOfTheGtkPlugMovesThePagesFocusToTheNextField)
{
    NEEDS_GTK_PLUGIN();
    tabOutOfTheGtkPlug(false, "after");
}

TEST_F(xembedInBridge, ShiftTabOutOfTheGtkPlugMovesThePagesFocusToThePreviousField)
{
    NEEDS_GTK_PLUGIN();
    tabOutOfTheGtkPlug(true, "before");
}

// The plain Xlib XEmbed client (no GTK anywhere) the same way: painted, a
// click counted at its place, a key, the X focus left with the browser; in
// the host of `hostPart` (a part of its path).
void xembedInBridge::xlibPlugThroughTheBridge(const std::string& plugin, const std::string& hostPart)
{
    install(plugin);
    startBrowser();
    load({{"x", "application/x-kelvo-xlibplug", {{"colour", "c04020"}}}});
    const box area = rect("x");
    ASSERT_TRUE(waitFor([&] { return share(area, kRed) > 0.95; })) << share(area, kRed);
    click(area.x + 30, area.y + 20);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "click", "count") == 1; }, "the click"));
    EXPECT_EQ(mLog.events("click").back().num("x"), 30);
    EXPECT_EQ(mLog.events("click").back().num("y"), 20);
    key(XK_b);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "key", "count") == 1; }, "a key"));
    EXPECT_EQ(focusWindowTop(), mBrowser.window()) << "the X focus left the browser";
    const std::vector<pid_t> running = mBrowser.children("kelvomotifwrapper");
    ASSERT_EQ(running.size(), 1u);
    char exe[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(running[0]) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_NE(std::string(exe).find(hostPart), std::string::npos) << exe;
}

TEST_F(xembedInBridge, XlibPlugDrawsAndTakesClicksAndKeys)
{
    xlibPlugThroughTheBridge(KELVO_XLIBPLUG_PLUGIN, "/motifwrapper/kelvomotifwrapper");
}

// Two XEmbed instances on one page: the one clicked has the focus (it hears
// focus in, the other focus out) and gets the keys; Escape hands the keys
// back to the page and ends the plug's focus.
TEST_F(xembedInBridge, TheInstanceClickedHasTheFocusAndTheKeys)
{
    install(KELVO_XLIBPLUG_PLUGIN);
    startBrowser();
    load({{"a", "application/x-kelvo-xlibplug", {{"colour", "c04020"}, {"name", "a"}}},
          {"b", "application/x-kelvo-xlibplug", {{"colour", "3050c0"}, {"name", "b"}}}});
    const box a = rect("a"), b = rect("b");
    ASSERT_TRUE(waitFor([&] { return share(a, kRed) > 0.95 && share(b, kBlue) > 0.95; }))
        << share(a, kRed) << " " << share(b, kBlue);
    auto lastFocus = [](recordingLog& l, const std::string& name) {
        long long last = -1;
        for (const logRecord& r : l.events("xembed"))
            if (r.text("name") == name && (r.num("message") == 4 || r.num("message") == 5))
                last = r.num("message");
        return last;
    };
    struct step {
        const box* area;
        const char* clicked;
        const char* other;
        KeySym key;
    };
    const step steps[] = {{&b, "b", "a", XK_x}, {&a, "a", "b", XK_y}, {&b, "b", "a", XK_z}};
    for (const step& st : steps) {
        SCOPED_TRACE(st.clicked);
        click(st.area->x + 40, st.area->y + 30);
        ASSERT_TRUE(logged(
            [&](recordingLog& l) { return lastFocus(l, st.clicked) == 4 && lastFocus(l, st.other) != 4; },
            "focus in for the plug clicked, none for the other"));
        const size_t keys = mLog.count("key");
        key(st.key);
        ASSERT_TRUE(logged([&](recordingLog& l) { return l.count("key") > keys; }, "the key"));
        EXPECT_EQ(mLog.events("key").back().text("name"), st.clicked);
        EXPECT_EQ(focusWindowTop(), mBrowser.window());
    }
    key(XK_Escape);
    ASSERT_TRUE(logged([&](recordingLog& l) { return lastFocus(l, "b") == 5; }, "focus out after Escape"));
    const size_t keys = mLog.count("key");
    key(XK_w);
    EXPECT_EQ(mBrowser.ask("ping"), "pong");
    mLog.reload();
    EXPECT_EQ(mLog.count("key"), keys) << "a key after Escape reached a plug";
}

TEST_F(xembedInBridge, ThirtyTwoBitXlibPlugDrawsAndTakesClicksAndKeys)
{
    if (std::string(KELVO_I386_HOST_PATH).empty() || access(KELVO_I386_HOST_PATH, X_OK) != 0 ||
        access(KELVO_I386_XLIBPLUG_PLUGIN, R_OK) != 0)
        GTEST_SKIP() << "the 32-bit host build is not there";
    xlibPlugThroughTheBridge(KELVO_I386_XLIBPLUG_PLUGIN, "/i386/");
}

} // namespace
