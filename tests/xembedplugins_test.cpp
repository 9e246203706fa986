// Plugins that need XEmbed, end to end: the test is the browser on an X
// server of its own (real input through XTest goes wherever the pointer
// is). It gives the host a window of its own, and checks what the plugins
// log (the protocol's messages, their clicks and keys, their GLib sources)
// and what the X server shows.
//
// Two plugins: a GTK2 one (a GtkPlug on GLib's loop, with GTK and GLib
// from the host's global scope), and a plain Xlib XEmbed client, which needs
// no GTK and so runs against the 32-bit host too. An Xt plugin (the
// recording plugin) checks what the negotiation tells a plugin that has no
// GLib in sight.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include "testing/bytevectors.h"
#include "testing/filecontents.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"
#include "testing/screensession.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

std::string readText(const std::string& path)
{
    return readFile(path);
}

const uint16_t kInstance = 0x0102;
const uint16_t kStream = 0x0203;
const int kWaitMs = 20000;
// The browser's window, and the plugin's part of it at its top left.
const unsigned kBrowserWidth = 220;
const unsigned kBrowserHeight = 160;
const uint32_t kPluginWidth = 120;
const uint32_t kPluginHeight = 80;

// Pixels are compared as RGB, whatever the visual packs them as.
unsigned long rgbAt(Display* d, Window w, int x, int y)
{
    XImage* image = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XColor c;
    c.pixel = pixel;
    XQueryColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    XDestroyImage(image);
    return ((c.red >> 8) << 16) | ((c.green >> 8) << 8) | (c.blue >> 8);
}

long long lastNum(recordingLog& log, const char* event, const char* key)
{
    const auto records = log.events(event);
    return records.empty() ? -1 : records.back().num(key);
}

// A host on a screen of the test's own with `plugin`, and a mapped browser
// window there; the plugin's log in the session's folder. One instance,
// kInstance.
class xembedSession : public screenSession {
public:
    ::testing::AssertionResult start(const std::string& plugin)
    {
        return screenSession::start(plugin, kBrowserWidth, kBrowserHeight);
    }
    ::testing::AssertionResult create(std::vector<embedParameter> parameters)
    {
        return screenSession::create(kInstance, std::move(parameters));
    }
    ::testing::AssertionResult giveWindow(uint32_t width = kPluginWidth, uint32_t height = kPluginHeight)
    {
        return screenSession::giveWindow(kInstance, width, height);
    }
};

// --- what an Xt plugin hears -------------------------------------------------------

// The recording plugin asks in NPP_New: XEmbed is offered to every plugin
// (one byte, true); a toolkit is named only to a plugin for which GLib has
// been loaded, so this one, which asks for no GLib, hears an error as ever
// and keeps to Xt. Nothing of it goes to the browser.
TEST(XEmbedNegotiation, AnXtPluginIsOfferedXEmbedButNoToolkit)
{
    struct {
        const char* name;
        long long variable;
        int result;
        const char* value;
    } cases[] = {
        {"NPNVSupportsXEmbedBool: one byte, true", 14, 0, "01eeeeeeeeeeeeee"},
        {"NPNVToolkit: an int, refused", 13 | (1 << 28), 1, "00000000eeeeeeee"},
    };
    std::string actions;
    for (const auto& c : cases)
        actions += "getvalue:" + std::to_string(c.variable) + ";";
    hostSession s;
    ASSERT_TRUE(startWithInstance(s, kInstance, {{"on_new", actions}}));
    for (const auto& r : s.connection().seen())
        ADD_FAILURE() << "sent " << messageTypeName(r.type);
    const auto calls = s.log().events("NPN_GetValue");
    ASSERT_EQ(calls.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(calls[i].num("var"), cases[i].variable) << calls[i].line;
        EXPECT_EQ(calls[i].num("result"), cases[i].result) << calls[i].line;
        EXPECT_EQ(calls[i].text("value"), cases[i].value) << calls[i].line;
    }
    quitCleanly(s);
}

// --- GLib taken from the host --------------------------------------------------------

// A plugin that leaves GLib's functions weak and undefined and links no GLib
// finds them once the host has put GLib in its global scope before loading
// it; it hears GTK2 as the toolkit, and its GLib timer runs from the host's
// loop. A host with no GLib of its architecture to load leaves the plugin
// to refuse, as it would in a browser without GLib.
TEST(GlibFromTheHost, AWeakGlibPluginFindsGlibAndItsTimerRuns)
{
    const bool glibThere = access(KELVO_HOST_GLIB, R_OK) == 0;
    hostSession s;
    s.launch().pluginPath = KELVO_WEAKGLIB_PLUGIN;
    ASSERT_TRUE(startHost(s));
    uint16_t result = 0xffff;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(kInstance), &result), callStatus::ok);
    recordingLog& log = s.log();
    log.reload();
    const auto made = log.first("NPP_New");
    ASSERT_TRUE(made.has_value());
    if (!glibThere) {
        EXPECT_EQ(result, NPERR_INCOMPATIBLE_VERSION_ERROR);
        EXPECT_EQ(made->num("glib"), 0) << made->line;
        EXPECT_EQ(made->num("toolkit_error"), 1) << made->line;
        quitCleanly(s);
        return;
    }
    ASSERT_EQ(result, NPERR_NO_ERROR) << made->line;
    EXPECT_EQ(made->num("glib"), 1) << made->line;
    EXPECT_EQ(made->num("toolkit"), 2) << made->line;
    EXPECT_EQ(made->num("toolkit_error"), 0) << made->line;
    ASSERT_TRUE(serveUntilLogged(
        s, [](recordingLog& l) { return l.reload(), l.count("tick") >= 3; },
        "three ticks of the plugin's GLib timer"));
    quitCleanly(s);
    log.reload();
    EXPECT_EQ(log.count("NPP_Destroy"), 1u);
}

// --- the plain Xlib client ---------------------------------------------------------

// Embedded notify first, with the socket's window, which is the window the
// plugin was given; the plug shows (its _XEMBED_INFO says mapped) at the
// socket's size, painted. A click asks for the focus, which the socket takes:
// the plug hears window activation and focus in; a key typed with the
// pointer outside the plug reaches the socket and is passed on to the plug;
// a new size goes to the plug; focus leaving the socket is focus out and
// deactivation; the browser's window taking the focus gives it to the
// socket, and the plug is focused again.
TEST(XlibXEmbedClient, EmbedsShowsTakesFocusKeysAndSize)
{
    xembedSession t;
    ASSERT_TRUE(t.start(KELVO_XLIBPLUG_PLUGIN));
    ASSERT_TRUE(t.create({{"colour", "c04020"}}));
    recordingLog& log = t.log();
    log.reload();
    const auto records = log.events("negotiate");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].num("xembed"), 1) << records[0].line;
    EXPECT_EQ(records[0].num("xembed_error"), 0) << records[0].line;

    ASSERT_TRUE(t.giveWindow());
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), l.count("paint") > 0; }, "a paint"));
    const auto set = log.events("NPP_SetWindow");
    ASSERT_FALSE(set.empty());
    const auto messages = log.events("xembed");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].num("message"), 0) << "the first message is not the embedded notify";
    EXPECT_EQ(messages[0].num("data1"), set.back().num("window")) << "the embedder is not the socket";
    EXPECT_TRUE(t.until([](recordingLog& l) { return l.reload(), l.count("paint") > 0; }, "a paint"));
    ASSERT_TRUE(t.until([&](recordingLog&) { return rgbAt(t.display(), t.browser(), 60, 40) == 0xc04020; },
                        "the plug's colour in the browser's window"));
    EXPECT_EQ(rgbAt(t.display(), t.browser(), kPluginWidth + 20, 40), 0x000000u)
        << "drawn outside the plugin's part";

    auto count = [](recordingLog& l, long long message) {
        size_t n = 0;
        for (const logRecord& r : l.events("xembed"))
            n += r.num("message") == message;
        return n;
    };
    auto has = [&](recordingLog& l, long long message) { return count(l, message) > 0; };
    t.pointerTo(60, 40);
    t.click();
    ASSERT_TRUE(t.until([&](recordingLog& l) { return l.reload(), has(l, 4) && has(l, 1); },
                        "focus in and window activation after the click"));
    EXPECT_EQ(lastNum(log, "click", "count"), 1);

    // Outside the plug, over the browser's own part: the focus window gets it.
    t.pointerTo(kPluginWidth + 40, 60);
    t.press(XK_a);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), l.count("key") > 0; }, "the key"));
    EXPECT_EQ(log.events("key").back().num("sent"), 1) << "the key did not come through the socket";

    ASSERT_TRUE(t.giveWindow(90, 50));
    ASSERT_TRUE(t.until(
        [](recordingLog& l) {
            l.reload();
            return lastNum(l, "size", "width") == 90 && lastNum(l, "size", "height") == 50;
        },
        "the new size"));

    XSetInputFocus(t.display(), DefaultRootWindow(t.display()), RevertToNone, CurrentTime);
    XSync(t.display(), False);
    ASSERT_TRUE(t.until([&](recordingLog& l) { return l.reload(), has(l, 5) && has(l, 2); },
                        "focus out and deactivation"));

    // The browser's window taking the focus hands it to the plug again:
    // activation, focus in, and the keys typed elsewhere through the socket.
    const size_t focusedBefore = count(log, 4);
    XSetInputFocus(t.display(), t.browser(), RevertToParent, CurrentTime);
    XSync(t.display(), False);
    ASSERT_TRUE(t.until([&](recordingLog& l) { return l.reload(), count(l, 4) > focusedBefore; },
                        "focus in with the browser's window"));
    t.press(XK_a);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), l.count("key") > 1; }, "a second key"));
    EXPECT_EQ(log.events("key").back().num("sent"), 1);
    quitCleanly(t.session());
}

// --- the GTK2 plugin ---------------------------------------------------------------

#ifdef KELVO_GTKPLUG_PLUGIN
const char* const kGtkPlugin = KELVO_GTKPLUG_PLUGIN;
#else
const char* const kGtkPlugin = "";
#endif

#define NEEDS_GTK_PLUGIN() \
    if (kGtkPlugin[0] == '\0') \
    GTEST_SKIP() << "no GTK2 test plugin for this host build (no GTK2 development files)"

// The GTK2 plugin hears XEmbed and GTK2, answers that it needs XEmbed, and
// its plug shows painted in the browser's window; its GLib timer runs from
// the host's loop; a click focuses it through the protocol; keys reach it
// directly over the plug and through the socket from elsewhere; the
// stream's bytes come to its GLib watch, which asks the browser a question
// and gets the answer.
TEST(GtkXEmbedPlugin, RunsOnGlibWithRealInput)
{
    NEEDS_GTK_PLUGIN();
    xembedSession t;
    ASSERT_TRUE(t.start(kGtkPlugin));
    t.connection().setUserAgent("KelvoTest/1.0");
    ASSERT_TRUE(t.create({{"colour", "20c040"}, {"tick_ms", "30"}}));
    recordingLog& log = t.log();
    log.reload();
    const auto negotiated = log.first("negotiate");
    ASSERT_TRUE(negotiated.has_value());
    EXPECT_EQ(negotiated->num("xembed"), 1) << negotiated->line;
    EXPECT_EQ(negotiated->num("toolkit"), 2) << negotiated->line;
    EXPECT_EQ(negotiated->num("toolkit_error"), 0) << negotiated->line;
    EXPECT_EQ(log.count("NPP_GetValue"), 1u) << "NPPVpluginNeedsXEmbed is asked once";
    const auto loaded = log.first("NP_Initialize");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->num("gdk_display"), 1) << "GTK was not started before the plugin";

    ASSERT_TRUE(t.giveWindow());
    ASSERT_TRUE(
        t.until([](recordingLog& l) { return l.reload(), l.count("embedded") > 0; }, "the plug embedded"));
    // The plug is sized to the socket: its paints come at the plugin's size
    // (a first one may come at the plug's own size, before the socket's).
    ASSERT_TRUE(t.until(
        [&](recordingLog& l) {
            l.reload();
            return lastNum(l, "paint", "width") == kPluginWidth &&
                   lastNum(l, "paint", "height") == kPluginHeight &&
                   rgbAt(t.display(), t.browser(), 60, 40) == 0x20c040;
        },
        "the plug's colour in the browser's window, painted at the plugin's size"));
    EXPECT_EQ(rgbAt(t.display(), t.browser(), kPluginWidth + 20, 40), 0x000000u);
    const long long frame = lastNum(log, "tick", "frame");
    ASSERT_TRUE(t.until([&](recordingLog& l) { return l.reload(), lastNum(l, "tick", "frame") >= frame + 3; },
                        "three more animation frames"));

    t.pointerTo(30, 20);
    t.click();
    ASSERT_TRUE(t.until(
        [](recordingLog& l) {
            l.reload();
            return lastNum(l, "click", "count") == 1 && lastNum(l, "focus", "in") == 1;
        },
        "the click and the focus"));
    EXPECT_EQ(log.events("click").back().num("x"), 30);

    t.press(XK_b);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), lastNum(l, "key", "count") == 1; },
                        "a key over the plug"));
    EXPECT_EQ(log.events("key").back().num("keyval"), XK_b);
    t.pointerTo(kPluginWidth + 40, 60);
    t.press(XK_c);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), lastNum(l, "key", "count") == 2; },
                        "a key through the socket"));
    EXPECT_EQ(log.events("key").back().num("keyval"), XK_c);
    EXPECT_EQ(log.events("key").back().num("sent"), 1);

    nppNewStreamRequest offer;
    offer.instanceId = kInstance;
    offer.streamId = kStream;
    offer.url = "http://example.test/data";
    nppNewStreamReply offered;
    ASSERT_EQ(t.connection().nppNewStream(offer, &offered), callStatus::ok);
    nppWriteRequest w;
    w.instanceId = kInstance;
    w.streamId = kStream;
    w.data = {'h', 'e', 'l', 'l', 'o'};
    int32_t consumed = 0;
    ASSERT_EQ(t.connection().nppWrite(w, &consumed), callStatus::ok);
    EXPECT_EQ(consumed, 5);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), l.count("io_agent") > 0; },
                        "the watch's browser call"));
    EXPECT_EQ(lastNum(log, "io", "bytes"), 5);
    EXPECT_EQ(log.events("io_agent").back().text("agent"), "KelvoTest/1.0");

    XSetInputFocus(t.display(), DefaultRootWindow(t.display()), RevertToNone, CurrentTime);
    XSync(t.display(), False);
    ASSERT_TRUE(
        t.until([](recordingLog& l) { return l.reload(), lastNum(l, "focus", "in") == 0; }, "focus out"));
    XSetInputFocus(t.display(), t.browser(), RevertToParent, CurrentTime);
    XSync(t.display(), False);
    ASSERT_TRUE(t.until([](recordingLog& l) { return l.reload(), lastNum(l, "focus", "in") == 1; },
                        "focus in with the browser's window"));

    byteVector saved;
    ASSERT_EQ(t.connection().nppDestroy(kInstance, &saved), callStatus::ok);
    log.reload();
    const auto destroyed = log.first("NPP_Destroy");
    ASSERT_TRUE(destroyed.has_value());
    EXPECT_EQ(destroyed->num("clicks"), 1);
    EXPECT_EQ(destroyed->num("keys"), 2);
    quitCleanly(t.session());
}

// NPPVpluginNeedsXEmbed answered with an int instead of an NPBool is read
// all the same: the plug is embedded.
TEST(GtkXEmbedPlugin, AnIntSizedAnswerCounts)
{
    NEEDS_GTK_PLUGIN();
    xembedSession t;
    ASSERT_TRUE(t.start(kGtkPlugin));
    ASSERT_TRUE(t.create({{"wide_answer", "1"}}));
    ASSERT_TRUE(t.giveWindow());
    ASSERT_TRUE(
        t.until([](recordingLog& l) { return l.reload(), l.count("embedded") > 0; }, "the plug embedded"));
    quitCleanly(t.session());
}

// The browser tears down while the GLib watch's browser call waits for its
// answer: it sends its request from inside its handler of the call and waits
// for that reply before it answers the plugin. The request is served at
// once; the waiting callback gets its answer; the plugin hears NPP_Destroy
// (when it is the destroy, or at the quit) and the host ends cleanly.
TEST(GtkXEmbedPlugin, TeardownWhileAGlibCallbackWaitsForTheBrowser)
{
    NEEDS_GTK_PLUGIN();
    struct row {
        const char* name;
        std::function<wireMessage(Window browser)> request;
        bool answered; // the request gets a reply
        bool destroys; // the instance is gone afterwards
    };
    const row rows[] = {
        {"the instance is destroyed", [](Window) { return buildNppDestroy(kInstance); }, true, true},
        {"its window is taken away",
         [](Window) {
             nppSetWindowRequest r;
             r.instanceId = kInstance;
             return buildNppSetWindow(r);
         },
         true, false},
        {"its window is given again at another size",
         [](Window browser) {
             nppSetWindowRequest r;
             r.instanceId = kInstance;
             r.window = static_cast<uint32_t>(browser);
             r.width = 90;
             r.height = 50;
             return buildNppSetWindow(r);
         },
         true, false},
        {"its stream is destroyed",
         [](Window) { return buildNppDestroyStream(kInstance, kStream, NPRES_USER_BREAK); }, true, false},
        {"more is written to its stream, into the pipe being watched",
         [](Window) {
             nppWriteRequest w;
             w.instanceId = kInstance;
             w.streamId = kStream;
             w.data = {'y', 'z'};
             return buildNppWrite(w);
         },
         true, false},
        {"another instance is made", [](Window) { return buildNppNew(instanceRequest(kInstance + 1)); }, true,
         false},
        {"the host is told to quit", [](Window) { return buildQuit(); }, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xembedSession t;
        ASSERT_TRUE(t.start(kGtkPlugin));
        ASSERT_TRUE(t.create({{"tick_ms", "20"}}));
        ASSERT_TRUE(t.giveWindow());
        browserConnection& b = t.connection();
        bool acted = false;
        callStatus nested = callStatus::badReply;
        b.handlers().intercept = [&](const hostRequest& request, byteVector*) {
            if (acted || request.type != msgNpnUserAgent)
                return interceptAction::useHandler;
            acted = true;
            int id = -1;
            if (b.send(r.request(t.browser()), -1, &id) != transferOk) {
                nested = callStatus::sendFailed;
            } else if (r.answered) {
                byteVector reply;
                nested = b.awaitReply(id, &reply);
            } else {
                nested = callStatus::ok;
            }
            return interceptAction::useHandler;
        };
        nppNewStreamRequest offer;
        offer.instanceId = kInstance;
        offer.streamId = kStream;
        offer.url = "http://example.test/data";
        nppNewStreamReply offered;
        ASSERT_EQ(b.nppNewStream(offer, &offered), callStatus::ok);
        nppWriteRequest w;
        w.instanceId = kInstance;
        w.streamId = kStream;
        w.data = {'x'};
        int32_t consumed = 0;
        ASSERT_EQ(b.nppWrite(w, &consumed), callStatus::ok);
        if (!r.answered) {
            ASSERT_TRUE(t.until([&](recordingLog&) { return acted; }, "the watch's browser call"));
            EXPECT_EQ(nested, callStatus::ok);
            expectCleanExit(t.session());
            t.log().reload();
            EXPECT_EQ(t.log().count("NPP_Destroy"), 1u);
            continue;
        }
        ASSERT_TRUE(
            t.until([](recordingLog& l) { return l.reload(), l.count("io_agent") > 0; }, "the watch's answer"));
        EXPECT_TRUE(acted);
        EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
        recordingLog& log = t.log();
        const auto agent = log.events("io_agent").back();
        if (r.destroys) {
            // Told once its browser call had its answer, as the callback
            // goes on: what a plugin hears when the destroy comes while one
            // of its Xt callbacks waits.
            const auto destroyed = log.first("NPP_Destroy");
            ASSERT_TRUE(destroyed.has_value());
            EXPECT_EQ(destroyed->num("in_callback"), 1) << destroyed->line;
            EXPECT_EQ(agent.num("destroyed"), 1) << agent.line;
        } else {
            EXPECT_EQ(agent.num("destroyed"), 0) << agent.line;
            EXPECT_EQ(log.count("NPP_Destroy"), 0u);
            EXPECT_EQ(b.roundTrip(), callStatus::ok) << "the host no longer serves";
        }
        EXPECT_TRUE(b.strayReplies().empty());
        quitCleanly(t.session());
    }
}

// --- through the viewer ------------------------------------------------------------

// The GTK2 plugin in the viewer on a screen of its own, with the document
// streamed to it (and --trace, which tells the negotiation): it shows, its timer runs, the document reaches its
// GLib watch, whose browser call the viewer answers; a real click focuses it, a key over it reaches it, and one
// typed with the pointer outside the plug comes through the socket; Control+Q typed there is tunnelled to the
// viewer, which closes.
TEST(GtkXEmbedPlugin, RunsInTheViewer)
{
    NEEDS_GTK_PLUGIN();
    if (std::string(KELVO_HOST_BUILD) != "native")
        GTEST_SKIP() << "the viewer runs the native host for a native plugin";
    privateXServer x;
    ASSERT_TRUE(x.start()) << x.failure();
    scratchDirectory dir;
    ASSERT_TRUE(dir.made());
    recordingLog log(dir.path("record.log"));
    const std::string out = dir.path("stdout"), err = dir.path("stderr");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("KELVO_RECORD_LOG", log.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
        const std::string document = std::string(KELVO_SOURCE_DIR) + "/samples/hello.txt";
        execl(KELVO_VIEWER_PATH, KELVO_VIEWER_PATH, "--trace", "--type", "application/x-kelvo-gtkplug",
              "--size", "160x100", kGtkPlugin, document.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Display* d = x.display();
    // Woken by what changes the answers: the plugin's log (every paint and
    // tick writes a line) and the viewer's end.
    const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(changes, 0);
    inotify_add_watch(changes, dir.path().c_str(), IN_MODIFY | IN_CREATE);
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(ended, 0);
    int status = -1;
    auto gone = [&] { return status != -1 || waitpid(pid, &status, WNOHANG) == pid; };
    auto waitFor = [&](const std::function<bool()>& done, const char* what) {
        const long long end = nowMs() + kWaitMs;
        for (;;) {
            log.reload();
            if (done())
                return ::testing::AssertionSuccess();
            if (gone())
                return ::testing::AssertionFailure()
                       << "the viewer ended waiting for " << what << ": " << readText(err);
            const long long left = end - nowMs();
            if (left <= 0)
                return ::testing::AssertionFailure() << "never saw " << what << ": " << readText(err);
            pollfd fds[2] = {{changes, POLLIN, 0}, {ended, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(left)) > 0 && (fds[0].revents & POLLIN)) {
                char events[4096];
                while (read(changes, events, sizeof events) > 0) {}
            }
        }
    };
    ASSERT_TRUE(waitFor([&] { return log.count("embedded") > 0 && log.count("io_agent") > 0; },
                        "the plug embedded and the document at its watch"));
    const long long frame = lastNum(log, "tick", "frame");
    ASSERT_TRUE(waitFor([&] { return lastNum(log, "tick", "frame") >= frame + 3; }, "three more frames"));
    EXPECT_GT(lastNum(log, "io", "bytes"), 0);
    const Window socket = static_cast<Window>(log.events("NPP_SetWindow").back().num("window"));
    int rootX = 0, rootY = 0;
    Window child;
    ASSERT_TRUE(XTranslateCoordinates(d, socket, DefaultRootWindow(d), 0, 0, &rootX, &rootY, &child));
    ASSERT_TRUE(waitFor([&] { return rgbAt(d, socket, 20, 20) == 0x20c040; }, "the plug's colour"));

    XTestFakeMotionEvent(d, DefaultScreen(d), rootX + 20, rootY + 20, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(waitFor([&] { return lastNum(log, "click", "count") == 1 && lastNum(log, "focus", "in") == 1; },
                        "the click and the focus"));
    const KeyCode b = XKeysymToKeycode(d, XK_b);
    XTestFakeKeyEvent(d, b, True, CurrentTime);
    XTestFakeKeyEvent(d, b, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(waitFor([&] { return lastNum(log, "key", "count") >= 1; }, "the key over the plug"));

    // Below the plug, over the viewer's status line: a key goes through the
    // socket to the plug.
    XTestFakeMotionEvent(d, DefaultScreen(d), rootX + 20, rootY + 100 + 8, CurrentTime);
    const KeyCode c = XKeysymToKeycode(d, XK_c);
    XTestFakeKeyEvent(d, c, True, CurrentTime);
    XTestFakeKeyEvent(d, c, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(waitFor([&] { return lastNum(log, "key", "count") >= 2; }, "the key through the socket"));
    EXPECT_EQ(log.events("key").back().num("sent"), 1);
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L), q = XKeysymToKeycode(d, XK_q);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, q, True, CurrentTime);
    XTestFakeKeyEvent(d, q, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    XSync(d, False);
    pollfd exit = {ended, POLLIN, 0};
    poll(&exit, 1, kWaitMs);
    if (!gone()) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(changes);
        close(ended);
        FAIL() << "Control+Q did not close the viewer: " << readText(err);
    }
    close(changes);
    close(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(err);
    // --trace says what the host answers about XEmbed and the toolkit.
    EXPECT_NE(
        readText(err).find("pluginviewer: the library takes GTK2 and GLib from the host, which loads them "
                           "first and runs GLib's main loop: the host answers NPNVSupportsXEmbedBool true "
                           "and NPNVToolkit 2 (GTK2), and asks NPPVpluginNeedsXEmbed after NPP_New\n"),
        std::string::npos)
        << readText(err);
    log.reload();
    EXPECT_EQ(log.count("NPP_Destroy"), 1u);
}

} // namespace
