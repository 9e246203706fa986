// Plugin windows end to end: the test is the browser. It makes its own X
// windows on the display the host runs on, hands them to a real host process
// over the pipes, and checks what the X server says about the windows the host
// puts into them and about the key and button events the host sends there.
//
// The host's X requests reach the server in their own time, independent of
// its replies on the pipe. A barrier instance, with a drawing area of its own
// in a window of its own, gives the point from which everything the host did
// before is visible: a button press sent to its drawing area comes back to
// its browser window only after the host has handled everything before it,
// and the host's requests reach the server in the order it made them.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "testing/bytevectors.h"
#include "testing/hostsession.h"
#include "testing/inputevent.h"
#include "testing/keymapextension.h"

using namespace kelvo;

namespace {

// Guard of every wait; a wait that gets there has failed.
const int kWaitMs = 20000;

// X errors on the test's own connections (a window that is gone, mostly).
int gErrors = 0;

int countErrors(Display*, XErrorEvent*)
{
    gErrors++;
    return 0;
}

// ---------------------------------------------------------------------------
// Keys and the keyboard map

// clang-format off
#define KEY(k) {#k, XK_##k}
// clang-format on

// Reach the browser whatever the state (but for Control and Mod1, which send
// every key anyway).
const keyCase kForwardedKeys[] = {
    KEY(Escape),  KEY(Left),      KEY(Up),        KEY(Right),     KEY(Down),       KEY(Prior),    KEY(Next),
    KEY(Home),    KEY(End),       KEY(Begin),     KEY(KP_F1),     KEY(KP_Home),    KEY(KP_Begin), KEY(F1),
    KEY(F2),      KEY(F3),        KEY(F4),        KEY(F5),        KEY(F6),         KEY(F7),       KEY(F8),
    KEY(F9),      KEY(F10),       KEY(F11),       KEY(F12),       KEY(F13),        KEY(F14),      KEY(F15),
    KEY(F16),     KEY(F17),       KEY(F18),       KEY(F19),       KEY(F20),        KEY(F21),      KEY(F22),
    KEY(F23),     KEY(F24),       KEY(F25),       KEY(F26),       KEY(F27),        KEY(F28),      KEY(F29),
    KEY(F30),     KEY(F31),       KEY(F32),       KEY(F33),       KEY(F34),        KEY(F35),      KEY(Shift_L),
    KEY(Shift_R), KEY(Control_L), KEY(Control_R), KEY(Caps_Lock), KEY(Shift_Lock), KEY(Meta_L),   KEY(Meta_R),
    KEY(Alt_L),   KEY(Alt_R),     KEY(Super_L),   KEY(Super_R),   KEY(Hyper_L),    KEY(Hyper_R),
};

// Stay with the plugin unless Control or Mod1 is held.
const keyCase kKeptKeys[] = {
    KEY(a),      KEY(z),      KEY(1),         KEY(space),    KEY(Tab),      KEY(Return), KEY(BackSpace),
    KEY(Delete), KEY(Insert), KEY(KP_Insert), KEY(KP_Equal), KEY(KP_Enter), KEY(Pause),  KEY(Menu),
};

#undef KEY

// Keypad keys with the keysym Num Lock gives them as the second one.
const keyNeed kKeypadHome = {XK_KP_Home, XK_KP_7};
const keyNeed kKeypadInsert = {XK_KP_Insert, XK_KP_0};

// Every key the tests press.
std::vector<keyNeed> neededKeys()
{
    std::vector<keyNeed> needs;
    addKeys(&needs, kForwardedKeys);
    addKeys(&needs, kKeptKeys);
    needs.push_back(kKeypadHome);
    needs.push_back(kKeypadInsert);
    return needs;
}

// Adds the keys before any host opens the display, and keeps a connection
// for the whole program: a server that loses its last client resets, and
// its keyboard map with it.
class keymapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        XSetErrorHandler(countErrors);
        mDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(mDisplay, nullptr) << "these tests need an X server (DISPLAY)";
        provideKeys(mDisplay, neededKeys());
    }
    void TearDown() override
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
        mDisplay = nullptr;
    }

private:
    Display* mDisplay = nullptr;
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new keymapEnvironment);

// ---------------------------------------------------------------------------
// The X server's view

struct geometry {
    int x, y;
    unsigned width, height;
    bool operator==(const geometry& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

std::ostream& operator<<(std::ostream& os, const geometry& g)
{
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

bool isInput(const XEvent& e)
{
    return e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease;
}

long maskFor(int type)
{
    switch (type) {
    case KeyPress: return KeyPressMask;
    case KeyRelease: return KeyReleaseMask;
    case ButtonPress: return ButtonPressMask;
    default: return ButtonReleaseMask;
    }
}

const char* typeName(int type)
{
    switch (type) {
    case KeyPress: return "press";
    case KeyRelease: return "release";
    case ButtonPress: return "button press";
    default: return "button release";
    }
}

struct stateCase {
    const char* name;
    unsigned state;
};

// ---------------------------------------------------------------------------
// Fixture: a host with the recording plugin, three browser windows and the
// barrier instance

struct instance {
    uint16_t id = 0;
    int inst = -1; // the plugin's number for it in the log
};

class HostedWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* name = getenv("DISPLAY");
        ASSERT_NE(name, nullptr) << "these tests need an X server (DISPLAY)";
        d = XOpenDisplay(name);
        ASSERT_NE(d, nullptr);
        root = DefaultRootWindow(d);
        session.launch().toolkitArgs = {"-display", name};
        ASSERT_TRUE(session.start()) << session.failure();
        session.connection().setTimeout(kWaitMs);

        // Low on the screen, out of the way of the test programs that put
        // their windows at the top left.
        browser1 = makeBrowserWindow(20, 600, 600, 400);
        browser2 = makeBrowserWindow(660, 600, 600, 400);
        barrierBrowser = makeBrowserWindow(1240, 560, 30, 30);
        barrier = newInstance({});
        ASSERT_EQ(setWindow(barrier, barrierBrowser, 30, 30), NPERR_NO_ERROR);
        barrierPlugin = pluginWindowOf(barrier);
        ASSERT_NE(barrierPlugin, None);
        ASSERT_TRUE(settle());
        pending.clear();
        gErrors = 0;
    }

    void TearDown() override
    {
        if (!quitSent && session.process().isRunning()) {
            // Every test ends with a host that is still well and quits
            // cleanly.
            EXPECT_TRUE(session.connection().quit());
            hostExit e;
            EXPECT_TRUE(session.process().waitForExit(kWaitMs, &e));
            EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
        } else if (!quitSent) {
            ADD_FAILURE() << "the host ended during the test: " << session.process().exitStatus().describe();
        }
        if (d) {
            for (Window w : made)
                XDestroyWindow(d, w);
            XCloseDisplay(d);
        }
    }

    Window makeBrowserWindow(int x, int y, int width, int height)
    {
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
        attributes.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | SubstructureNotifyMask;
        Window w = XCreateWindow(d, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapWindow(d, w);
        XSync(d, False);
        made.push_back(w);
        return w;
    }

    // --- the pipe

    instance newInstance(const std::vector<std::pair<std::string, std::string>>& parameters)
    {
        nppNewRequest r;
        r.instanceId = nextId++;
        for (const auto& p : parameters)
            r.parameters.push_back({p.first, p.second});
        uint16_t result = 1;
        EXPECT_EQ(session.connection().nppNew(r, &result), callStatus::ok);
        EXPECT_EQ(result, 0);
        instance made;
        made.id = r.instanceId;
        std::vector<logRecord> news = session.log().events("NPP_New");
        if (!news.empty())
            made.inst = static_cast<int>(news.back().num("inst"));
        return made;
    }

    NPError setWindow(const instance& i, Window window, unsigned width, unsigned height)
    {
        nppSetWindowRequest r;
        r.instanceId = i.id;
        r.window = static_cast<uint32_t>(window);
        r.width = width;
        r.height = height;
        NPError error = -1;
        EXPECT_EQ(session.connection().nppSetWindow(r, &error), callStatus::ok);
        return error;
    }

    std::vector<logRecord> setWindowCalls(const instance& i)
    {
        std::vector<logRecord> calls;
        for (const logRecord& r : session.log().events("NPP_SetWindow"))
            if (r.num("inst") == i.inst)
                calls.push_back(r);
        return calls;
    }

    // The X window the plugin was given last; None when it got none.
    Window pluginWindowOf(const instance& i)
    {
        std::vector<logRecord> calls = setWindowCalls(i);
        if (calls.empty())
            return None;
        return static_cast<Window>(calls.back().num("window", 0));
    }

    // --- the display

    // Reads events into `pending` until one that `match` accepts has been
    // read (it is the last one then).
    bool readUntil(const std::function<bool(const XEvent&)>& match)
    {
        for (;;) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                pending.push_back(e);
                if (match(e))
                    return true;
            }
            pollfd p = {ConnectionNumber(d), POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                return false;
        }
    }

    // Returns once the X server has carried out everything the host did so
    // far: see the top of the file.
    bool settle()
    {
        XEvent e = inputEvent(ButtonPress, barrierPlugin, 0, Button1);
        send(e);
        const Time tag = e.xbutton.time;
        if (!readUntil([&](const XEvent& got) {
                return got.type == ButtonPress && got.xbutton.time == tag &&
                       got.xbutton.window == barrierBrowser;
            })) {
            ADD_FAILURE() << "the button press sent to the barrier instance's window never came "
                             "back to its browser window";
            return false;
        }
        pending.pop_back();
        XSync(d, False);
        return true;
    }

    // Takes the input events read so far out of `pending`.
    std::vector<XEvent> takeInput()
    {
        std::vector<XEvent> input, rest;
        for (const XEvent& e : pending)
            (isInput(e) ? input : rest).push_back(e);
        pending = rest;
        return input;
    }

    // Takes the notices of windows reparented into `parent` out of `pending`
    // and counts those for `child`.
    int takeReparentsInto(Window parent, Window child)
    {
        int n = 0;
        std::vector<XEvent> rest;
        for (const XEvent& e : pending) {
            if (e.type == ReparentNotify && e.xreparent.event == parent && e.xreparent.parent == parent) {
                if (e.xreparent.window == child)
                    n++;
            } else {
                rest.push_back(e);
            }
        }
        pending = rest;
        return n;
    }

    std::vector<Window> childrenOf(Window w)
    {
        Window r, parent, *children = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(d, w, &r, &parent, &children, &count)) {
            result.assign(children, children + count);
            if (children)
                XFree(children);
        }
        return result;
    }

    geometry geometryOf(Window w)
    {
        Window r;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border, depth;
        XGetGeometry(d, w, &r, &x, &y, &width, &height, &border, &depth);
        return {x, y, width, height};
    }

    bool exists(Window w)
    {
        XWindowAttributes a;
        return XGetWindowAttributes(d, w, &a) != 0;
    }

    // The only form in `browser`, None unless there is exactly one child.
    Window formIn(Window browser)
    {
        std::vector<Window> children = childrenOf(browser);
        return children.size() == 1 ? children[0] : None;
    }

    // Browser window → one form → the plugin's window, both at the size
    // asked and shown.
    void expectHosted(Window browser, Window plugin, unsigned width, unsigned height)
    {
        Window form = formIn(browser);
        ASSERT_NE(form, None) << "not one form in the browser window but " << childrenOf(browser).size()
                              << " windows";
        EXPECT_NE(form, plugin);
        EXPECT_EQ(childrenOf(form), std::vector<Window>{plugin});
        EXPECT_EQ(geometryOf(form), (geometry{0, 0, width, height}));
        EXPECT_EQ(geometryOf(plugin), (geometry{0, 0, width, height}));
        XWindowAttributes formAttributes, pluginAttributes;
        ASSERT_TRUE(XGetWindowAttributes(d, form, &formAttributes));
        ASSERT_TRUE(XGetWindowAttributes(d, plugin, &pluginAttributes));
        EXPECT_TRUE(formAttributes.override_redirect);
        EXPECT_EQ(formAttributes.map_state, IsViewable);
        EXPECT_EQ(pluginAttributes.map_state, IsViewable);
    }

    // --- input

    // A key or button event for window `to`; key and button events share
    // their layout up to the detail field. Each gets a time of its own, by
    // which it is known again when the host passes it on.
    XEvent inputEvent(int type, Window to, unsigned state, unsigned detail)
    {
        return kelvo::inputEvent(d, root, type, to, state, detail, ++clock);
    }

    // Delivers the event to its window as the X server delivers input: to
    // the client that selected it there, the host.
    void send(XEvent e) { XSendEvent(d, e.xany.window, False, maskFor(e.type), &e); }

    // Sends `e`, then a button press to the same window, which the host
    // always passes on, and returns every input event that reached the
    // browser's windows before that button press came back. A failure to get
    // the button press back is fatal.
    void passOn(const XEvent& e, std::vector<XEvent>* arrived)
    {
        send(e);
        XEvent after = inputEvent(ButtonPress, e.xany.window, 0, Button1);
        send(after);
        const Time tag = after.xbutton.time;
        ASSERT_TRUE(readUntil([&](const XEvent& got) {
            return got.type == ButtonPress && got.xbutton.time == tag;
        })) << "a button press on the plugin's window never reached the browser";
        pending.pop_back();
        *arrived = takeInput();
    }

    // `sent` reaches the browser once, as the host passes it on: sent to
    // `browser` and carrying its id, everything else as it was.
    void expectForwarded(const XEvent& sent, Window browser)
    {
        std::vector<XEvent> arrived;
        ASSERT_NO_FATAL_FAILURE(passOn(sent, &arrived));
        if (arrived.size() != 1) {
            ADD_FAILURE() << arrived.size() << " events reached the browser, not one";
            return;
        }
        const XKeyEvent& got = arrived[0].xkey;
        EXPECT_EQ(got.type, sent.type);
        EXPECT_TRUE(got.send_event);
        EXPECT_EQ(got.window, browser);
        EXPECT_EQ(got.root, sent.xkey.root);
        EXPECT_EQ(got.subwindow, sent.xkey.subwindow);
        EXPECT_EQ(got.time, sent.xkey.time);
        EXPECT_EQ(got.x, sent.xkey.x);
        EXPECT_EQ(got.y, sent.xkey.y);
        EXPECT_EQ(got.x_root, sent.xkey.x_root);
        EXPECT_EQ(got.y_root, sent.xkey.y_root);
        EXPECT_EQ(got.state, sent.xkey.state);
        if (sent.type == KeyPress || sent.type == KeyRelease)
            EXPECT_EQ(got.keycode, sent.xkey.keycode);
        else
            EXPECT_EQ(arrived[0].xbutton.button, sent.xbutton.button);
    }

    // `sent` stays with the plugin: nothing reaches the browser.
    void expectKept(const XEvent& sent)
    {
        std::vector<XEvent> arrived;
        ASSERT_NO_FATAL_FAILURE(passOn(sent, &arrived));
        EXPECT_TRUE(arrived.empty()) << "the key reached the browser";
    }

    KeyCode keycode(KeySym first, KeySym second = NoSymbol) { return keycodeWithFirstKeysym(d, first, second); }

    hostSession session;
    Display* d = nullptr;
    Window root = None;
    Window browser1 = None;
    Window browser2 = None;
    Window barrierBrowser = None;
    instance barrier;
    Window barrierPlugin = None;
    std::vector<Window> made;
    std::vector<XEvent> pending;
    uint16_t nextId = 1;
    Time clock = 1000;
    bool quitSent = false;
};

// ---------------------------------------------------------------------------
// Giving, changing and taking away the window

TEST_F(HostedWindows, FirstWindowPutsAFormHoldingThePluginWindowIntoTheBrowserWindow)
{
    instance i = newInstance({});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());

    std::vector<logRecord> calls = setWindowCalls(i);
    ASSERT_EQ(calls.size(), 1u);
    const logRecord& call = calls[0];
    Window plugin = static_cast<Window>(call.num("window", 0));
    ASSERT_NE(plugin, None) << call.line;
    EXPECT_EQ(call.num("x"), 0);
    EXPECT_EQ(call.num("y"), 0);
    EXPECT_EQ(call.num("width"), 300);
    EXPECT_EQ(call.num("height"), 200);
    EXPECT_EQ(call.text("clip"), "0,0,0,0");
    EXPECT_EQ(call.num("type"), NPWindowTypeWindow);
    EXPECT_EQ(call.num("ws_type"), NP_SETWINDOW);
    EXPECT_EQ(call.num("display"), 1);

    expectHosted(browser1, plugin, 300, 200);
    EXPECT_EQ(takeReparentsInto(browser1, formIn(browser1)), 1);
    EXPECT_EQ(childrenOf(browser2).size(), 0u);
}

TEST_F(HostedWindows, SameWindowWithANewSizeOnlyResizes)
{
    instance i = newInstance({});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    Window plugin = pluginWindowOf(i);
    Window form = formIn(browser1);
    ASSERT_NE(form, None);
    takeReparentsInto(browser1, form);

    struct size {
        unsigned width, height;
    };
    size_t calls = 1;
    for (size s : {size{500, 120}, size{64, 48}, size{64, 48}, size{590, 390}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        ASSERT_EQ(setWindow(i, browser1, s.width, s.height), NPERR_NO_ERROR);
        ASSERT_TRUE(settle());
        std::vector<logRecord> log = setWindowCalls(i);
        ASSERT_EQ(log.size(), ++calls);
        EXPECT_EQ(static_cast<Window>(log.back().num("window", 0)), plugin);
        EXPECT_EQ(log.back().num("width"), s.width);
        EXPECT_EQ(log.back().num("height"), s.height);
        EXPECT_EQ(formIn(browser1), form) << "not the same form";
        expectHosted(browser1, plugin, s.width, s.height);
        EXPECT_EQ(takeReparentsInto(browser1, form), 0);
    }
}

TEST_F(HostedWindows, AnotherBrowserWindowMovesTheFormAndKeepsThePluginWindow)
{
    instance i = newInstance({});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    Window plugin = pluginWindowOf(i);
    Window form = formIn(browser1);
    ASSERT_NE(form, None);
    takeReparentsInto(browser1, form);

    struct step {
        const char* what;
        Window into, leftEmpty;
        unsigned width, height;
    };
    const step steps[] = {
        {"into the second window", browser2, browser1, 320, 240},
        {"back into the first", browser1, browser2, 200, 100},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(setWindow(i, s.into, s.width, s.height), NPERR_NO_ERROR);
        ASSERT_TRUE(settle());
        EXPECT_EQ(pluginWindowOf(i), plugin);
        EXPECT_TRUE(childrenOf(s.leftEmpty).empty());
        EXPECT_EQ(formIn(s.into), form) << "not the same form";
        expectHosted(s.into, plugin, s.width, s.height);
        EXPECT_EQ(takeReparentsInto(s.into, form), 1);
    }
    EXPECT_EQ(gErrors, 0);
}

TEST_F(HostedWindows, WindowZeroTellsThePluginThenRemovesTheWidgets)
{
    instance i = newInstance({});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    Window plugin = pluginWindowOf(i);
    Window form = formIn(browser1);
    ASSERT_NE(form, None);

    ASSERT_EQ(setWindow(i, 0, 250, 150), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    std::vector<logRecord> calls = setWindowCalls(i);
    ASSERT_EQ(calls.size(), 2u);
    const logRecord& call = calls[1];
    EXPECT_FALSE(call.isNull("npwindow")) << "no NPWindow at all: " << call.line;
    EXPECT_EQ(call.num("window", -1), 0) << call.line;
    EXPECT_EQ(call.num("width"), 250);
    EXPECT_EQ(call.num("height"), 150);
    EXPECT_EQ(call.num("type"), NPWindowTypeWindow);
    EXPECT_EQ(call.num("ws"), 1);
    EXPECT_EQ(call.num("ws_type"), NP_SETWINDOW);
    EXPECT_EQ(call.num("display"), 1);
    EXPECT_EQ(call.num("visual"), 1);
    EXPECT_EQ(static_cast<Colormap>(call.num("colormap")), DefaultColormap(d, DefaultScreen(d)));
    EXPECT_EQ(call.num("depth"), DefaultDepth(d, DefaultScreen(d)));

    EXPECT_TRUE(childrenOf(browser1).empty());
    EXPECT_FALSE(exists(plugin));
    EXPECT_FALSE(exists(form));

    // Nothing to take away a second time: the plugin is not called.
    ASSERT_EQ(setWindow(i, 0, 250, 150), NPERR_NO_ERROR);
    EXPECT_EQ(setWindowCalls(i).size(), 2u);

    // A later window is a new drawing area.
    ASSERT_EQ(setWindow(i, browser1, 120, 90), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    Window again = pluginWindowOf(i);
    EXPECT_NE(again, None);
    EXPECT_NE(again, plugin);
    expectHosted(browser1, again, 120, 90);
}

TEST_F(HostedWindows, PluginErrorIsStillAnsweredZeroAndTheWindowStays)
{
    instance i = newInstance({{"setwindow", "error:1"}});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    ASSERT_EQ(setWindowCalls(i).size(), 1u);
    Window plugin = pluginWindowOf(i);
    expectHosted(browser1, plugin, 300, 200);

    ASSERT_EQ(setWindow(i, browser2, 150, 100), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(childrenOf(browser1).empty());
    expectHosted(browser2, plugin, 150, 100);

    // Taken away all the same.
    ASSERT_EQ(setWindow(i, 0, 150, 100), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    EXPECT_EQ(setWindowCalls(i).size(), 3u);
    EXPECT_TRUE(childrenOf(browser2).empty());
    EXPECT_FALSE(exists(plugin));
}

// The browser may destroy its window before it tells the host. The host's
// requests on it then fail; the host carries on, and the plugin window can be
// given again.
TEST_F(HostedWindows, BrowserWindowThatIsGoneCostsTheHostNothing)
{
    struct step {
        const char* what;
        bool attachFirst; // put the plugin window in before the browser's window goes
    };
    for (step s :
         {step{"destroyed under the plugin window", true}, step{"gone before the first window", false}}) {
        SCOPED_TRACE(s.what);
        instance i = newInstance({});
        Window doomed = makeBrowserWindow(300, 300, 200, 200);
        Window first = None;
        if (s.attachFirst) {
            ASSERT_EQ(setWindow(i, doomed, 150, 100), NPERR_NO_ERROR);
            ASSERT_TRUE(settle());
            first = pluginWindowOf(i);
            expectHosted(doomed, first, 150, 100);
        }
        XDestroyWindow(d, doomed);
        XSync(d, False);
        if (s.attachFirst) {
            EXPECT_FALSE(exists(first)) << "went with the browser's window";
        }

        ASSERT_EQ(setWindow(i, doomed, 180, 120), NPERR_NO_ERROR);
        ASSERT_TRUE(settle()) << "the host no longer serves its X events";
        Window current = pluginWindowOf(i);
        ASSERT_NE(current, None);
        if (s.attachFirst) {
            // The plugin heard that its window went and got a new one, in
            // no browser window while this one is gone.
            const std::vector<logRecord> calls = setWindowCalls(i);
            ASSERT_GE(calls.size(), 3u);
            EXPECT_EQ(calls[calls.size() - 2].num("window", -1), 0);
            EXPECT_NE(current, first);
            EXPECT_TRUE(exists(current));
            // Taken away: the plugin is told.
            ASSERT_EQ(setWindow(i, 0, 180, 120), NPERR_NO_ERROR);
            ASSERT_TRUE(settle());
            EXPECT_EQ(setWindowCalls(i).back().num("window", -1), 0);
        }

        ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
        ASSERT_TRUE(settle());
        Window now = pluginWindowOf(i);
        if (s.attachFirst) {
            EXPECT_NE(now, first) << "a new window after the old one was taken away";
        } else {
            EXPECT_EQ(now, current) << "the window the plugin got moves on";
        }
        expectHosted(browser1, now, 300, 200);
        XEvent e = inputEvent(ButtonPress, now, 0, Button1);
        ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));

        byteVector saved;
        ASSERT_EQ(session.connection().nppDestroy(i.id, &saved), callStatus::ok);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(childrenOf(browser1).empty());
    }
}

// The request's layout: instance id at 0, window at 2, eight bytes the host
// does not read, width at 14 and height at 18.
TEST_F(HostedWindows, SetWindowRequestNeedsAKnownInstanceAndTwentyTwoBytes)
{
    instance i = newInstance({});
    auto payload = [&](uint16_t id, Window window, uint32_t width, uint32_t height, size_t length) {
        byteVector p;
        put16(p, id);
        put32(p, static_cast<uint32_t>(window));
        // Would give x 16 and y 32 to a host that read them.
        put32(p, 16);
        put32(p, 32);
        put32(p, width);
        put32(p, height);
        put32(p, 0xEEEEEEEE);
        p.resize(length);
        return p;
    };
    const uint16_t unknown = 0x7A7A;

    struct refused {
        const char* what;
        byteVector payload;
        NPError reply;
    };
    const refused cases[] = {
        {"21 bytes", payload(i.id, browser1, 300, 200, 21), NPERR_GENERIC_ERROR},
        {"an unknown instance", payload(unknown, browser1, 300, 200, 22), NPERR_INVALID_INSTANCE_ERROR},
        {"an unknown instance in 21 bytes", payload(unknown, browser1, 300, 200, 21),
         NPERR_INVALID_INSTANCE_ERROR},
        {"one byte", payload(i.id, browser1, 300, 200, 1), NPERR_INVALID_INSTANCE_ERROR},
        {"no payload", {}, NPERR_INVALID_INSTANCE_ERROR},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        byteVector reply;
        ASSERT_EQ(session.connection().callRaw(msgNppSetWindow, c.payload, &reply), callStatus::ok);
        NPError error = -1;
        ASSERT_TRUE(parseNppSetWindowReply(reply, &error)) << reply.size() << " reply bytes";
        EXPECT_EQ(error, c.reply);
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(setWindowCalls(i).empty());
    EXPECT_TRUE(childrenOf(browser1).empty());

    struct accepted {
        size_t length;
        Window window;
        unsigned width, height;
    };
    const accepted sets[] = {
        {22, browser1, 0x123, 0x145},
        {26, browser2, 0x111, 0x0AB}, // a longer payload is read as far as it goes
    };
    for (const accepted& s : sets) {
        SCOPED_TRACE(std::to_string(s.length) + " bytes");
        byteVector reply;
        ASSERT_EQ(session.connection().callRaw(msgNppSetWindow,
                                               payload(i.id, s.window, s.width, s.height, s.length), &reply),
                  callStatus::ok);
        NPError error = -1;
        ASSERT_TRUE(parseNppSetWindowReply(reply, &error));
        EXPECT_EQ(error, NPERR_NO_ERROR);
        ASSERT_TRUE(settle());
        std::vector<logRecord> calls = setWindowCalls(i);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().num("x"), 0);
        EXPECT_EQ(calls.back().num("y"), 0);
        EXPECT_EQ(calls.back().num("width"), s.width);
        EXPECT_EQ(calls.back().num("height"), s.height);
        expectHosted(s.window, pluginWindowOf(i), s.width, s.height);
    }
    EXPECT_EQ(setWindowCalls(i).size(), 2u);
}

// ---------------------------------------------------------------------------
// What the plugin draws is seen in the browser's window

class ScreenGrab {
public:
    explicit ScreenGrab(Display* d) : mDisplay(d)
    {
        XGrabServer(d);
        XSync(d, False);
    }
    ~ScreenGrab()
    {
        XUngrabServer(mDisplay);
        XSync(mDisplay, False);
    }

private:
    Display* mDisplay;
};

TEST_F(HostedWindows, WhatThePluginDrawsShowsInTheBrowserWindow)
{
    instance i = newInstance({{"draw", "33CC99"}});
    XColor colour;
    colour.red = 0x33 * 257;
    colour.green = 0xCC * 257;
    colour.blue = 0x99 * 257;
    colour.flags = DoRed | DoGreen | DoBlue;
    ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour));
    const unsigned long black = BlackPixel(d, DefaultScreen(d));
    ASSERT_NE(colour.pixel, black);

    struct step {
        const char* what;
        Window into, other;
        unsigned width, height;
    };
    const step steps[] = {
        {"first window", browser1, browser2, 200, 120},
        {"moved and grown", browser2, browser1, 450, 300},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(setWindow(i, s.into, s.width, s.height), NPERR_NO_ERROR);
        ASSERT_TRUE(settle());
        // Held while raising and reading, so that no other client's window
        // covers ours in between; the host is not needed meanwhile.
        ScreenGrab grab(d);
        for (Window w : {s.into, s.other}) {
            XRaiseWindow(d, w);
            XSync(d, False);
            XImage* image = XGetImage(d, w, 0, 0, 600, 400, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            int wrong = 0;
            std::string first;
            for (int y = 0; y < 400; y++) {
                for (int x = 0; x < 600; x++) {
                    bool inside =
                        w == s.into && x < static_cast<int>(s.width) && y < static_cast<int>(s.height);
                    unsigned long expected = inside ? colour.pixel : black;
                    unsigned long got = XGetPixel(image, x, y);
                    if (got != expected && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got);
                }
            }
            XDestroyImage(image);
            // Back to the bottom: what other programs showed is on top again.
            XLowerWindow(d, w);
            EXPECT_EQ(wrong, 0) << (w == s.into ? "the window shown in" : "the window left") << ", first at "
                                << first;
        }
    }
}

// ---------------------------------------------------------------------------
// Input tunnelling

class Tunnelling : public HostedWindows {
protected:
    void SetUp() override
    {
        HostedWindows::SetUp();
        if (HasFatalFailure())
            return;
        tunnelled = newInstance({});
        ASSERT_EQ(setWindow(tunnelled, browser1, 300, 200), NPERR_NO_ERROR);
        plugin = pluginWindowOf(tunnelled);
        ASSERT_NE(plugin, None);
        ASSERT_TRUE(settle());
        pending.clear();
    }

    instance tunnelled;
    Window plugin = None;
};

const stateCase kPlainStates[] = {
    {"alone", 0},
    {"with Shift", ShiftMask},
    {"with Lock and Mod2", LockMask | Mod2Mask},
};

const stateCase kBrowserStates[] = {
    {"with Control", ControlMask},
    {"with Mod1", Mod1Mask},
    {"with Control and Shift", ControlMask | ShiftMask},
};

TEST_F(Tunnelling, NavigationFunctionAndModifierKeysReachTheBrowser)
{
    for (const keyCase& k : kForwardedKeys) {
        KeyCode code = keycode(k.keysym);
        if (!code) {
            ADD_FAILURE() << "no keycode for " << k.name;
            continue;
        }
        for (const stateCase& s : kPlainStates) {
            for (int type : {KeyPress, KeyRelease}) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + " " + typeName(type));
                XEvent e = inputEvent(type, plugin, s.state, code);
                ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));
            }
        }
    }
}

TEST_F(Tunnelling, OtherKeysStayWithThePluginUnlessControlOrMod1IsHeld)
{
    for (const keyCase& k : kKeptKeys) {
        KeyCode code = keycode(k.keysym);
        if (!code) {
            ADD_FAILURE() << "no keycode for " << k.name;
            continue;
        }
        for (int type : {KeyPress, KeyRelease}) {
            for (const stateCase& s : kPlainStates) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + " " + typeName(type));
                ASSERT_NO_FATAL_FAILURE(expectKept(inputEvent(type, plugin, s.state, code)));
            }
            for (const stateCase& s : kBrowserStates) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + " " + typeName(type));
                XEvent e = inputEvent(type, plugin, s.state, code);
                ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));
            }
        }
    }
}

// Only the first keysym of the keycode counts: with Num Lock on, the keypad
// Home key gives a digit and is still sent; the keypad Insert key stays with
// the plugin whatever it gives.
TEST_F(Tunnelling, KeypadKeysAreJudgedByTheirFirstKeysymWhateverTheLockState)
{
    KeyCode home = keycode(kKeypadHome.first, kKeypadHome.second);
    KeyCode insert = keycode(kKeypadInsert.first, kKeypadInsert.second);
    ASSERT_NE(home, 0) << "no keycode with KP_Home and KP_7";
    ASSERT_NE(insert, 0) << "no keycode with KP_Insert and KP_0";
    const stateCase locks[] = {
        {"no lock", 0},
        {"Num Lock", Mod2Mask},
        {"Caps Lock", LockMask},
        {"Num Lock and Shift", Mod2Mask | ShiftMask},
    };
    for (const stateCase& s : locks) {
        for (int type : {KeyPress, KeyRelease}) {
            SCOPED_TRACE(std::string(s.name) + " " + typeName(type));
            ASSERT_NO_FATAL_FAILURE(expectKept(inputEvent(type, plugin, s.state, insert)));
            XEvent e = inputEvent(type, plugin, s.state, home);
            ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));
        }
    }
}

TEST_F(Tunnelling, EveryButtonReachesTheBrowser)
{
    const stateCase states[] = {
        {"alone", 0},
        {"with Shift", ShiftMask},
        {"with Control and Mod1", ControlMask | Mod1Mask},
        {"with Button1 held", Button1Mask},
    };
    for (unsigned button : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        for (const stateCase& s : states) {
            for (int type : {ButtonPress, ButtonRelease}) {
                SCOPED_TRACE("button " + std::to_string(button) + " " + s.name + " " + typeName(type));
                XEvent e = inputEvent(type, plugin, s.state, button);
                ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));
            }
        }
    }
}

TEST_F(Tunnelling, EventsFollowTheFormIntoAnotherBrowserWindow)
{
    ASSERT_EQ(setWindow(tunnelled, browser2, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    ASSERT_EQ(pluginWindowOf(tunnelled), plugin);
    KeyCode escape = keycode(XK_Escape);
    ASSERT_NE(escape, 0);
    for (XEvent e : {inputEvent(KeyPress, plugin, 0, escape), inputEvent(ButtonRelease, plugin, 0, Button3)}) {
        SCOPED_TRACE(typeName(e.type));
        ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser2));
    }
}

// Once the window is taken away the plugin's old window is gone, and nothing
// more comes to the browser window it was in.
TEST_F(Tunnelling, NothingIsPassedOnOnceTheWindowIsTakenAway)
{
    ASSERT_EQ(setWindow(tunnelled, 0, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    KeyCode escape = keycode(XK_Escape);
    ASSERT_NE(escape, 0);
    for (XEvent e : {inputEvent(KeyPress, plugin, 0, escape), inputEvent(ButtonPress, plugin, 0, Button1)}) {
        SCOPED_TRACE(typeName(e.type));
        int errors = gErrors;
        send(e);
        ASSERT_TRUE(settle());
        EXPECT_GT(gErrors, errors) << "the plugin's old window still exists";
        EXPECT_TRUE(takeInput().empty()) << "an event reached a browser window";
    }
}

// ---------------------------------------------------------------------------
// Instances going

TEST_F(HostedWindows, DestroyingAnInstanceRemovesOnlyItsForm)
{
    instance going = newInstance({});
    instance staying = newInstance({});
    ASSERT_EQ(setWindow(going, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_EQ(setWindow(staying, browser1, 100, 80), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    Window gone = pluginWindowOf(going);
    Window kept = pluginWindowOf(staying);
    ASSERT_EQ(childrenOf(browser1).size(), 2u);

    byteVector saved;
    ASSERT_EQ(session.connection().nppDestroy(going.id, &saved), callStatus::ok);
    EXPECT_TRUE(saved.empty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(session.log().count("NPP_Destroy"), 1u);
    EXPECT_EQ(setWindowCalls(going).size(), 1u) << "the plugin was told about its window";
    EXPECT_FALSE(exists(gone));
    expectHosted(browser1, kept, 100, 80);

    // The other instance's events still reach the browser.
    XEvent e = inputEvent(ButtonPress, kept, 0, Button2);
    ASSERT_NO_FATAL_FAILURE(expectForwarded(e, browser1));
}

TEST_F(HostedWindows, QuitWithALiveWindowEndsWithStatusZero)
{
    instance i = newInstance({});
    ASSERT_EQ(setWindow(i, browser1, 300, 200), NPERR_NO_ERROR);
    ASSERT_TRUE(settle());
    ASSERT_NE(formIn(browser1), None);

    quitSent = true;
    ASSERT_TRUE(session.connection().quit());
    hostExit e;
    ASSERT_TRUE(session.process().waitForExit(kWaitMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
    recordingLog& log = session.log();
    EXPECT_EQ(log.count("NPP_Destroy"), 2u);
    EXPECT_EQ(log.count("NP_Shutdown"), 1u);
    EXPECT_EQ(setWindowCalls(i).size(), 1u) << "the plugin was told about its window";
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, browser1, &a)) << "the browser's window went too";
    EXPECT_TRUE(childrenOf(browser1).empty());
}

} // namespace
