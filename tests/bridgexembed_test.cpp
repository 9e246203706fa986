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

long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Checks `done` until it holds or `ms` pass.
bool waitFor(const std::function<bool()>& done, int ms = 20000)
{
    const long long deadline = nowMs() + ms;
    for (;;) {
        if (done()) return true;
        if (nowMs() > deadline) return false;
        usleep(20000);
    }
}

struct box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Runs a program to its end; its exit status, and its output in *out.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out)
{
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(p[1]);
    char chunk[4096];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;) out->append(chunk, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An embed of the page: its id, MIME type and parameters.
struct embed {
    std::string id;
    std::string type;
    std::vector<std::pair<std::string, std::string>> parameters;
};

class xembedInBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHome.made());
        ASSERT_TRUE(mX.start()) << mX.failure();
        mkdir(mHome.path("run").c_str(), 0700);
        mLog.setPath(mHome.path("plugin.log"));
    }

    void install(const std::string& plugin)
    {
        std::string out;
        ASSERT_EQ(run({KELVO_BRIDGE_TOOL, "install", plugin}, {"HOME=" + mHome.path()}, &out), 0) << out;
    }

    void startBrowser()
    {
        std::string why;
        ASSERT_TRUE(mBrowser.start({"DISPLAY=" + mX.name(), "HOME=" + mHome.path(),
                                    "XDG_CACHE_HOME=" + mHome.path("cache"),
                                    "XDG_DATA_HOME=" + mHome.path("data"),
                                    "XDG_RUNTIME_DIR=" + mHome.path("run"),
                                    "KELVO_RECORD_LOG=" + mLog.path()},
                                   &why))
            << why;
    }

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

    box rect(const std::string& id)
    {
        std::istringstream in(mBrowser.ask("rect " + id));
        std::string word;
        box b;
        in >> word >> b.x >> b.y >> b.width >> b.height;
        return b;
    }

    // The share of the box's pixels on the screen that have colour rgb.
    double share(const box& b, unsigned long rgb)
    {
        Display* d = mX.display();
        XImage* image = XGetImage(d, DefaultRootWindow(d), b.x, b.y, unsigned(b.width), unsigned(b.height),
                                  AllPlanes, ZPixmap);
        if (!image) return 0;
        long same = 0;
        for (int y = 0; y < b.height; ++y)
            for (int x = 0; x < b.width; ++x)
                same += (XGetPixel(image, x, y) & 0xffffff) == rgb;
        XDestroyImage(image);
        return double(same) / (double(b.width) * b.height);
    }

    // The colour of one pixel of the screen, for failure messages.
    unsigned long pixelAt(int x, int y)
    {
        Display* d = mX.display();
        XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return ~0ul;
        const unsigned long rgb = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return rgb;
    }

    void click(int x, int y)
    {
        Display* d = mX.display();
        XTestFakeMotionEvent(d, -1, x, y, 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XFlush(d);
    }

    void key(KeySym sym)
    {
        Display* d = mX.display();
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
    }

    // Waits until the plugins' log satisfies `done`; on failure, the log.
    ::testing::AssertionResult logged(const std::function<bool(recordingLog&)>& done, const char* what)
    {
        if (waitFor([&] { mLog.reload(); return done(mLog); }))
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

    std::string field() { return mBrowser.ask("js document.getElementById('field').value"); }

    scratchDirectory mHome{"kelvo-bridgexembed"};
    privateXServer mX;
    webkitBrowser mBrowser;
    recordingLog mLog;
    int mPages = 0;
};

long long lastNum(recordingLog& log, const char* event, const char* key)
{
    const auto records = log.events(event);
    return records.empty() ? -1 : records.back().num(key);
}

#define NEEDS_GTK_PLUGIN()                                                                           \
    if (kGtkPlugin[0] == '\0')                                                                     \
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
    load({{"g", "application/x-kelvo-gtkplug", {{"colour", "20c040"}, {"colour2", "3050c0"}, {"tick_ms", "150"}}}});
    const box area = rect("g"), text = rect("field");
    ASSERT_EQ(area.width, 200);
    ASSERT_TRUE(logged([](recordingLog& l) { return l.count("embedded") > 0; }, "the plug embedded"));
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "paint", "width") == 200 && lastNum(l, "paint", "height") == 150; },
                       "a paint at the embed's size"));
    // Each colour fills the area in turn, more than once.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(waitFor([&] { return share(area, kGreen) > 0.95; }))
            << share(area, kGreen) << ", at the middle " << std::hex << pixelAt(area.x + 100, area.y + 75);
        EXPECT_TRUE(waitFor([&] { return share(area, kBlue) > 0.95; }))
            << share(area, kBlue) << ", at the middle " << std::hex << pixelAt(area.x + 100, area.y + 75);
    }

    click(area.x + 30, area.y + 20);
    ASSERT_TRUE(logged([](recordingLog& l) { return lastNum(l, "click", "count") == 1 && lastNum(l, "focus", "in") == 1; },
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
        ASSERT_TRUE(logged([&](recordingLog& l) { return lastFocus(l, st.clicked) == 4 && lastFocus(l, st.other) != 4; },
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
