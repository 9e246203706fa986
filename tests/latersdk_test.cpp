// Plugins built against the later SDK, end to end through a real host: the
// later-SDK test plugin refuses any table shorter than its own headers', so
// that it loads at all says the host passed both whole tables. It then uses
// what plugins of that era use without asking: the browser's timers, calls
// posted from its own threads to the browser's thread, and the later slots
// the host has no use for.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

const int kTimeoutMs = 15000;
// A window id the X server does not know: the host makes the plugin window
// all the same (reparenting fails quietly).
const uint32_t kNoSuchWindow = 0x0badf00d;

#if defined(__x86_64__)
const long long kBrowserTableSize = 472, kPluginTableSize = 168;
#elif defined(__i386__)
const long long kBrowserTableSize = 236, kPluginTableSize = 84;
#endif

// The host with the later-SDK plugin, its calls waiting kTimeoutMs.
::testing::AssertionResult startLaterHost(hostSession& s)
{
    s.launch().pluginPath = KELVO_LATERSDK_PLUGIN;
    ::testing::AssertionResult started = startHost(s);
    if (started)
        s.connection().setTimeout(kTimeoutMs);
    return started;
}

std::vector<logRecord> eventsOf(recordingLog& log, const std::string& event, long long instance)
{
    std::vector<logRecord> out;
    for (const logRecord& r : log.events(event))
        if (r.num("inst") == instance)
            out.push_back(r);
    return out;
}

// Records of `event` for `instance` after the first `after` line of
// `afterInstance`.
std::vector<logRecord> eventsAfter(recordingLog& log, const std::string& after, long long afterInstance,
                                   const std::string& event, long long instance)
{
    std::vector<logRecord> out;
    bool seen = false;
    for (const logRecord& r : log.records()) {
        if (r.event == after && r.num("inst") == afterInstance)
            seen = true;
        else if (seen && r.event == event && r.num("inst") == instance)
            out.push_back(r);
    }
    return out;
}

// Calls that ran for `instance` come one by one per posting thread, in the
// order each posted them (seq 1, 2, ...), on the host's thread.
void expectInOrderOnTheMainThread(const std::vector<logRecord>& calls)
{
    std::map<long long, long long> last;
    for (const logRecord& r : calls) {
        EXPECT_EQ(r.num("main"), 1) << r.line;
        EXPECT_EQ(r.num("dead"), 0) << r.line;
        EXPECT_EQ(r.num("seq"), last[r.num("thread")] + 1) << r.line;
        last[r.num("thread")] = r.num("seq");
    }
}

class xDisplay {
public:
    xDisplay() : mDisplay(XOpenDisplay(nullptr)) {}
    ~xDisplay()
    {
        if (mDisplay)
            XCloseDisplay(mDisplay);
    }
    xDisplay(const xDisplay&) = delete;
    xDisplay& operator=(const xDisplay&) = delete;
    Display* get() const { return mDisplay; }

private:
    Display* mDisplay;
};

// --- loading -----------------------------------------------------------------------

// What makes the end-to-end tests mean something: the plugin really refuses
// a table one slot short, of either kind, and the classic tables.
TEST(LaterSdkPlugin, RefusesTablesShorterThanItsHeaders)
{
    void* library = dlopen(KELVO_LATERSDK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    auto shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    ASSERT_TRUE(initialize && shutdown);
    const struct {
        const char* name;
        size_t browserSize;
        size_t pluginSize;
        NPError expected;
    } cases[] = {
        {"whole tables", sizeof(NPNetscapeFuncs), sizeof(NPPluginFuncs), NPERR_NO_ERROR},
        {"browser table one slot short", sizeof(NPNetscapeFuncs) - sizeof(void*), sizeof(NPPluginFuncs),
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"plugin table one slot short", sizeof(NPNetscapeFuncs), sizeof(NPPluginFuncs) - sizeof(void*),
         NPERR_INVALID_FUNCTABLE_ERROR},
        {"the classic tables", NP_CLASSIC_NETSCAPEFUNCS_SIZE, NP_CLASSIC_PLUGINFUNCS_SIZE,
         NPERR_INVALID_FUNCTABLE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NPNetscapeFuncs browser;
        memset(&browser, 0, sizeof browser);
        browser.size = static_cast<uint16_t>(c.browserSize);
        browser.version = 11;
        NPPluginFuncs funcs;
        memset(&funcs, 0, sizeof funcs);
        funcs.size = static_cast<uint16_t>(c.pluginSize);
        EXPECT_EQ(initialize(&browser, &funcs), c.expected);
        EXPECT_EQ(funcs.newp != nullptr, c.expected == NPERR_NO_ERROR);
        if (c.expected == NPERR_NO_ERROR) {
            EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
        }
    }
    dlclose(library);
}

// The whole session of a plugin of that era: it loads, its timers fire on
// the host's thread (the repeating one until it unschedules itself, the
// one-shot once, the cancelled one never), the calls its three threads post
// all run on the host's thread in each thread's order, and the last of them
// fills its window, which shows in the browser's window.
TEST(LaterSdkPlugin, LoadsRunsItsTimersAndThreadCallsAndDraws)
{
    xDisplay x;
    Display* d = x.get();
    ASSERT_NE(d, nullptr) << "this test needs an X server (DISPLAY)";
    const unsigned kWidth = 160, kHeight = 120;
    const int screen = DefaultScreen(d);
    Window browser = XCreateSimpleWindow(d, RootWindow(d, screen), 10, 10, kWidth, kHeight, 0,
                                         BlackPixel(d, screen), BlackPixel(d, screen));
    XMapWindow(d, browser);
    XSync(d, False);

    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    browserConnection& b = s.connection();
    const int kThreads = 3, kCalls = 40;
    ASSERT_TRUE(createInstance(b, 1,
                               {{"timer", "10"},
                                {"timer_count", "3"},
                                {"after_stop", "100"},
                                {"oneshot", "5"},
                                {"cancel", "1"},
                                {"async", std::to_string(kCalls)},
                                {"threads", std::to_string(kThreads)},
                                {"draw", "3366cc"}}));
    nppSetWindowRequest window;
    window.instanceId = 1;
    window.window = static_cast<uint32_t>(browser);
    window.width = kWidth;
    window.height = kHeight;
    NPError error = 1;
    ASSERT_EQ(b.nppSetWindow(window, &error), callStatus::ok);
    ASSERT_EQ(error, NPERR_NO_ERROR);

    ASSERT_TRUE(serveUntilLogged(
        s,
        [](recordingLog& log) {
            return log.count("drew") > 0 && log.count("timer_stopped") > 0 && log.count("oneshot") > 0 &&
                   log.count("after_stop") > 0;
        },
        "the drawing, the stopped timer, the one-shot and the timer after the stop"));
    // The timer after the stop was due ten periods after it: a stopped or
    // cancelled timer that still ran would have fired before it, however
    // late the host got to its timers.
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    recordingLog& log = s.log();

    const logRecord init = *log.first("NP_Initialize");
    EXPECT_EQ(init.num("size"), kBrowserTableSize) << init.line;
    EXPECT_EQ(init.num("plugin_size"), kPluginTableSize) << init.line;
    EXPECT_EQ(init.num("result"), NPERR_NO_ERROR) << init.line;

    std::set<long long> ids;
    for (const logRecord& r : log.events("scheduled")) {
        EXPECT_NE(r.num("id"), 0) << r.line;
        EXPECT_TRUE(ids.insert(r.num("id")).second) << "id given twice: " << r.line;
    }
    EXPECT_EQ(ids.size(), 4u) << "the repeating, the one-shot, the cancelled and the after-stop timer";

    const auto ticks = log.events("timer");
    ASSERT_EQ(ticks.size(), 3u) << "the timer went on after unscheduling itself";
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].num("count"), static_cast<long long>(i + 1)) << ticks[i].line;
        EXPECT_EQ(ticks[i].num("id"), ticks[0].num("id")) << ticks[i].line;
        EXPECT_EQ(ticks[i].num("main"), 1) << ticks[i].line;
    }
    const auto oneShots = log.events("oneshot");
    ASSERT_EQ(oneShots.size(), 1u);
    EXPECT_EQ(oneShots[0].num("main"), 1) << oneShots[0].line;
    EXPECT_EQ(log.count("cancelled_fired"), 0u);

    const auto calls = log.events("async");
    EXPECT_EQ(calls.size(), static_cast<size_t>(kThreads * kCalls));
    expectInOrderOnTheMainThread(calls);
    EXPECT_EQ(log.count("drew"), 1u);
    EXPECT_EQ(log.count("later_slot_called"), 0u) << "the host called a later plugin slot";

    {
        XColor colour;
        colour.red = 0x33 * 257;
        colour.green = 0x66 * 257;
        colour.blue = 0xcc * 257;
        colour.flags = DoRed | DoGreen | DoBlue;
        ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, screen), &colour));
        // Held while raising and reading, so that no other window covers ours.
        XGrabServer(d);
        XRaiseWindow(d, browser);
        XSync(d, False);
        XImage* image = XGetImage(d, browser, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        XUngrabServer(d);
        XSync(d, False);
        ASSERT_NE(image, nullptr);
        int wrong = 0;
        for (unsigned y = 0; y < kHeight; ++y)
            for (unsigned xx = 0; xx < kWidth; ++xx)
                wrong += XGetPixel(image, static_cast<int>(xx), static_cast<int>(y)) != colour.pixel;
        XDestroyImage(image);
        EXPECT_EQ(wrong, 0) << "pixels of the browser window not in the plugin's colour";
    }

    quitCleanly(s);
    XDestroyWindow(d, browser);
    XSync(d, False);
}

// Every later browser slot, through the table and through the host's
// exported names: the API's failure result, result variants cleared,
// out-arguments emptied; nothing the plugin owns is touched.
TEST(LaterSdkPlugin, LaterSlotsGiveTheirFailureResults)
{
    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    ASSERT_TRUE(createInstance(s.connection(), 1, {{"probe", "1"}}));
    const struct {
        const char* name;
        const char* result; // "" for a call without one
        const char* out;    // "" when nothing is read back
    } cases[] = {
        {"getstringidentifier", "0", ""},
        {"getstringidentifiers", "", "0"},
        {"getintidentifier", "0", ""},
        {"identifierisstring", "0", ""},
        {"utf8fromidentifier", "0", ""},
        {"intfromidentifier", "0", ""},
        {"createobject", "0", ""},
        {"retainobject", "0", ""},
        {"releaseobject", "", ""},
        {"invoke", "0", "0,0"},
        {"invokeDefault", "0", "0,0"},
        {"evaluate", "0", "0,0"},
        {"getproperty", "0", "0,0"},
        {"setproperty", "0", ""},
        {"removeproperty", "0", ""},
        {"hasproperty", "0", ""},
        {"hasmethod", "0", ""},
        {"releasevariantvalue", "", ""},
        {"setexception", "", ""},
        {"pushpopupsenabledstate", "", ""},
        {"poppopupsenabledstate", "", ""},
        {"enumerate", "0", "0,0"},
        {"construct", "0", "0,0"},
        {"getvalueforurl", "1", "0,0"},
        {"setvalueforurl", "1", ""},
        {"getauthenticationinfo", "1", "0,0,0,0"},
        {"scheduletimer_null_npp", "0", ""},
        {"scheduletimer_null_func", "0", ""},
        {"unscheduletimer_unknown", "", ""},
        {"popupcontextmenu", "1", ""},
        {"convertpoint", "0", ""},
        {"handleevent", "0", ""},
        {"unfocusinstance", "0", ""},
        {"urlredirectresponse", "", ""},
        {"initasyncsurface", "1", ""},
        {"finalizeasyncsurface", "1", ""},
        {"setcurrentasyncsurface", "", ""},
    };
    // The timer and the call posted through the exported names.
    ASSERT_TRUE(serveUntilLogged(
        s, [](recordingLog& log) { return log.count("oneshot") > 0 && log.count("async") > 0; },
        "the one-shot timer and the call posted by name"));
    recordingLog& log = s.log();
    for (const logRecord& r : log.events("missing_export"))
        ADD_FAILURE() << "the host does not export " << r.text("name");
    for (const char* via : {"table", "export"}) {
        SCOPED_TRACE(via);
        std::map<std::string, logRecord> probes;
        for (const logRecord& r : log.events("probe"))
            if (r.text("via") == via)
                probes[r.text("name")] = r;
        EXPECT_EQ(probes.size(), sizeof cases / sizeof cases[0]);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto it = probes.find(c.name);
            ASSERT_NE(it, probes.end()) << "not called";
            const logRecord& r = it->second;
            EXPECT_EQ(r.has("result"), *c.result != '\0') << r.line;
            EXPECT_EQ(r.text("result"), c.result) << r.line;
            EXPECT_EQ(r.text("out"), c.out) << r.line;
        }
    }
    const auto oneShot = *log.first("oneshot");
    EXPECT_EQ(oneShot.text("via"), "export") << oneShot.line;
    EXPECT_EQ(oneShot.num("main"), 1) << oneShot.line;
    const auto posted = *log.first("async");
    EXPECT_EQ(posted.num("thread"), 9) << posted.line;
    EXPECT_EQ(posted.num("main"), 1) << posted.line;
    quitCleanly(s);
}

// --- calls posted for an instance that goes --------------------------------------

// A call whose instance is destroyed before it would run never runs, however
// it came to be late; the calls of the other instances still run, in order.
// Under the sanitizer build a host that touched the destroyed NPP dies.
TEST(LaterSdkThreadCalls, CallsForADestroyedInstanceAreDropped)
{
    const int kCalls = 30;
    const struct {
        const char* name;
        // Parameters of the instance that stays (1) and of the one that goes (2).
        std::vector<embedParameter> stays;
        std::vector<embedParameter> doomed;
    } cases[] = {
        // Posted by a thread NPP_Destroy joins, each followed by one for the
        // other instance: all in the pipe as the instance goes.
        {"posted while its NPP_Destroy runs", {}, {{"destroy_async", std::to_string(kCalls)}}},
        // Posted by a thread still running after NPP_Destroy, with the NPP
        // that is gone by then.
        {"posted by a thread that outlived its instance", {}, {{"late_async", std::to_string(kCalls)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(startLaterHost(s));
        browserConnection& b = s.connection();
        // Made in this order, the browser's ids are the plugin's numbers.
        ASSERT_TRUE(createInstance(b, 1, c.stays));
        ASSERT_TRUE(createInstance(b, 2, c.doomed));
        byteVector saved;
        ASSERT_EQ(b.nppDestroy(2, &saved), callStatus::ok);
        // Each call of the doomed instance was posted before one of the
        // living instance's: once all of those ran, every one has had its turn.
        ASSERT_TRUE(serveUntilLogged(
            s,
            [&](recordingLog& log) { return eventsOf(log, "async", 1).size() == static_cast<size_t>(kCalls); },
            "the living instance's calls"));
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        recordingLog& log = s.log();
        expectInOrderOnTheMainThread(eventsOf(log, "async", 1));
        for (const logRecord& r : eventsOf(log, "async", 2))
            ADD_FAILURE() << "ran for the destroyed instance: " << r.line;
        quitCleanly(s);
    }
}

// Calls already queued when the browser destroys the instance during a wait
// of the plugin, and then makes new instances, one of which may well get the
// NPP address of the one that went (the browser makes new ones until one
// does, or 32): the old instance's calls must reach none of them. The first
// new instance's own calls run.
TEST(LaterSdkThreadCalls, QueuedCallsDoNotReachAnInstanceMadeInItsPlace)
{
    const int kCalls = 30;
    const uint16_t kMostMade = 32;
    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    browserConnection& b = s.connection();
    bool armed = true;
    callStatus destroyed = callStatus::badReply;
    std::vector<uint16_t> made;
    std::string reusedBy;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        if (!armed)
            return NPERR_NO_ERROR;
        armed = false;
        // Sent raw, as a browser that does not wait for the handler to end:
        // the connection's own nppDestroy would hold it back until then.
        byteVector saved;
        destroyed = b.callRaw(msgNppDestroy, buildNppDestroy(1).payload, &saved);
        for (uint16_t id = 2; id < 2 + kMostMade && reusedBy.empty(); ++id) {
            uint16_t result = 1;
            std::vector<embedParameter> parameters;
            if (id == 2)
                parameters = {{"async", "5"}};
            if (b.nppNew(instanceRequest(id, parameters), &result) != callStatus::ok || result != 0)
                break;
            made.push_back(id);
            const auto news = s.log().events("NPP_New");
            if (news.size() >= 2 && news.back().text("npp") == news.front().text("npp"))
                reusedBy = std::to_string(id);
        }
        return NPERR_NO_ERROR;
    };
    uint16_t created = 0;
    ASSERT_EQ(b.nppNew(instanceRequest(1, {{"new_async", std::to_string(kCalls)}}), &created), callStatus::ok);
    EXPECT_EQ(created, 1) << "the instance was destroyed during its NPP_New";
    EXPECT_FALSE(armed) << "the plugin made no GetURL";
    ASSERT_EQ(destroyed, callStatus::ok);
    ASSERT_FALSE(made.empty());
    RecordProperty("npp_reused_by", reusedBy.empty() ? "none" : reusedBy);

    nppSetWindowRequest window;
    window.instanceId = 2;
    window.window = kNoSuchWindow;
    window.width = 40;
    window.height = 30;
    NPError error = 1;
    ASSERT_EQ(b.nppSetWindow(window, &error), callStatus::ok);
    ASSERT_TRUE(serveUntilLogged(
        s, [](recordingLog& log) { return eventsOf(log, "async", 2).size() == 5u; },
        "the new instance's calls"));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    recordingLog& log = s.log();
    for (const logRecord& r : eventsOf(log, "async", 1))
        ADD_FAILURE() << "ran for the destroyed instance: " << r.line;
    EXPECT_EQ(log.count("async"), 5u);
    expectInOrderOnTheMainThread(eventsOf(log, "async", 2));
    quitCleanly(s);
}

// More calls than the pipe between the threads holds, posted while the
// host's thread cannot read them (it waits in NPP_New for the poster): the
// poster is never held up, the calls that fit run, the rest are dropped.
TEST(LaterSdkThreadCalls, AFullQueueDropsCallsAndNeverBlocksThePoster)
{
    const long long kPosted = 200000; // well over a megabyte of records
    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    browserConnection& b = s.connection();
    ASSERT_TRUE(createInstance(b, 1, {{"flood", std::to_string(kPosted)}}))
        << "a poster blocked on the full pipe would hang NPP_New";
    ASSERT_TRUE(serveUntilLogged(
        s, [](recordingLog& log) { return log.count("flood_progress") > 0; }, "a thousand of the calls run"));
    byteVector saved;
    ASSERT_EQ(b.nppDestroy(1, &saved), callStatus::ok);
    recordingLog& log = s.log();
    const logRecord flooded = *log.first("flooded");
    EXPECT_EQ(flooded.num("posted"), kPosted) << flooded.line;
    const logRecord destroy = *log.first("NPP_Destroy");
    EXPECT_GE(destroy.num("delivered"), 1000) << destroy.line;
    EXPECT_LT(destroy.num("delivered"), kPosted) << destroy.line;
    quitCleanly(s);
}

// --- timers of an instance that goes ---------------------------------------------

// Once an instance is destroyed its timers never fire again, also when it is
// destroyed from inside its own timer's function; another instance's timer
// goes on. The other timer's ticks are the clock: both fire every 5 ms.
TEST(LaterSdkTimers, TimersOfADestroyedInstanceStop)
{
    const struct {
        const char* name;
        std::vector<embedParameter> doomed;
        bool destroyInsideTimer;
    } cases[] = {
        {"destroyed between its ticks", {{"timer", "5"}, {"timer_count", "0"}}, false},
        {"destroyed while its timer function waits for the browser",
         {{"timer", "5"}, {"timer_count", "0"}, {"timer_geturl", "1"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(startLaterHost(s));
        browserConnection& b = s.connection();
        bool armed = c.destroyInsideTimer;
        callStatus nested = callStatus::badReply;
        b.handlers().getUrl = [&](const npnGetUrl&) {
            if (armed) {
                armed = false;
                // Raw: destroyed while the timer function waits, not after.
                byteVector saved;
                nested = b.callRaw(msgNppDestroy, buildNppDestroy(2).payload, &saved);
            }
            return NPERR_NO_ERROR;
        };
        // Made in this order, the browser's ids are the plugin's numbers.
        ASSERT_TRUE(createInstance(b, 1, {{"timer", "5"}, {"timer_count", "0"}}));
        ASSERT_TRUE(createInstance(b, 2, c.doomed));
        if (c.destroyInsideTimer) {
            // Its first tick's GetURL.
            ASSERT_TRUE(serveUntilLogged(
                s, [&](recordingLog&) { return !armed; }, "the timer's GetURL"));
            EXPECT_EQ(nested, callStatus::ok);
        } else {
            ASSERT_TRUE(serveUntilLogged(
                s, [](recordingLog& log) { return eventsOf(log, "timer", 2).size() >= 3; },
                "three ticks of the doomed timer"));
            byteVector saved;
            ASSERT_EQ(b.nppDestroy(2, &saved), callStatus::ok);
        }
        ASSERT_TRUE(serveUntilLogged(
            s,
            [](recordingLog& log) {
                return eventsAfter(log, "NPP_Destroy", 2, "timer", 1).size() >= 20 ||
                       !eventsAfter(log, "NPP_Destroy", 2, "timer", 2).empty();
            },
            "twenty ticks of the other timer"));
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NPP_Destroy"), 1u);
        for (const logRecord& r : eventsAfter(log, "NPP_Destroy", 2, "timer", 2))
            ADD_FAILURE() << "ticked after its instance was destroyed: " << r.line;
        if (c.destroyInsideTimer) {
            EXPECT_EQ(log.count("timer_geturl_returned"), 1u);
            // The timer function is a call into the plugin like any other:
            // its instance goes after it has returned, not inside it.
            const std::vector<logRecord>& all = log.records();
            size_t returned = all.size(), destroyed = all.size();
            for (size_t i = 0; i < all.size(); ++i) {
                if (all[i].event == "timer_geturl_returned" && returned == all.size())
                    returned = i;
                if (all[i].event == "NPP_Destroy" && destroyed == all.size())
                    destroyed = i;
            }
            EXPECT_LT(returned, destroyed) << "NPP_Destroy ran inside the timer function";
        }
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        quitCleanly(s);
    }
}

} // namespace
