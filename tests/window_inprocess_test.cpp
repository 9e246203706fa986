// Plugin windows under a real X server, with the toolkit running inside the
// test process. The test plays the browser: it makes its own X windows on a
// second display connection and checks what the X server says about the
// windows the host puts into them and about the events the host sends there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Xm.h>

#include "motifwrapper/delayedactionhandler.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginwindow.h"
#include "testing/inputevent.h"
#include "testing/keymapextension.h"

using namespace kelvo;

namespace {

// ---------------------------------------------------------------------------
// Keyboard map

// Every key the tunnelling tests press must exist on a keycode whose first
// keysym it is, since only the first keysym decides.
std::vector<keyNeed> neededKeys();

// ---------------------------------------------------------------------------
// The toolkit, opened once per test program as the host opens it

int browserErrors = 0;
Display* browserDisplay = nullptr;

// The host ignores every X error; the browser side counts its own.
int countingErrorHandler(Display* d, XErrorEvent*)
{
    if (d == browserDisplay)
        browserErrors++;
    return 0;
}

class toolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr) << "these tests need an X server (DISPLAY)";
        provideKeys(d, neededKeys());
        XSetErrorHandler(countingErrorHandler);
        static char arg0[] = "window_inprocess_test";
        static char* argv[] = {arg0, nullptr};
        static int argc = 1;
        initMotif(&argc, argv);
        // Closed only now: a server that loses its last client resets,
        // keyboard map included.
        XCloseDisplay(d);
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new toolkitEnvironment);

Display* hostDisplay()
{
    return XtDisplay(shellWidget);
}

// ---------------------------------------------------------------------------
// The plugin's NPP_SetWindow, recording what it was given

struct setWindowCall {
    NPP npp;
    NPWindow* passed;
    NPWindow window;
    bool hasWsInfo;
    NPSetWindowCallbackStruct wsInfo;
    // For a call without window: whether the window given before still had
    // its widget while the plugin was being told.
    bool previousStillAlive;
};

std::vector<setWindowCall> setWindowCalls;
NPError setWindowResult = NPERR_NO_ERROR;

NPError recordingSetWindow(NPP npp, NPWindow* window)
{
    setWindowCall call{};
    call.npp = npp;
    call.passed = window;
    call.window = *window;
    if (window->ws_info) {
        call.hasWsInfo = true;
        call.wsInfo = *static_cast<NPSetWindowCallbackStruct*>(window->ws_info);
    }
    if (!window->window && call.hasWsInfo) {
        for (auto it = setWindowCalls.rbegin(); it != setWindowCalls.rend(); ++it) {
            if (it->npp == npp && it->window.window) {
                Window previous = reinterpret_cast<Window>(it->window.window);
                call.previousStillAlive = XtWindowToWidget(call.wsInfo.display, previous) != nullptr;
                break;
            }
        }
    }
    setWindowCalls.push_back(call);
    return setWindowResult;
}

Window windowOf(const setWindowCall& call)
{
    return reinterpret_cast<Window>(call.window.window);
}

// ---------------------------------------------------------------------------
// What the X server says

std::vector<Window> childrenOf(Window w)
{
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(browserDisplay, w, &root, &parent, &children, &count)) {
        result.assign(children, children + count);
        if (children)
            XFree(children);
    }
    return result;
}

Window parentOf(Window w)
{
    Window root, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(browserDisplay, w, &root, &parent, &children, &count) && children)
        XFree(children);
    return parent;
}

struct geometry {
    int x, y;
    unsigned int width, height;
    bool operator==(const geometry& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

std::ostream& operator<<(std::ostream& os, const geometry& g)
{
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

geometry geometryOf(Window w)
{
    Window root;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border, depth;
    XGetGeometry(browserDisplay, w, &root, &x, &y, &width, &height, &border, &depth);
    return {x, y, width, height};
}

bool windowExists(Window w)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(browserDisplay, w, &attributes) != 0;
}

// Runs the host's side of whatever the browser just sent, and makes sure
// that everything the host sent in return is in the browser's queue.
void exchange()
{
    XSync(browserDisplay, False);
    XSync(hostDisplay(), False); // every event sent to the host is read now
    while (XtAppPending(appContext) & XtIMXEvent)
        XtAppProcessEvent(appContext, XtIMXEvent);
    XSync(hostDisplay(), False);
    XSync(browserDisplay, False);
}

std::vector<XEvent> takeBrowserEvents()
{
    std::vector<XEvent> events;
    while (XPending(browserDisplay)) {
        XEvent e;
        XNextEvent(browserDisplay, &e);
        events.push_back(e);
    }
    return events;
}

bool isInputEvent(const XEvent& e)
{
    return e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease;
}

int reparentsInto(const std::vector<XEvent>& events, Window form, Window parent)
{
    int n = 0;
    for (const XEvent& e : events)
        if (e.type == ReparentNotify && e.xreparent.event == parent && e.xreparent.window == form &&
            e.xreparent.parent == parent)
            n++;
    return n;
}

// Overwrites the part of the stack that the callee frames of a finished call
// used, so that records that lived there would no longer read back.
__attribute__((noinline)) void scribbleStack()
{
    volatile unsigned char junk[32768];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = 0xA5;
}

// ---------------------------------------------------------------------------
// Fixture: two browser windows and instances with their NPP records

class WindowHosting : public ::testing::Test {
protected:
    void SetUp() override
    {
        browserDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(browserDisplay, nullptr);
        browserErrors = 0;
        root = DefaultRootWindow(browserDisplay);
        browser1 = makeBrowserWindow(0);
        browser2 = makeBrowserWindow(700);
        XSync(browserDisplay, False);
        savedTable = NPP_table;
        NPP_table.setwindow = recordingSetWindow;
        setWindowCalls.clear();
        setWindowResult = NPERR_NO_ERROR;
    }

    void TearDown() override
    {
        for (size_t i = 0; i < instances.size(); i++) {
            delete instances[i];
            delete npps[i];
        }
        instances.clear();
        npps.clear();
        exchange();
        EXPECT_EQ(widgetList.mNext, nullptr) << "drawing-area entries outlived their instances";
        XDestroyWindow(browserDisplay, browser1);
        XDestroyWindow(browserDisplay, browser2);
        XCloseDisplay(browserDisplay);
        browserDisplay = nullptr;
        NPP_table = savedTable;
    }

    Window makeBrowserWindow(int x)
    {
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        attributes.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | SubstructureNotifyMask;
        Window w = XCreateWindow(browserDisplay, root, x, 0, 600, 400, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapWindow(browserDisplay, w);
        return w;
    }

    pluginInstance* newInstance()
    {
        NPP_t* npp = new NPP_t();
        pluginInstance* instance = new pluginInstance();
        npp->ndata = instance;
        instance->mNpp = npp;
        instance->mInstanceId = static_cast<int>(instances.size()) + 1;
        instances.push_back(instance);
        npps.push_back(npp);
        return instance;
    }

    void destroyInstance(pluginInstance* instance)
    {
        for (size_t i = 0; i < instances.size(); i++) {
            if (instances[i] == instance) {
                delete instances[i];
                delete npps[i];
                instances.erase(instances.begin() + static_cast<long>(i));
                npps.erase(npps.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    // Gives the instance a window and returns the X window the plugin got.
    Window attach(pluginInstance* instance, Window browserWindow, int width = 300, int height = 200)
    {
        size_t before = setWindowCalls.size();
        EXPECT_TRUE(instance->setWindow(browserWindow, 0, 0, width, height));
        exchange();
        if (setWindowCalls.size() != before + 1) {
            ADD_FAILURE() << "NPP_SetWindow was not called once";
            return None;
        }
        return windowOf(setWindowCalls.back());
    }

    std::vector<int> entriesFor(const std::vector<pluginInstance*>& expected)
    {
        std::vector<int> order;
        for (widgetListEntry* e = widgetList.mNext; e; e = e->mNext) {
            int index = -1;
            for (size_t i = 0; i < expected.size(); i++)
                if (expected[i] == e->mInstance)
                    index = static_cast<int>(i);
            order.push_back(index);
        }
        return order;
    }

    Window root = None;
    Window browser1 = None;
    Window browser2 = None;
    NPPluginFuncs savedTable;
    std::vector<pluginInstance*> instances;
    std::vector<NPP_t*> npps;
};

// ---------------------------------------------------------------------------
// The shell

TEST_F(WindowHosting, ShellIsRealizedSmallAndNeverShown)
{
    Window shell = XtWindow(shellWidget);
    ASSERT_NE(shell, None);
    XSync(hostDisplay(), False);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(browserDisplay, shell, &attributes));
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    EXPECT_EQ(attributes.width, 40);
    EXPECT_EQ(attributes.height, 40);
    EXPECT_EQ(parentOf(shell), root);

    char* name = nullptr;
    ASSERT_TRUE(XFetchName(browserDisplay, shell, &name));
    EXPECT_STREQ(name, "KeMotifWrapper");
    XFree(name);
    char* iconName = nullptr;
    ASSERT_TRUE(XGetIconName(browserDisplay, shell, &iconName));
    EXPECT_STREQ(iconName, "KeMotifWrapper");
    XFree(iconName);

    // The class under which the host's resources are looked up.
    String appName = nullptr, appClass = nullptr;
    XtGetApplicationNameAndClass(hostDisplay(), &appName, &appClass);
    EXPECT_STREQ(appClass, "pane");
}

// ---------------------------------------------------------------------------
// Giving, changing and taking away the window

TEST_F(WindowHosting, FirstWindowPutsAFormWithThePluginWindowIntoTheBrowserWindow)
{
    pluginInstance* instance = newInstance();
    takeBrowserEvents();
    Window plugin = attach(instance, browser1, 300, 200);
    ASSERT_NE(plugin, None);

    const setWindowCall& call = setWindowCalls.back();
    EXPECT_EQ(call.npp, instance->mNpp);
    EXPECT_EQ(call.window.x, 0);
    EXPECT_EQ(call.window.y, 0);
    EXPECT_EQ(call.window.width, 300u);
    EXPECT_EQ(call.window.height, 200u);
    EXPECT_EQ(call.window.clipRect.top, 0);
    EXPECT_EQ(call.window.clipRect.left, 0);
    EXPECT_EQ(call.window.clipRect.bottom, 0);
    EXPECT_EQ(call.window.clipRect.right, 0);
    EXPECT_EQ(call.window.type, NPWindowTypeWindow);
    ASSERT_TRUE(call.hasWsInfo);
    Display* host = hostDisplay();
    int screen = DefaultScreen(host);
    EXPECT_EQ(call.wsInfo.type, NP_SETWINDOW);
    EXPECT_EQ(call.wsInfo.display, host);
    EXPECT_EQ(call.wsInfo.visual, DefaultVisual(host, screen));
    EXPECT_EQ(call.wsInfo.colormap, DefaultColormap(host, screen));
    EXPECT_EQ(call.wsInfo.depth, static_cast<unsigned int>(DefaultDepth(host, screen)));

    // The X server's view: browser window → form → the plugin's window.
    std::vector<Window> inBrowser = childrenOf(browser1);
    ASSERT_EQ(inBrowser.size(), 1u);
    Window form = inBrowser[0];
    EXPECT_EQ(childrenOf(form), std::vector<Window>{plugin});
    EXPECT_EQ(geometryOf(form), (geometry{0, 0, 300, 200}));
    EXPECT_EQ(geometryOf(plugin), (geometry{0, 0, 300, 200}));
    XWindowAttributes formAttributes, pluginAttributes;
    ASSERT_TRUE(XGetWindowAttributes(browserDisplay, form, &formAttributes));
    ASSERT_TRUE(XGetWindowAttributes(browserDisplay, plugin, &pluginAttributes));
    EXPECT_TRUE(formAttributes.override_redirect);
    EXPECT_EQ(formAttributes.map_state, IsViewable);
    EXPECT_EQ(pluginAttributes.map_state, IsViewable);
    EXPECT_EQ(reparentsInto(takeBrowserEvents(), form, browser1), 1);

    // The toolkit's view, which plugins use to hang their own handlers on.
    Widget drawingArea = XtWindowToWidget(host, plugin);
    ASSERT_NE(drawingArea, nullptr);
    EXPECT_STREQ(XtName(drawingArea), "_form");
    EXPECT_EQ(XtClass(drawingArea), xmDrawingAreaWidgetClass);
    Widget formWidget = XtParent(drawingArea);
    EXPECT_STREQ(XtName(formWidget), "form");
    EXPECT_EQ(XtClass(formWidget), xmFormWidgetClass);
    EXPECT_EQ(XtWindow(formWidget), form);
    EXPECT_EQ(XtParent(formWidget), shellWidget);

    ASSERT_NE(widgetList.mNext, nullptr);
    EXPECT_EQ(widgetList.mNext->mWidget, drawingArea);
    EXPECT_EQ(widgetList.mNext->mInstance, instance);
    EXPECT_EQ(widgetList.mNext->mNext, nullptr);
    EXPECT_EQ(browserErrors, 0);
}

TEST_F(WindowHosting, SameWindowAgainOnlyResizesAndKeepsThePositions)
{
    pluginInstance* instance = newInstance();
    ASSERT_TRUE(instance->setWindow(browser1, 10, 20, 300, 200));
    exchange();
    ASSERT_EQ(setWindowCalls.size(), 1u);
    Window plugin = windowOf(setWindowCalls[0]);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    Window form = childrenOf(browser1)[0];
    EXPECT_EQ(geometryOf(form), (geometry{10, 20, 300, 200}));
    EXPECT_EQ(geometryOf(plugin), (geometry{10, 20, 300, 200}));
    takeBrowserEvents();

    struct step {
        int width, height;
    };
    for (step s : {step{500, 120}, step{64, 48}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        EXPECT_TRUE(instance->setWindow(browser1, 0, 0, s.width, s.height));
        exchange();
        EXPECT_EQ(windowOf(setWindowCalls.back()), plugin);
        EXPECT_EQ(setWindowCalls.back().window.width, static_cast<uint32_t>(s.width));
        EXPECT_EQ(setWindowCalls.back().window.height, static_cast<uint32_t>(s.height));
        EXPECT_EQ(childrenOf(browser1), std::vector<Window>{form});
        EXPECT_EQ(childrenOf(form), std::vector<Window>{plugin});
        EXPECT_EQ(geometryOf(form),
                  (geometry{10, 20, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height)}));
        EXPECT_EQ(geometryOf(plugin),
                  (geometry{10, 20, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height)}));
        EXPECT_EQ(reparentsInto(takeBrowserEvents(), form, browser1), 0);
    }
    EXPECT_EQ(setWindowCalls.size(), 3u);
}

// A resize leaves the form's event selection as it was: the toolkit's, and
// what a plugin that has had its window added to it on the host's
// connection. The form's own resize does not come back to the host as a
// structure notification.
TEST_F(WindowHosting, ResizeLeavesTheFormsOwnEventSelectionAsItWas)
{
    const struct {
        const char* name;
        long added;
    } cases[] = {
        {"the toolkit's selection", 0},
        {"with the plugin's structure and property changes", StructureNotifyMask | PropertyChangeMask},
    };
    Display* host = hostDisplay();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pluginInstance* instance = newInstance();
        attach(instance, browser1, 300, 200);
        Window form = XtWindow(instance->mWindow->mForm);
        XWindowAttributes before, after;
        ASSERT_TRUE(XGetWindowAttributes(host, form, &before));
        if (c.added) {
            XSelectInput(host, form, before.your_event_mask | c.added);
            ASSERT_TRUE(XGetWindowAttributes(host, form, &before));
        }
        ASSERT_TRUE(instance->setWindow(browser1, 0, 0, 100, 100));
        XSync(host, False);
        ASSERT_TRUE(XGetWindowAttributes(host, form, &after));
        EXPECT_EQ(after.your_event_mask, before.your_event_mask);
        EXPECT_EQ(after.your_event_mask & c.added, c.added);
        XEvent e;
        EXPECT_FALSE(XCheckTypedWindowEvent(host, form, ConfigureNotify, &e))
            << "the form's own resize came back to the host";
        destroyInstance(instance);
        exchange();
    }
}

TEST_F(WindowHosting, AnotherBrowserWindowMovesTheFormAndKeepsThePluginWindow)
{
    pluginInstance* instance = newInstance();
    Window plugin = attach(instance, browser1, 300, 200);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    Window form = childrenOf(browser1)[0];
    takeBrowserEvents();

    struct step {
        Window* into;
        Window* leftEmpty;
        int width, height;
    };
    for (step s : {step{&browser2, &browser1, 320, 240}, step{&browser1, &browser2, 200, 100}}) {
        SCOPED_TRACE(*s.into == browser2 ? "into the second window" : "back into the first");
        EXPECT_TRUE(instance->setWindow(*s.into, 0, 0, s.width, s.height));
        exchange();
        EXPECT_EQ(windowOf(setWindowCalls.back()), plugin);
        EXPECT_EQ(instance->mWindow->mParentWindow, *s.into);
        EXPECT_TRUE(childrenOf(*s.leftEmpty).empty());
        EXPECT_EQ(childrenOf(*s.into), std::vector<Window>{form});
        EXPECT_EQ(childrenOf(form), std::vector<Window>{plugin});
        EXPECT_EQ(geometryOf(plugin),
                  (geometry{0, 0, static_cast<unsigned>(s.width), static_cast<unsigned>(s.height)}));
        EXPECT_EQ(reparentsInto(takeBrowserEvents(), form, *s.into), 1);
    }
    EXPECT_EQ(browserErrors, 0);
}

TEST_F(WindowHosting, WindowZeroTellsThePluginAndRemovesTheWidgets)
{
    pluginInstance* instance = newInstance();
    Window plugin = attach(instance, browser1, 300, 200);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    Window form = childrenOf(browser1)[0];

    EXPECT_TRUE(instance->setWindow(0, 0, 0, 300, 200));
    exchange();
    ASSERT_EQ(setWindowCalls.size(), 2u);
    const setWindowCall& call = setWindowCalls[1];
    EXPECT_EQ(call.window.window, nullptr);
    EXPECT_EQ(call.window.width, 300u);
    EXPECT_EQ(call.window.height, 200u);
    EXPECT_EQ(call.window.type, NPWindowTypeWindow);
    ASSERT_TRUE(call.hasWsInfo);
    Display* host = hostDisplay();
    EXPECT_EQ(call.wsInfo.type, NP_SETWINDOW);
    EXPECT_EQ(call.wsInfo.display, host);
    EXPECT_EQ(call.wsInfo.visual, DefaultVisual(host, DefaultScreen(host)));
    EXPECT_EQ(call.wsInfo.colormap, DefaultColormap(host, DefaultScreen(host)));
    EXPECT_EQ(call.wsInfo.depth, static_cast<unsigned int>(DefaultDepth(host, DefaultScreen(host))));
    EXPECT_TRUE(call.previousStillAlive) << "the widgets went before the plugin was told";

    EXPECT_TRUE(childrenOf(browser1).empty());
    EXPECT_FALSE(windowExists(plugin));
    EXPECT_FALSE(windowExists(form));
    EXPECT_EQ(XtWindowToWidget(host, plugin), nullptr);
    EXPECT_EQ(widgetList.mNext, nullptr);
    ASSERT_NE(instance->mWindow, nullptr) << "the window state is kept, emptied";
    EXPECT_EQ(instance->mWindow->mParentWindow, 0u);
    EXPECT_EQ(instance->mWindow->mForm, nullptr);
    EXPECT_EQ(instance->mWindow->mDrawingArea, nullptr);

    // Taking it away again has nothing to tell.
    EXPECT_TRUE(instance->setWindow(0, 0, 0, 300, 200));
    EXPECT_EQ(setWindowCalls.size(), 2u);

    // A later window is a new drawing area.
    Window again = attach(instance, browser1, 120, 90);
    EXPECT_NE(again, None);
    EXPECT_NE(again, plugin);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    EXPECT_EQ(childrenOf(childrenOf(browser1)[0]), std::vector<Window>{again});
    EXPECT_EQ(geometryOf(again), (geometry{0, 0, 120, 90}));
}

// What a plugin that hangs its own handlers on its widget sees: its window
// exposed whole, as far as the form shows it, once it is in the browser's
// window; and the widget's destroy callbacks once the window is taken away.
long long gExposedArea = 0;
int gExposures = 0;
int gDestroyed = 0;

void countExposure(Widget, XtPointer, XEvent* event, Boolean*)
{
    if (event->type != Expose)
        return;
    ++gExposures;
    gExposedArea += static_cast<long long>(event->xexpose.width) * event->xexpose.height;
}

void countDestroy(Widget, XtPointer, XtPointer)
{
    ++gDestroyed;
}

NPError handlerHangingSetWindow(NPP npp, NPWindow* window)
{
    if (window->window) {
        Display* display = static_cast<NPSetWindowCallbackStruct*>(window->ws_info)->display;
        Widget widget = XtWindowToWidget(display, reinterpret_cast<Window>(window->window));
        if (widget) {
            XtAddEventHandler(widget, ExposureMask, False, countExposure, nullptr);
            XtAddCallback(widget, XtNdestroyCallback, countDestroy, nullptr);
        }
    }
    return recordingSetWindow(npp, window);
}

TEST_F(WindowHosting, PluginWidgetIsExposedWholeAndDestroyedWithItsCallbacks)
{
    const struct {
        const char* name;
        int x, y;
        long long visible; // of the drawing area, which the form clips
    } cases[] = {
        {"at the origin", 0, 0, 300 * 200},
        {"placed inside the browser window", 10, 20, 290 * 180},
    };
    NPP_table.setwindow = handlerHangingSetWindow;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gExposedArea = 0;
        gExposures = 0;
        gDestroyed = 0;
        pluginInstance* instance = newInstance();
        // Test programs beside this one share the X server and may map
        // windows over browser1 at any moment, and an obscured window gets
        // no exposures: the host's own connection holds the server, with
        // browser1 on top, while the window goes in and its events come.
        Display* host = hostDisplay();
        XGrabServer(host);
        XRaiseWindow(host, browser1);
        const bool given = instance->setWindow(browser1, c.x, c.y, 300, 200);
        XSync(host, False);
        while (XtAppPending(appContext) & XtIMXEvent)
            XtAppProcessEvent(appContext, XtIMXEvent);
        // Counted while the server is still held: once it is let go, a
        // window of another program that comes and goes over browser1
        // exposes the plugin's window again.
        const int exposures = gExposures;
        const long long exposedArea = gExposedArea;
        XUngrabServer(host);
        XSync(host, False);
        ASSERT_TRUE(given);
        exchange();
        EXPECT_GE(exposures, 1);
        EXPECT_EQ(exposedArea, c.visible);
        EXPECT_EQ(gDestroyed, 0);
        EXPECT_TRUE(instance->setWindow(0, 0, 0, 300, 200));
        exchange();
        EXPECT_EQ(gDestroyed, 1);
        EXPECT_TRUE(childrenOf(browser1).empty());
        destroyInstance(instance);
    }
}

TEST_F(WindowHosting, WindowZeroBeforeAnyWindowDoesNothing)
{
    pluginWindow window;
    NPP_t npp{};
    EXPECT_TRUE(window.setWindow(&npp, 0, 0, 0, 50, 50));
    EXPECT_TRUE(setWindowCalls.empty());
    EXPECT_EQ(window.mDrawingArea, nullptr);
    EXPECT_EQ(widgetList.mNext, nullptr);
}

TEST_F(WindowHosting, PluginErrorIsReportedAndChangesNothing)
{
    pluginInstance* instance = newInstance();
    setWindowResult = NPERR_GENERIC_ERROR;

    EXPECT_FALSE(instance->setWindow(browser1, 0, 0, 300, 200));
    exchange();
    ASSERT_EQ(setWindowCalls.size(), 1u);
    Window plugin = windowOf(setWindowCalls[0]);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    Window form = childrenOf(browser1)[0];
    EXPECT_EQ(childrenOf(form), std::vector<Window>{plugin});
    EXPECT_EQ(instance->mWindow->mParentWindow, browser1);

    EXPECT_FALSE(instance->setWindow(browser2, 0, 0, 150, 100));
    exchange();
    EXPECT_EQ(childrenOf(browser2), std::vector<Window>{form});
    EXPECT_EQ(geometryOf(plugin), (geometry{0, 0, 150, 100}));
    EXPECT_EQ(instance->mWindow->mParentWindow, browser2);

    // Taken away all the same.
    EXPECT_FALSE(instance->setWindow(0, 0, 0, 150, 100));
    exchange();
    EXPECT_TRUE(childrenOf(browser2).empty());
    EXPECT_EQ(instance->mWindow->mDrawingArea, nullptr);

    // A later success reports success again.
    setWindowResult = NPERR_NO_ERROR;
    EXPECT_TRUE(instance->setWindow(browser1, 0, 0, 150, 100));
}

TEST_F(WindowHosting, LibraryWithoutSetWindowStillGetsItsWindow)
{
    NPP_table.setwindow = nullptr;
    pluginInstance* instance = newInstance();
    EXPECT_TRUE(instance->setWindow(browser1, 0, 0, 80, 60));
    exchange();
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    EXPECT_EQ(geometryOf(childrenOf(browser1)[0]), (geometry{0, 0, 80, 60}));
    EXPECT_TRUE(instance->setWindow(0, 0, 0, 80, 60));
    exchange();
    EXPECT_TRUE(childrenOf(browser1).empty());
}

// A plugin may keep the NPWindow pointer it was given and read it later.
TEST_F(WindowHosting, RecordsHandedToThePluginOutliveTheCall)
{
    pluginInstance* instance = newInstance();
    Window plugin = attach(instance, browser1, 300, 200);
    ASSERT_EQ(setWindowCalls.size(), 1u);
    NPWindow* kept = setWindowCalls[0].passed;
    scribbleStack();
    EXPECT_EQ(reinterpret_cast<Window>(kept->window), plugin);
    EXPECT_EQ(kept->width, 300u);
    EXPECT_EQ(kept->height, 200u);
    ASSERT_NE(kept->ws_info, nullptr);
    const NPSetWindowCallbackStruct* ws = static_cast<NPSetWindowCallbackStruct*>(kept->ws_info);
    EXPECT_EQ(ws->display, hostDisplay());
    EXPECT_EQ(ws->type, NP_SETWINDOW);
}

TEST_F(WindowHosting, DestroyedInstanceTakesItsWidgetsWithoutTellingThePlugin)
{
    pluginInstance* instance = newInstance();
    Window plugin = attach(instance, browser1, 300, 200);
    ASSERT_EQ(childrenOf(browser1).size(), 1u);
    destroyInstance(instance);
    exchange();
    EXPECT_EQ(setWindowCalls.size(), 1u);
    EXPECT_TRUE(childrenOf(browser1).empty());
    EXPECT_FALSE(windowExists(plugin));
    EXPECT_EQ(XtWindowToWidget(hostDisplay(), plugin), nullptr);
    EXPECT_EQ(widgetList.mNext, nullptr);
}

// ---------------------------------------------------------------------------
// Input tunnelling

KeyCode keycodeWithFirstKeysym(KeySym keysym, KeySym second = NoSymbol)
{
    return kelvo::keycodeWithFirstKeysym(browserDisplay, keysym, second);
}

// A second handler on the drawing area, added as a plugin adds its own:
// through the widget of the window it received.
struct seenByPlugin {
    int count = 0;
    Window window = None;
};

void recordForPlugin(Widget, XtPointer data, XEvent* event, Boolean*)
{
    seenByPlugin* seen = static_cast<seenByPlugin*>(data);
    seen->count++;
    seen->window = event->xany.window;
}

const EventMask kInputMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;

class InputTunnelling : public WindowHosting {
protected:
    void SetUp() override
    {
        WindowHosting::SetUp();
        instance = newInstance();
        plugin = attach(instance, browser1, 300, 200);
        ASSERT_NE(plugin, None);
        Widget drawingArea = XtWindowToWidget(hostDisplay(), plugin);
        ASSERT_NE(drawingArea, nullptr);
        XtInsertEventHandler(drawingArea, kInputMask, False, recordForPlugin, &seen, XtListTail);
        takeBrowserEvents();
    }

    XEvent inputEvent(int type, Window to, unsigned int state, unsigned int detail)
    {
        return kelvo::inputEvent(browserDisplay, root, type, to, state, detail, ++time);
    }

    // Sends the event to the plugin's window as the X server would deliver
    // input there, lets the host handle it and returns what reached the
    // browser's windows.
    std::vector<XEvent> deliver(XEvent e, Window to)
    {
        seen = seenByPlugin();
        e.xany.window = to;
        EventMask mask = e.type == KeyPress      ? KeyPressMask
                         : e.type == KeyRelease  ? KeyReleaseMask
                         : e.type == ButtonPress ? ButtonPressMask
                                                 : ButtonReleaseMask;
        XSendEvent(browserDisplay, to, False, mask, &e);
        exchange();
        std::vector<XEvent> forwarded;
        for (const XEvent& got : takeBrowserEvents())
            if (isInputEvent(got))
                forwarded.push_back(got);
        return forwarded;
    }

    // The event arrived once at the browser window, as sent but for its
    // window field, and the plugin's own handler saw it too, still naming the
    // plugin's window.
    void expectForwarded(const std::vector<XEvent>& forwarded, const XEvent& sent, Window browserWindow)
    {
        EXPECT_EQ(seen.count, 1) << "the plugin's own handler did not get the event";
        EXPECT_EQ(seen.window, plugin) << "the plugin's handler saw the browser's copy";
        ASSERT_EQ(forwarded.size(), 1u);
        const XKeyEvent& got = forwarded[0].xkey;
        EXPECT_EQ(got.type, sent.xkey.type);
        EXPECT_TRUE(got.send_event);
        EXPECT_EQ(got.window, browserWindow);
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
            EXPECT_EQ(forwarded[0].xbutton.button, sent.xbutton.button);
    }

    void expectKept(const std::vector<XEvent>& forwarded)
    {
        EXPECT_EQ(seen.count, 1) << "the plugin did not get the event";
        EXPECT_EQ(seen.window, plugin);
        EXPECT_TRUE(forwarded.empty()) << forwarded.size() << " event(s) reached the browser";
    }

    pluginInstance* instance = nullptr;
    Window plugin = None;
    seenByPlugin seen;
    Time time = 1000;
};

// clang-format off
#define KEY(k) {#k, XK_##k}
// clang-format on

const keyCase kForwardedKeys[] = {
    KEY(Escape),     KEY(Home),     KEY(Left),    KEY(Up),       KEY(Right),     KEY(Down),      KEY(Prior),
    KEY(Next),       KEY(End),      KEY(Begin),   KEY(KP_F1),    KEY(KP_F2),     KEY(KP_F3),     KEY(KP_F4),
    KEY(KP_Home),    KEY(KP_Left),  KEY(KP_Up),   KEY(KP_Right), KEY(KP_Down),   KEY(KP_Prior),  KEY(KP_Next),
    KEY(KP_End),     KEY(KP_Begin), KEY(F1),      KEY(F2),       KEY(F3),        KEY(F4),        KEY(F5),
    KEY(F6),         KEY(F7),       KEY(F8),      KEY(F9),       KEY(F10),       KEY(F11),       KEY(F12),
    KEY(F13),        KEY(F14),      KEY(F15),     KEY(F16),      KEY(F17),       KEY(F18),       KEY(F19),
    KEY(F20),        KEY(F21),      KEY(F22),     KEY(F23),      KEY(F24),       KEY(F25),       KEY(F26),
    KEY(F27),        KEY(F28),      KEY(F29),     KEY(F30),      KEY(F31),       KEY(F32),       KEY(F33),
    KEY(F34),        KEY(F35),      KEY(Shift_L), KEY(Shift_R),  KEY(Control_L), KEY(Control_R), KEY(Caps_Lock),
    KEY(Shift_Lock), KEY(Meta_L),   KEY(Meta_R),  KEY(Alt_L),    KEY(Alt_R),     KEY(Super_L),   KEY(Super_R),
    KEY(Hyper_L),    KEY(Hyper_R),
};

// Printable and editing keys, and the neighbours of the forwarded ranges.
const keyCase kKeptKeys[] = {
    KEY(a),        KEY(z),         KEY(1),        KEY(space),       KEY(Tab),
    KEY(Return),   KEY(BackSpace), KEY(Delete),   KEY(Insert),      KEY(KP_Insert),
    KEY(KP_Equal), KEY(KP_Delete), KEY(KP_Enter), KEY(KP_Multiply), KEY(Scroll_Lock),
    KEY(Pause),    KEY(Print),     KEY(Num_Lock), KEY(Mode_switch), KEY(ISO_Level3_Shift),
    KEY(Menu),
};

#undef KEY

std::vector<keyNeed> neededKeys()
{
    std::vector<keyNeed> needs;
    addKeys(&needs, kForwardedKeys);
    addKeys(&needs, kKeptKeys);
    needs.push_back({XK_KP_Home, XK_KP_7});
    needs.push_back({XK_KP_Insert, XK_KP_0});
    return needs;
}

struct stateCase {
    const char* name;
    unsigned int state;
};

// States that leave the decision to the keysym.
const stateCase kPlainStates[] = {
    {"alone", 0},
    {"with Shift", ShiftMask},
    {"with Lock", LockMask},
    {"with Mod2", Mod2Mask},
    {"with Mod4 and Button1", Mod4Mask | Button1Mask},
};

// States that send every key.
const stateCase kBrowserStates[] = {
    {"with Control", ControlMask},
    {"with Mod1", Mod1Mask},
    {"with Control and Shift", ControlMask | ShiftMask},
    {"with Mod1 and Lock", Mod1Mask | LockMask},
};

TEST_F(InputTunnelling, NavigationFunctionAndModifierKeysReachTheBrowser)
{
    for (const keyCase& k : kForwardedKeys) {
        KeyCode code = keycodeWithFirstKeysym(k.keysym);
        ASSERT_NE(code, 0) << "no keycode for " << k.name;
        for (const stateCase& s : kPlainStates) {
            for (int type : {KeyPress, KeyRelease}) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + (type == KeyPress ? " press" : " release"));
                XEvent e = inputEvent(type, plugin, s.state, code);
                expectForwarded(deliver(e, plugin), e, browser1);
            }
        }
    }
}

TEST_F(InputTunnelling, OtherKeysStayWithThePluginUnlessControlOrMod1IsHeld)
{
    for (const keyCase& k : kKeptKeys) {
        KeyCode code = keycodeWithFirstKeysym(k.keysym);
        ASSERT_NE(code, 0) << "no keycode for " << k.name;
        for (int type : {KeyPress, KeyRelease}) {
            for (const stateCase& s : kPlainStates) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + (type == KeyPress ? " press" : " release"));
                expectKept(deliver(inputEvent(type, plugin, s.state, code), plugin));
            }
            for (const stateCase& s : kBrowserStates) {
                SCOPED_TRACE(std::string(k.name) + " " + s.name + (type == KeyPress ? " press" : " release"));
                XEvent e = inputEvent(type, plugin, s.state, code);
                expectForwarded(deliver(e, plugin), e, browser1);
            }
        }
    }
}

// Only the first keysym of the keycode counts: with Num Lock on, the keypad
// Home key produces a digit, and it is still sent; the keypad Insert key
// stays with the plugin whatever it produces.
TEST_F(InputTunnelling, KeypadKeysAreJudgedByTheirFirstKeysymWhateverTheLockState)
{
    KeyCode home = keycodeWithFirstKeysym(XK_KP_Home, XK_KP_7);
    KeyCode insert = keycodeWithFirstKeysym(XK_KP_Insert, XK_KP_0);
    ASSERT_NE(home, 0);
    ASSERT_NE(insert, 0);
    const stateCase locks[] = {
        {"Num Lock", Mod2Mask},
        {"Caps Lock", LockMask},
        {"both", Mod2Mask | LockMask},
        {"Num Lock and Shift", Mod2Mask | ShiftMask},
    };
    for (const stateCase& s : locks) {
        SCOPED_TRACE(s.name);
        XEvent e = inputEvent(KeyPress, plugin, s.state, home);
        expectForwarded(deliver(e, plugin), e, browser1);
        expectKept(deliver(inputEvent(KeyPress, plugin, s.state, insert), plugin));
    }
}

TEST_F(InputTunnelling, EveryButtonReachesTheBrowser)
{
    const stateCase states[] = {
        {"alone", 0},
        {"with Shift", ShiftMask},
        {"with Control and Mod1", ControlMask | Mod1Mask},
        {"with Button1 held", Button1Mask},
        {"with Mod2", Mod2Mask},
    };
    for (unsigned int button : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
        for (const stateCase& s : states) {
            for (int type : {ButtonPress, ButtonRelease}) {
                SCOPED_TRACE("button " + std::to_string(button) + " " + s.name +
                             (type == ButtonPress ? " press" : " release"));
                XEvent e = inputEvent(type, plugin, s.state, button);
                expectForwarded(deliver(e, plugin), e, browser1);
            }
        }
    }
}

TEST_F(InputTunnelling, EventsFollowTheFormIntoAnotherBrowserWindow)
{
    ASSERT_TRUE(instance->setWindow(browser2, 0, 0, 300, 200));
    exchange();
    ASSERT_EQ(windowOf(setWindowCalls.back()), plugin);
    takeBrowserEvents();
    XEvent e = inputEvent(ButtonPress, plugin, 0, 1);
    std::vector<XEvent> forwarded = deliver(e, plugin);
    expectForwarded(forwarded, e, browser2);
}

TEST_F(InputTunnelling, NothingIsSentOnceTheWindowIsTakenAway)
{
    KeyCode escape = keycodeWithFirstKeysym(XK_Escape);
    ASSERT_TRUE(instance->setWindow(0, 0, 0, 300, 200));
    exchange();
    takeBrowserEvents();
    int errorsBefore = browserErrors;
    for (XEvent e : {inputEvent(KeyPress, plugin, 0, escape), inputEvent(ButtonPress, plugin, 0, 1)}) {
        std::vector<XEvent> forwarded = deliver(e, plugin);
        EXPECT_TRUE(forwarded.empty());
        EXPECT_EQ(seen.count, 0);
    }
    EXPECT_GT(browserErrors, errorsBefore) << "the plugin's old window still exists";
}

TEST_F(InputTunnelling, EachInstanceForwardsToItsOwnBrowserWindow)
{
    pluginInstance* second = newInstance();
    Window secondPlugin = attach(second, browser2, 100, 100);
    ASSERT_NE(secondPlugin, None);
    EXPECT_EQ(entriesFor({instance, second}), (std::vector<int>{1, 0})) << "newest first";
    takeBrowserEvents();

    KeyCode escape = keycodeWithFirstKeysym(XK_Escape);
    XEvent e = inputEvent(KeyPress, secondPlugin, 0, escape);
    std::vector<XEvent> forwarded = deliver(e, secondPlugin);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].xkey.window, browser2);

    // Taking the first instance's window away leaves the second one's entry.
    ASSERT_TRUE(instance->setWindow(0, 0, 0, 300, 200));
    exchange();
    takeBrowserEvents();
    EXPECT_EQ(entriesFor({instance, second}), (std::vector<int>{1}));
    forwarded = deliver(inputEvent(ButtonRelease, secondPlugin, 0, 3), secondPlugin);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].xbutton.window, browser2);
    EXPECT_EQ(forwarded[0].xbutton.button, 3u);
}

// The handler called for widgets it cannot trace to a browser window: it lets
// the event go on to the widget and sends nothing.
TEST_F(InputTunnelling, WidgetsWithoutABrowserWindowGetNothingForwarded)
{
    Widget stray = XtVaCreateWidget("stray", xmDrawingAreaWidgetClass, shellWidget, nullptr);
    pluginInstance* windowless = newInstance();
    pluginInstance* detached = newInstance();
    detached->mWindow = new pluginWindow();
    Widget formA, areaA, formB, areaB;
    createDrawingArea(windowless, &formA, &areaA);
    createDrawingArea(detached, &formB, &areaB);

    struct testCase {
        const char* what;
        Widget widget;
    };
    const testCase cases[] = {
        {"no entry", stray},
        {"instance without window state", areaA},
        {"window state without a browser window", areaB},
    };
    KeyCode escape = keycodeWithFirstKeysym(XK_Escape);
    for (const testCase& c : cases) {
        for (int type : {KeyPress, ButtonPress}) {
            SCOPED_TRACE(std::string(c.what) + (type == KeyPress ? " key" : " button"));
            XEvent e = inputEvent(type, plugin, 0, type == KeyPress ? escape : 1);
            e.xany.display = hostDisplay();
            Boolean cont = False;
            tunnelEventHandler(c.widget, nullptr, &e, &cont);
            EXPECT_TRUE(cont);
            EXPECT_EQ(e.xany.window, plugin);
            exchange();
            EXPECT_TRUE(takeBrowserEvents().empty());
        }
    }
    destroyDrawingArea(formA, areaA);
    destroyDrawingArea(formB, areaB);
    XtDestroyWidget(stray);
}

// ---------------------------------------------------------------------------
// Instance destruction and deferred delivery

std::vector<NPP> newStreamCalls;

NPError countingNewStream(NPP npp, NPMIMEType, NPStream*, NPBool, uint16_t*)
{
    newStreamCalls.push_back(npp);
    return NPERR_GENERIC_ERROR;
}

TEST_F(WindowHosting, DestroyedInstanceGetsNoQueuedDelivery)
{
    NPP_table.newstream = countingNewStream;
    newStreamCalls.clear();
    pluginInstance* kept = newInstance();
    pluginInstance* dropped = newInstance();
    ASSERT_TRUE(idleHandler.sendStreamNotify(dropped, "about:dropped", "xy", 2, nullptr));
    ASSERT_TRUE(idleHandler.sendStreamNotify(kept, "about:kept", "xy", 2, nullptr));
    destroyInstance(dropped);
    while (!idleHandler.executeActions()) {}
    EXPECT_EQ(newStreamCalls, std::vector<NPP>{kept->mNpp});
}

// ---------------------------------------------------------------------------
// Ending: in a fresh process each, since both end the toolkit for good

class Ending : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void dummyInput(XtPointer, int*, XtInputId*) {}

TEST_F(Ending, QuitExitsQuietlyWithStatusZero)
{
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "input registered" : "input never registered");
        EXPECT_EXIT(
            {
                int fds[2];
                if (pipe(fds) != 0)
                    _exit(3);
                readSelectId = 0;
                readSelectIdValid = false;
                if (registered) {
                    readSelectId = XtAppAddInput(
                        appContext, fds[0], reinterpret_cast<XtPointer>(XtInputReadMask), dummyInput, nullptr);
                    readSelectIdValid = true;
                }
                quitMotifWrapper();
            },
            ::testing::ExitedWithCode(0), "^$");
    }
}

TEST_F(Ending, CleanUpDestroysTheShellWithThePluginWidgets)
{
    EXPECT_EXIT(
        {
            NPPluginFuncs table = NPP_table;
            table.setwindow = nullptr;
            NPP_table = table;
            Display* browser = XOpenDisplay(nullptr);
            Window w = XCreateSimpleWindow(browser, DefaultRootWindow(browser), 0, 0, 200, 200, 0, 0, 0);
            XSync(browser, False);
            NPP_t npp{};
            pluginInstance* instance = new pluginInstance();
            npp.ndata = instance;
            instance->mNpp = &npp;
            instance->setWindow(w, 0, 0, 100, 100);
            Widget area = instance->mWindow->mDrawingArea;
            Widget form = instance->mWindow->mForm;
            Display* host = XtDisplay(area);
            Window shell = XtWindow(shellWidget);
            Window areaWindow = XtWindow(area);
            Window formWindow = XtWindow(form);
            cleanUpMotif();
            bool gone = XtWindowToWidget(host, areaWindow) == nullptr &&
                        XtWindowToWidget(host, formWindow) == nullptr &&
                        XtWindowToWidget(host, shell) == nullptr;
            XSync(host, False);
            XWindowAttributes attributes;
            bool shellWindowGone = XGetWindowAttributes(browser, shell, &attributes) == 0;
            _exit(gone && shellWindowGone ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
