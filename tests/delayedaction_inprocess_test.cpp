// Deferred stream delivery driven through the handler's own interface inside a
// running toolkit loop, against the paced test plugin. The toolkit
// registrations the handler makes are observed by wrapping XtAppAddTimeOut and
// XtAppAddWorkProc (they still go to the real Xt), so the trace shows both the
// plugin's calls and the scheduling in one order.
// GoogleTest before the X headers, whose None and Bool macros it would trip on.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "motifwrapper/delayedactionhandler.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "testing/bytevectors.h"
#include "testing/plugins/pacedplugin/pacedplugin.h"

using namespace kelvo;

namespace {

struct traceEntry {
    std::string what; // "NewStream", "Write 300+700", "timer 100", "workproc", ...
    int step;         // registration call (work procedure or timer) it happened in; 0 = none
    pacedCall call;   // kind 0 for toolkit registrations
    std::string data; // bytes offered by a Write
};

std::vector<traceEntry> trace;
int step = 0;
int liveTimers = 0;    // handler timers not yet fired
int liveWorkProcs = 0; // handler work procedures not yet removed
int timersFired = 0;
std::function<void(const pacedCall&)> onPluginCall;
// Runs after each call of one of the handler's registrations, where the loop
// would serve other callbacks.
std::function<void()> afterStep;

pacedConfigureFunc configureFn = nullptr;

std::string describe(const pacedCall& c)
{
    switch (c.kind) {
    case pacedNewStream: return c.result ? "NewStream refused" : "NewStream";
    case pacedWriteReady: return c.result ? "WriteReady" : "WriteReady 0";
    case pacedWrite:
        return "Write " + std::to_string(c.offset) + "+" + std::to_string(c.len) + (c.result ? "" : " took 0");
    case pacedDestroyStream: return "DestroyStream " + std::to_string(c.reason);
    case pacedUrlNotify: return "URLNotify " + std::to_string(c.reason);
    }
    return "?";
}

void recordPluginCall(const pacedCall* call, void*)
{
    traceEntry e{describe(*call), step, *call, {}};
    if (call->kind == pacedWrite)
        e.data.assign(call->data, call->len);
    trace.push_back(e);
    if (onPluginCall)
        onPluginCall(*call);
}

struct wrappedRegistration {
    XtPointer client;
    XtTimerCallbackProc timerProc;
    XtWorkProc workProc;
};

void spyTimer(XtPointer p, XtIntervalId* id)
{
    std::unique_ptr<wrappedRegistration> w(static_cast<wrappedRegistration*>(p));
    --liveTimers;
    ++timersFired;
    ++step;
    w->timerProc(w->client, id);
    if (afterStep)
        afterStep();
}

Boolean spyWorkProc(XtPointer p)
{
    wrappedRegistration* w = static_cast<wrappedRegistration*>(p);
    ++step;
    Boolean done = w->workProc(w->client);
    if (done) {
        --liveWorkProcs;
        delete w;
    }
    if (afterStep)
        afterStep();
    return done;
}

std::string clientNote(XtPointer client)
{
    return client == static_cast<XtPointer>(&idleHandler) ? "" : " (foreign client data)";
}

} // namespace

// Wrappers over the toolkit's registrations: the handler's own are traced and
// counted, everything else passes through untouched.
extern "C" XtIntervalId XtAppAddTimeOut(XtAppContext app, unsigned long interval, XtTimerCallbackProc proc,
                                        XtPointer client)
{
    using realFn = XtIntervalId (*)(XtAppContext, unsigned long, XtTimerCallbackProc, XtPointer);
    static realFn real = reinterpret_cast<realFn>(dlsym(RTLD_NEXT, "XtAppAddTimeOut"));
    if (proc != delayedActionHandler::handleActionQueueTimed)
        return real(app, interval, proc, client);
    trace.push_back({"timer " + std::to_string(interval) + clientNote(client), step, {}, {}});
    ++liveTimers;
    return real(app, interval, spyTimer, new wrappedRegistration{client, proc, nullptr});
}

extern "C" XtWorkProcId XtAppAddWorkProc(XtAppContext app, XtWorkProc proc, XtPointer client)
{
    using realFn = XtWorkProcId (*)(XtAppContext, XtWorkProc, XtPointer);
    static realFn real = reinterpret_cast<realFn>(dlsym(RTLD_NEXT, "XtAppAddWorkProc"));
    if (proc != delayedActionHandler::handleActionQueue)
        return real(app, proc, client);
    trace.push_back({"workproc" + clientNote(client), step, {}, {}});
    ++liveWorkProcs;
    return real(app, spyWorkProc, new wrappedRegistration{client, nullptr, proc});
}

namespace {

void wake(XtPointer fired, XtIntervalId*)
{
    *static_cast<bool*>(fired) = true;
}

// One round of the loop: Xt runs an event or a due timer, calling work
// procedures while it waits for one. The short wake-up timer keeps the round
// from blocking for good when nothing of ours is registered.
void onePass()
{
    bool fired = false;
    XtIntervalId guard = XtAppAddTimeOut(appContext, 20, wake, &fired);
    XtAppProcessEvent(appContext, XtIMAll);
    if (!fired)
        XtRemoveTimeOut(guard);
}

bool pumpUntil(const std::function<bool()>& done)
{
    // Generous: only a hang runs into it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        onePass();
    }
    return true;
}

// Until every registration of the handler has run out: the timers of
// deferrals fire even when a work procedure already ran their action.
bool settle()
{
    return pumpUntil([] { return liveTimers == 0 && liveWorkProcs == 0; });
}

std::vector<std::string> pluginCalls()
{
    std::vector<std::string> out;
    for (const traceEntry& e : trace)
        if (e.call.kind)
            out.push_back(e.what);
    return out;
}

std::vector<std::string> everything()
{
    std::vector<std::string> out;
    for (const traceEntry& e : trace)
        out.push_back(e.what);
    return out;
}

const traceEntry* firstCall(int kind, NPP npp = nullptr)
{
    for (const traceEntry& e : trace)
        if (e.call.kind == kind && (!npp || e.call.npp == npp))
            return &e;
    return nullptr;
}

int countCalls(NPP npp)
{
    int n = 0;
    for (const traceEntry& e : trace)
        n += e.call.kind && e.call.npp == npp;
    return n;
}

// Bytes that differ from position to position, so a shifted or stale copy
// shows.
std::string patternBytes(int len)
{
    const byteVector bytes = pattern(static_cast<size_t>(len));
    return std::string(bytes.begin(), bytes.end());
}

pacedConfig plainConfig()
{
    return pacedConfig{0, 0, -1, 0, recordPluginCall, nullptr};
}

// An instance as the controller would make it: its NPP points back to it.
struct hostInstance {
    NPP_t npp{};
    pluginInstance* instance = nullptr;
    pluginInstance* retired = nullptr; // destroyed while a step held it
};

class deferredDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool toolkitUp = false;
        if (!toolkitUp) {
            static char name[] = "delayedaction_inprocess_test";
            static char* argv[] = {name, nullptr};
            int argc = 1;
            ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X server";
            initMotif(&argc, argv);
            ASSERT_TRUE(plugin.open(KELVO_PACED_PLUGIN)) << dlerror();
            // The library the controller loaded, looked up once more for the
            // test's own entry.
            void* library = dlopen(KELVO_PACED_PLUGIN, RTLD_LAZY | RTLD_NOLOAD);
            ASSERT_NE(library, nullptr);
            configureFn = reinterpret_cast<pacedConfigureFunc>(dlsym(library, "pacedConfigure"));
            dlclose(library);
            ASSERT_NE(configureFn, nullptr);
            toolkitUp = true;
        }
        savedTable = NPP_table;
    }

    void SetUp() override
    {
        ASSERT_NE(configureFn, nullptr) << "toolkit or plugin did not come up";
        NPP_table = savedTable;
        configure(plainConfig());
    }

    void TearDown() override
    {
        EXPECT_TRUE(settle()) << "handler registrations never ran out";
        // Nothing may be left behind for the next test.
        EXPECT_TRUE(idleHandler.executeActions());
        for (hostInstance* h : instances) {
            EXPECT_TRUE(!h->retired || h->retired->mHolds == 0) << "still held after the steps";
            delete h->instance;
            delete h->retired;
            delete h;
        }
        instances.clear();
        onPluginCall = nullptr;
        afterStep = nullptr;
        NPP_table = savedTable;
    }

    void configure(const pacedConfig& c)
    {
        configureFn(&c);
        trace.clear();
        timersFired = 0;
    }

    hostInstance* makeInstance()
    {
        hostInstance* h = new hostInstance;
        h->instance = new pluginInstance;
        h->instance->mNpp = &h->npp;
        h->npp.ndata = h->instance;
        instances.push_back(h);
        return h;
    }

    // What the host does when the browser destroys an instance: between
    // steps it goes at once, after NPP_Destroy. While a step holds it (the
    // plugin called the browser from inside a stream call), it is only
    // retired: its queued work is dropped, and it goes once the step has
    // returned (here the test releases it at the end).
    static void destroy(hostInstance* h)
    {
        if (h->instance->mHolds > 0) {
            h->instance->mRetired = true;
            h->instance->mDestroying = true;
            idleHandler.dropInstanceActions(h->instance);
            h->retired = h->instance;
        } else {
            delete h->instance;
        }
        h->instance = nullptr;
    }

    static NPPluginFuncs savedTable;
    std::vector<hostInstance*> instances;
};

NPPluginFuncs deferredDelivery::savedTable;

struct deliveryCase {
    const char* name;
    int length;
    pacedConfig config;
    std::vector<std::string> expected; // plugin calls and handler registrations, in order
};

void PrintTo(const deliveryCase& c, std::ostream* os)
{
    *os << c.name;
}

class deliveryPacing : public deferredDelivery, public ::testing::WithParamInterface<deliveryCase> {};

// The whole course of one delivery: what the plugin is offered, when the rest
// is deferred and with which delay, and how it ends. The bytes each Write
// offers must be the delivery's bytes from the position the handler has
// reached, whatever the offset it reports.
TEST_P(deliveryPacing, followsThePluginsAppetite)
{
    const deliveryCase& c = GetParam();
    pacedConfig config = c.config;
    config.onCall = recordPluginCall;
    configure(config);
    hostInstance* h = makeInstance();
    std::string bytes = patternBytes(c.length);

    ASSERT_TRUE(
        idleHandler.sendStreamNotify(h->instance, "http://host.test/c", bytes.data(), c.length, nullptr));
    ASSERT_TRUE(settle());
    EXPECT_EQ(everything(), c.expected);

    int position = 0;
    NPStream* opened = nullptr;
    for (const traceEntry& e : trace) {
        if (e.call.kind == pacedNewStream) {
            opened = e.call.stream;
        } else if (e.call.kind && e.call.kind != pacedUrlNotify) {
            EXPECT_EQ(e.call.stream, opened) << e.what << ": not the stream that was opened";
        }
        if (e.call.kind == pacedWrite) {
            ASSERT_LE(position + e.call.len, c.length) << e.what;
            EXPECT_EQ(e.data, bytes.substr(position, e.call.len)) << e.what;
            position += e.call.result;
        }
        if (e.call.kind) {
            EXPECT_EQ(e.call.npp, &h->npp) << e.what;
        }
    }
    // A deferred continuation never runs in the step that deferred it: one
    // action per registration call.
    for (size_t i = 0; i + 1 < trace.size(); ++i) {
        if (trace[i].what.rfind("timer", 0) == 0) {
            EXPECT_GT(trace[i + 1].step, trace[i].step) << "continuation ran in the deferring step";
        }
    }
}

const deliveryCase deliveryCases[] = {
    {"empty", 0, plainConfig(), {"workproc", "NewStream", "DestroyStream 0", "URLNotify 0"}},
    {"allAtOnce",
     1000,
     plainConfig(),
     {"workproc", "NewStream", "WriteReady", "Write 0+1000", "DestroyStream 0", "URLNotify 0"}},
    {"atMost300PerWrite",
     1000,
     {300, 0, -1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady", "Write 0+1000", "WriteReady", "Write 300+700", "WriteReady",
      "Write 600+400", "WriteReady", "Write 900+100", "DestroyStream 0", "URLNotify 0"}},
    // Not ready at once: everything goes to a write action behind a 100 ms
    // timer; the stream stays open meanwhile.
    {"notReadyAtFirst",
     1000,
     {0, 0x1, -1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady 0", "timer 100", "WriteReady", "Write 0+1000", "DestroyStream 0",
      "URLNotify 0"}},
    // Deferred at 300 from the send step (100 ms), then at 300 of the
    // continuation (500 ms); each continuation counts offsets from 0.
    {"notReadyTwice",
     1000,
     {300, 0x2 | 0x8, -1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady", "Write 0+1000", "WriteReady 0", "timer 100", "WriteReady",
      "Write 0+700", "WriteReady 0", "timer 500", "WriteReady", "Write 0+400", "WriteReady", "Write 300+100",
      "DestroyStream 0", "URLNotify 0"}},
    {"notReadyThreeTimesInARow",
     500,
     {0, 0x7, -1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady 0", "timer 100", "WriteReady 0", "timer 500", "WriteReady 0",
      "timer 500", "WriteReady", "Write 0+500", "DestroyStream 0", "URLNotify 0"}},
    {"firstWriteTakesNothing",
     1000,
     {0, 0, 0, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady", "Write 0+1000 took 0", "DestroyStream 0", "URLNotify 0"}},
    {"laterWriteTakesNothing",
     1000,
     {300, 0, 1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady", "Write 0+1000", "WriteReady", "Write 300+700 took 0",
      "DestroyStream 0", "URLNotify 0"}},
    {"continuationTakesNothing",
     1000,
     {300, 0x2, 1, 0, nullptr, nullptr},
     {"workproc", "NewStream", "WriteReady", "Write 0+1000", "WriteReady 0", "timer 100", "WriteReady",
      "Write 0+700 took 0", "DestroyStream 0", "URLNotify 0"}},
    {"refused", 1000, {0, 0, -1, 0x1, nullptr, nullptr}, {"workproc", "NewStream refused"}},
    {"emptyAndRefused", 0, {0, 0, -1, 0x1, nullptr, nullptr}, {"workproc", "NewStream refused"}},
};

INSTANTIATE_TEST_SUITE_P(cases, deliveryPacing, ::testing::ValuesIn(deliveryCases),
                         [](const ::testing::TestParamInfo<deliveryCase>& info) {
                             return std::string(info.param.name);
                         });

// The record the plugin is offered, and that the end is reported with the
// delivery's URL and notify value, after the caller's own copies are gone.
TEST_F(deferredDelivery, offersACompleteTextStreamAndReportsItsEnd)
{
    configure({300, 0x2, -1, 0, recordPluginCall, nullptr});
    hostInstance* h = makeInstance();
    int token = 0;
    std::string url = "http://host.test/page?q=1";
    const std::string original = patternBytes(1000);
    std::string bytes = original;
    const char* callerUrl = url.c_str();
    ASSERT_TRUE(idleHandler.sendStreamNotify(h->instance, url.c_str(), bytes.data(), 1000, &token));
    url.assign(url.size(), 'x');
    bytes.assign(bytes.size(), 'x');

    ASSERT_TRUE(settle());
    const traceEntry* ns = firstCall(pacedNewStream);
    ASSERT_NE(ns, nullptr);
    EXPECT_STREQ(ns->call.type, "text/plain");
    EXPECT_EQ(ns->call.seekable, 0);
    EXPECT_EQ(ns->call.stype, NP_NORMAL);
    EXPECT_EQ(ns->call.end, 1000u);
    EXPECT_EQ(ns->call.lastmodified, 0u);
    EXPECT_EQ(ns->call.notifyData, &token);
    EXPECT_STREQ(ns->call.url, "http://host.test/page?q=1");
    EXPECT_NE(ns->call.urlPointer, callerUrl);
    EXPECT_EQ(ns->call.headers, nullptr);
    EXPECT_EQ(ns->call.pdata, nullptr);
    EXPECT_EQ(ns->call.ndata, nullptr) << "the stream is no host stream";

    // The continuation ran in a later step, after the send action's copies
    // were released: the stream's url must be its own copy.
    const traceEntry* ds = firstCall(pacedDestroyStream);
    ASSERT_NE(ds, nullptr);
    EXPECT_STREQ(ds->call.url, "http://host.test/page?q=1");
    EXPECT_EQ(ds->call.end, 1000u);
    const traceEntry* un = firstCall(pacedUrlNotify);
    ASSERT_NE(un, nullptr);
    EXPECT_STREQ(un->call.url, "http://host.test/page?q=1");
    EXPECT_EQ(un->call.notifyData, &token);
    EXPECT_EQ(un->call.reason, NPRES_DONE);
    EXPECT_EQ(un->call.npp, &h->npp);
    ASSERT_EQ(trace.back().call.kind, pacedUrlNotify);
    EXPECT_EQ(trace.back().data, "");
    // The bytes were copied when queued.
    int position = 0;
    for (const traceEntry& e : trace) {
        if (e.call.kind == pacedWrite) {
            EXPECT_EQ(e.data, original.substr(position, e.call.len)) << e.what;
            position += e.call.result;
        }
    }
    EXPECT_EQ(position, 1000);
}

// Two deliveries queued back to back advance one step per registration call, in queue
// order; the first one's continuation queues behind the second send, so the
// second stream opens before the first is finished.
TEST_F(deferredDelivery, interleavesDeliveriesOneStepAtATime)
{
    configure({0, 0x1, -1, 0, recordPluginCall, nullptr});
    hostInstance* a = makeInstance();
    hostInstance* b = makeInstance();
    std::string bytes = patternBytes(600);
    ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/", bytes.data(), 600, nullptr));
    ASSERT_TRUE(idleHandler.sendStreamNotify(b->instance, "http://b.test/", bytes.data(), 400, nullptr));
    ASSERT_TRUE(settle());

    std::vector<std::string> seen;
    for (const traceEntry& e : trace) {
        std::string who = !e.call.kind ? "" : e.call.npp == &a->npp ? "a " : "b ";
        seen.push_back(who + e.what);
    }
    std::vector<std::string> expected = {
        "workproc",     "workproc",                    // one per send
        "a NewStream",  "a WriteReady 0", "timer 100", // step 1
        "b NewStream",  "b WriteReady",   "b Write 0+400",     "b DestroyStream 0", "b URLNotify 0", // step 2
        "a WriteReady", "a Write 0+600",  "a DestroyStream 0", "a URLNotify 0",                      // step 3
    };
    EXPECT_EQ(seen, expected);

    // Each step is its own registration call.
    const traceEntry* aOpen = firstCall(pacedNewStream, &a->npp);
    const traceEntry* bOpen = firstCall(pacedNewStream, &b->npp);
    const traceEntry* aWrite = firstCall(pacedWrite, &a->npp);
    ASSERT_TRUE(aOpen && bOpen && aWrite);
    EXPECT_LT(aOpen->step, bOpen->step);
    EXPECT_LT(bOpen->step, aWrite->step);
    EXPECT_STREQ(firstCall(pacedUrlNotify, &a->npp)->call.url, "http://a.test/");
    EXPECT_STREQ(firstCall(pacedUrlNotify, &b->npp)->call.url, "http://b.test/");
}

// The work procedure itself: one action per call, and it asks to stay
// registered exactly while actions remain queued.
TEST_F(deferredDelivery, workProcedureRunsOneActionAndStaysWhileWorkRemains)
{
    hostInstance* a = makeInstance();
    hostInstance* b = makeInstance();
    ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/", "aaaa", 4, nullptr));
    ASSERT_TRUE(idleHandler.sendStreamNotify(b->instance, "http://b.test/", "bb", 2, nullptr));

    EXPECT_EQ(delayedActionHandler::handleActionQueue(&idleHandler), False);
    std::vector<std::string> first = {"workproc",  "workproc",        "NewStream",  "WriteReady",
                                      "Write 0+4", "DestroyStream 0", "URLNotify 0"};
    EXPECT_EQ(everything(), first);
    EXPECT_EQ(countCalls(&b->npp), 0);

    EXPECT_EQ(delayedActionHandler::handleActionQueue(&idleHandler), True);
    EXPECT_EQ(countCalls(&b->npp), 5);
    // The two registrations made by the sends now find nothing to do.
    ASSERT_TRUE(settle());
    EXPECT_EQ(trace.size(), first.size() + 5);
}

// Queued actions of a destroyed instance never run: not the ones waiting to
// be sent, not the continuation that owns an open stream. Other instances go
// on, and the registrations still pending find nothing to do. Under ASan this
// also shows that the dropped copies and stream record are released.
TEST_F(deferredDelivery, destroyedInstanceGetsNoFurtherCalls)
{
    configure({0, 0x1, -1, 0, recordPluginCall, nullptr});
    hostInstance* a = makeInstance();
    hostInstance* b = makeInstance();
    std::string bytes = patternBytes(800);
    ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/1", bytes.data(), 800, nullptr));
    ASSERT_TRUE(idleHandler.sendStreamNotify(b->instance, "http://b.test/", bytes.data(), 300, nullptr));
    ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/2", bytes.data(), 200, nullptr));
    // Destroyed between steps, right after its first one: its stream is open
    // and its continuation queued.
    int callsBeforeDestroy = -1;
    afterStep = [&] {
        if (a->instance && firstCall(pacedWriteReady, &a->npp)) {
            callsBeforeDestroy = countCalls(&a->npp);
            destroy(a);
        }
    };
    ASSERT_TRUE(settle());
    ASSERT_EQ(callsBeforeDestroy, 2);
    EXPECT_EQ(countCalls(&a->npp), 2) << "a call ran for a destroyed instance";
    std::vector<std::string> expected = {"NewStream",   "WriteReady 0",    "NewStream",  "WriteReady",
                                         "Write 0+300", "DestroyStream 0", "URLNotify 0"};
    EXPECT_EQ(pluginCalls(), expected);
    EXPECT_EQ(timersFired, 1) << "the deferral's timer fired and found nothing of a";
}

// The plugin may call the browser from inside a stream call, and the nested
// wait may destroy the instance then. The step stops at once: no further
// call for it; the instance stays until the step has returned.
TEST_F(deferredDelivery, instanceDestroyedDuringAStepStopsTheStep)
{
    struct stopCase {
        const char* name;
        int kind;  // destroy from inside this call
        int index; // ... its n-th occurrence for instance a
        std::vector<std::string> expectedForA;
    };
    const stopCase cases[] = {
        {"inNewStream", pacedNewStream, 0, {"NewStream"}},
        {"inWriteReady", pacedWriteReady, 1, {"NewStream", "WriteReady", "Write 0+900", "WriteReady"}},
        {"inWrite", pacedWrite, 0, {"NewStream", "WriteReady", "Write 0+900"}},
        {"inDestroyStream",
         pacedDestroyStream,
         0,
         {"NewStream", "WriteReady", "Write 0+900", "WriteReady", "Write 300+600", "WriteReady",
          "Write 600+300", "DestroyStream 0"}},
    };
    for (const stopCase& c : cases) {
        SCOPED_TRACE(c.name);
        configure({300, 0, -1, 0, recordPluginCall, nullptr});
        hostInstance* a = makeInstance();
        hostInstance* b = makeInstance();
        int seenOfKind = 0;
        onPluginCall = [&](const pacedCall& call) {
            if (a->instance && call.npp == &a->npp && call.kind == c.kind && seenOfKind++ == c.index)
                destroy(a);
        };
        std::string bytes = patternBytes(900);
        ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/", bytes.data(), 900, nullptr));
        ASSERT_TRUE(idleHandler.sendStreamNotify(a->instance, "http://a.test/more", bytes.data(), 10, nullptr));
        ASSERT_TRUE(idleHandler.sendStreamNotify(b->instance, "http://b.test/", bytes.data(), 100, nullptr));
        ASSERT_TRUE(settle());
        onPluginCall = nullptr;

        std::vector<std::string> forA, forB;
        for (const traceEntry& e : trace)
            if (e.call.kind)
                (e.call.npp == &a->npp ? forA : forB).push_back(e.what);
        EXPECT_EQ(forA, c.expectedForA);
        std::vector<std::string> expectedForB = {"NewStream", "WriteReady", "Write 0+100", "DestroyStream 0",
                                                 "URLNotify 0"};
        EXPECT_EQ(forB, expectedForB);
    }
}

// A plugin table with an empty slot: no empty slot is ever called. Without a
// stream entry the delivery is refused; without a ready or write entry the
// stream is closed at once, as if the plugin took nothing.
TEST_F(deferredDelivery, emptyPluginSlotsAreNeverCalled)
{
    struct slotCase {
        const char* name;
        std::function<void(NPPluginFuncs&)> empty;
        std::vector<std::string> expected;
    };
    const slotCase cases[] = {
        {"newstream", [](NPPluginFuncs& t) { t.newstream = nullptr; }, {}},
        {"writeready",
         [](NPPluginFuncs& t) { t.writeready = nullptr; },
         {"NewStream", "DestroyStream 0", "URLNotify 0"}},
        {"write", [](NPPluginFuncs& t) { t.write = nullptr; }, {"NewStream", "DestroyStream 0", "URLNotify 0"}},
        {"destroystream",
         [](NPPluginFuncs& t) { t.destroystream = nullptr; },
         {"NewStream", "WriteReady", "Write 0+50", "URLNotify 0"}},
        {"urlnotify",
         [](NPPluginFuncs& t) { t.urlnotify = nullptr; },
         {"NewStream", "WriteReady", "Write 0+50", "DestroyStream 0"}},
    };
    for (const slotCase& c : cases) {
        SCOPED_TRACE(c.name);
        NPP_table = savedTable;
        c.empty(NPP_table);
        configure(plainConfig());
        hostInstance* h = makeInstance();
        std::string bytes = patternBytes(50);
        ASSERT_TRUE(idleHandler.sendStreamNotify(h->instance, "http://host.test/", bytes.data(), 50, nullptr));
        ASSERT_TRUE(settle());
        EXPECT_EQ(pluginCalls(), c.expected);
    }
}

// Requests the handler cannot carry out are refused before anything is
// queued or registered.
TEST_F(deferredDelivery, refusesUnusableRequests)
{
    hostInstance* h = makeInstance();
    const char bytes[] = "abc";
    NPStream* stream = new NPStream();
    struct refusal {
        const char* name;
        std::function<bool()> request;
    };
    const refusal cases[] = {
        {"send, negative length",
         [&] { return idleHandler.sendStreamNotify(h->instance, "u", bytes, -1, nullptr); }},
        {"send, no url", [&] { return idleHandler.sendStreamNotify(h->instance, nullptr, bytes, 3, nullptr); }},
        {"send, no bytes", [&] { return idleHandler.sendStreamNotify(h->instance, "u", nullptr, 3, nullptr); }},
        {"send, no instance", [&] { return idleHandler.sendStreamNotify(nullptr, "u", bytes, 3, nullptr); }},
        {"write, negative length",
         [&] { return idleHandler.writeStreamNotify(h->instance, stream, bytes, -5, nullptr, 100); }},
        {"write, no stream",
         [&] { return idleHandler.writeStreamNotify(h->instance, nullptr, bytes, 3, nullptr, 0); }},
        {"write, no instance",
         [&] { return idleHandler.writeStreamNotify(nullptr, stream, bytes, 3, nullptr, 0); }},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.request());
    }
    EXPECT_EQ(everything(), std::vector<std::string>{}) << "a refused request registered something";
    EXPECT_TRUE(idleHandler.executeActions()) << "a refused request was queued";
    // Refused, so still ours.
    delete stream;
}

// An empty queue: nothing to run, and the work procedure asks to be removed,
// also when it has no handler at all.
TEST_F(deferredDelivery, emptyQueueRunsNothing)
{
    EXPECT_TRUE(idleHandler.executeActions());
    EXPECT_EQ(delayedActionHandler::handleActionQueue(&idleHandler), True);
    EXPECT_EQ(delayedActionHandler::handleActionQueue(nullptr), True);
    delayedActionHandler::handleActionQueueTimed(&idleHandler, nullptr);
    EXPECT_EQ(pluginCalls(), std::vector<std::string>{});
}

// writeStreamNotify on its own: a positive delay is a timer, none a work
// procedure; the action takes over the stream and its run starts at offset 0
// of its own bytes.
TEST_F(deferredDelivery, writeActionSchedulesByDelay)
{
    struct delayCase {
        int delay;
        std::string registration;
    };
    const delayCase cases[] = {{0, "workproc"}, {-3, "workproc"}, {250, "timer 250"}};
    for (const delayCase& c : cases) {
        SCOPED_TRACE(c.delay);
        configure(plainConfig());
        hostInstance* h = makeInstance();
        NPStream* stream = new NPStream();
        char* url = new char[10];
        memcpy(url, "http://w/", 10);
        stream->url = url;
        stream->end = 40;
        ASSERT_TRUE(idleHandler.writeStreamNotify(h->instance, stream, "0123456789", 10, &stream, c.delay));
        ASSERT_TRUE(settle());
        std::vector<std::string> expected = {c.registration, "WriteReady", "Write 0+10", "DestroyStream 0",
                                             "URLNotify 0"};
        EXPECT_EQ(everything(), expected);
        const traceEntry* un = firstCall(pacedUrlNotify);
        ASSERT_NE(un, nullptr);
        EXPECT_STREQ(un->call.url, "http://w/");
        EXPECT_EQ(un->call.notifyData, &stream);
        EXPECT_EQ(firstCall(pacedWrite)->data, "0123456789");
    }
}

} // namespace
