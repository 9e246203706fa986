// A plugin as the later SDK's entry-point template makes them: it refuses
// function tables shorter than its own headers' (NPERR_INVALID_FUNCTABLE_ERROR
// when either `size` is below its sizeof), copies the whole browser table,
// fills every slot of its own, and uses the later slots the way plugins of
// that era do: timers from the browser, and calls posted to the browser's
// thread from threads of its own. Xlib only; the host's toolkit, for a
// plugin that runs its loop itself, is looked up in the host process.
//
// Log: KELVO_RECORD_LOG=PATH, the recording plugin's format (`EVENT
// key=value ...`, one write() per line, so lines of different threads never
// mix). Instances are `inst=N`, numbered from 1 in NPP_New order. `main=1`
// says a callback ran on the thread that called NP_Initialize.
//
//   NP_Initialize size= plugin_size= result=
//   NPP_New inst= npp=       NPP_SetWindow inst= window=     NPP_Destroy inst=
//   scheduled inst= kind= id=          (kind: repeat, oneshot, cancelled,
//                                      after_stop)
//   timer inst= id= count= main=       a repeating timer fired
//   timer_stopped inst= id=            it unscheduled itself (timer_count)
//   oneshot inst= id= via= main=       a one-shot timer fired
//   cancelled_fired inst=              a timer unscheduled before it was due
//   after_stop inst= id=               the one-shot timer of after_stop fired
//   async inst= thread= seq= main= dead=   a posted call ran (dead=1: for an
//                                      instance the plugin no longer has)
//   drew inst= colour=                 the window is filled and synced
//   flooded inst= posted=              a flooding thread has finished
//   flood_progress inst= delivered=    every 1000th of its calls ran
//   spun inst= round=                  a run of the toolkit loop ended
//   probe via= name= result= [out=]    a later browser slot and its result
//   missing_export name=               a published name the host lacks
//   later_slot_called name=            the host called a later plugin slot
//
// Embed parameters:
//   timer=MS timer_count=N  a repeating timer that unschedules itself from
//                           inside its N-th call (default 3; 0: never)
//   timer_geturl=1          the repeating timer's function calls
//                           NPN_GetURL("http://example.test/timer")
//   after_stop=MS           when the repeating timer has unscheduled
//                           itself, a one-shot timer MS later: timers fire
//                           in the order they are due, so a stopped timer
//                           that still ran would fire before it
//   oneshot=MS              a one-shot timer
//   cancel=1                a timer unscheduled before it is due, and an
//                           unschedule of an id that was never given
//   async=N threads=T       from the first window on, T threads post N calls
//                           each; the call that completes them all fills
//                           the window with draw=RRGGBB (default 00c000)
//   new_async=N             in NPP_New a thread posts N calls and is joined,
//                           then NPN_GetURL("http://example.test/new")
//   destroy_async=N         in NPP_Destroy a thread posts N calls for this
//                           instance and N for every other one, interleaved,
//                           and is joined
//   late_async=N            in NPP_Destroy a thread starts that, 100 ms
//                           later, posts N calls for the instance and N for
//                           every other one, interleaved (joined in
//                           NP_Shutdown)
//   late_gate=PATH          the late_async thread posts once PATH exists
//                           (at most a minute later) instead
//   flood=N                 in NPP_New a thread posts N calls that only
//                           count, and is joined
//   spin_ms=MS              at the end of NPP_New the plugin runs the
//                           host's toolkit loop (NPNVxtAppContext) for MS
//                           ms, as a progress loop or a modal dialog does,
//                           then calls NPN_GetURL("http://example.test/spin"),
//                           then runs the loop for MS ms again
//   probe=1                 in NPP_New every later browser slot is called,
//                           through the table and through the host's
//                           exported names
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

NPNetscapeFuncs gBrowser;
// Copied on its own, as the plugins that call it from their threads do.
NPN_PluginThreadAsyncCallProcPtr gAsyncCall = nullptr;
pthread_t gMainThread;
int gInstanceCount = 0;

bool onMainThread()
{
    return pthread_equal(pthread_self(), gMainThread) != 0;
}

using logLine = pluginLogLine;

// --- instances ----------------------------------------------------------------

struct instanceState {
    int number = 0;
    NPP npp = nullptr;
    std::map<std::string, std::string> params;
    bool threadsStarted = false;
    std::vector<pthread_t> threads;
    long long delivered = 0;
    long long expected = 0;
    // The window, as NPP_SetWindow gave it.
    Display* display = nullptr;
    Window window = 0;
    Colormap colormap = 0;
    unsigned width = 0;
    unsigned height = 0;
    uint32_t repeatId = 0;
    long long repeatCount = 0;

    long long number_of(const char* name, long long fallback) const
    {
        auto it = params.find(name);
        return it == params.end() ? fallback : strtoll(it->second.c_str(), nullptr, 0);
    }
    std::string text(const char* name, const char* fallback) const
    {
        auto it = params.find(name);
        return it == params.end() ? fallback : it->second;
    }
};

// The live instances by number; touched on the main thread only.
std::map<int, instanceState*> gLive;
// Threads that outlive their instance (late_async), joined at shutdown.
std::vector<pthread_t> gLateThreads;

instanceState* stateOf(NPP npp)
{
    return npp ? static_cast<instanceState*>(npp->pdata) : nullptr;
}

void fillWindow(instanceState* s)
{
    if (!s->display || !s->window)
        return;
    const unsigned long rgb = strtoul(s->text("draw", "00c000").c_str(), nullptr, 16);
    XColor c;
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const unsigned long pixel = XAllocColor(s->display, s->colormap, &c) ? c.pixel : rgb;
    // The background too, so that a later exposure keeps the colour.
    XSetWindowBackground(s->display, s->window, pixel);
    XClearWindow(s->display, s->window);
    GC gc = XCreateGC(s->display, s->window, 0, nullptr);
    XSetForeground(s->display, gc, pixel);
    XFillRectangle(s->display, s->window, gc, 0, 0, s->width, s->height);
    XFreeGC(s->display, gc);
    XSync(s->display, False);
    logLine("drew").num("inst", s->number).raw("colour", s->text("draw", "00c000"));
}

// --- calls posted from threads -------------------------------------------------

// The call's data is its own identity, so that a dropped call leaks nothing.
void* encodeCall(int instance, int thread, int seq)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(instance) << 24 |
                                   static_cast<uintptr_t>(thread) << 16 | static_cast<uintptr_t>(seq));
}

void asyncCall(void* data)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(data);
    const int instance = static_cast<int>(v >> 24);
    const int thread = static_cast<int>((v >> 16) & 0xff);
    const int seq = static_cast<int>(v & 0xffff);
    auto it = gLive.find(instance);
    logLine("async")
        .num("inst", instance)
        .num("thread", thread)
        .num("seq", seq)
        .num("main", onMainThread())
        .num("dead", it == gLive.end());
    if (it == gLive.end())
        return;
    instanceState* s = it->second;
    if (++s->delivered == s->expected)
        fillWindow(s);
}

void floodCall(void* data)
{
    auto it = gLive.find(static_cast<int>(reinterpret_cast<uintptr_t>(data)));
    if (it != gLive.end() && ++it->second->delivered % 1000 == 0)
        logLine("flood_progress").num("inst", it->first).num("delivered", it->second->delivered);
}

struct posting {
    NPP npp;
    int instance;
    int thread;
    int count;
    int delayMs;
    bool flood;
    // Posts once this file exists, if not empty.
    std::string gate;
    // Further instances whose calls go in between (destroy_async).
    std::vector<std::pair<NPP, int>> others;
};

// Until `path` exists, woken by its folder's changes, for at most
// `timeoutMs`.
void waitForFile(const std::string& path, int timeoutMs)
{
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (changes >= 0)
        inotify_add_watch(changes, folder.empty() ? "." : folder.c_str(), IN_CREATE | IN_MOVED_TO);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeoutMs;
    while (access(path.c_str(), F_OK) != 0 && changes >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0)
            break;
        pollfd fd = {changes, POLLIN, 0};
        if (poll(&fd, 1, int(left)) > 0) {
            char events[4096];
            while (read(changes, events, sizeof events) > 0) {}
        }
    }
    if (changes >= 0)
        close(changes);
}

void* postCalls(void* arg)
{
    posting* p = static_cast<posting*>(arg);
    if (p->delayMs > 0)
        usleep(static_cast<useconds_t>(p->delayMs) * 1000);
    if (!p->gate.empty())
        waitForFile(p->gate, 60000);
    for (int seq = 1; seq <= p->count; ++seq) {
        if (p->flood) {
            gAsyncCall(p->npp, floodCall, reinterpret_cast<void*>(static_cast<uintptr_t>(p->instance)));
            continue;
        }
        gAsyncCall(p->npp, asyncCall, encodeCall(p->instance, p->thread, seq));
        for (const auto& other : p->others)
            gAsyncCall(other.first, asyncCall, encodeCall(other.second, p->thread, seq));
    }
    delete p;
    return nullptr;
}

pthread_t startPosting(NPP npp, int instance, int thread, int count, int delayMs, bool flood)
{
    posting* p = new posting{npp, instance, thread, count, delayMs, flood, {}, {}};
    pthread_t t;
    pthread_create(&t, nullptr, postCalls, p);
    return t;
}

// --- timers -----------------------------------------------------------------------

void afterStopTimer(NPP npp, uint32_t id)
{
    instanceState* s = stateOf(npp);
    logLine("after_stop").num("inst", s ? s->number : 0).num("id", id);
}

uint32_t schedule(instanceState* s, const char* kind, uint32_t ms, bool repeat, void (*func)(NPP, uint32_t));

void repeatingTimer(NPP npp, uint32_t id)
{
    instanceState* s = stateOf(npp);
    if (!s)
        return;
    const long long count = ++s->repeatCount;
    logLine("timer").num("inst", s->number).num("id", id).num("count", count).num("main", onMainThread());
    const long long stopAt = s->number_of("timer_count", 3);
    if (stopAt > 0 && count == stopAt) {
        gBrowser.unscheduletimer(npp, id);
        logLine("timer_stopped").num("inst", s->number).num("id", id);
        if (s->params.count("after_stop"))
            schedule(s, "after_stop", static_cast<uint32_t>(s->number_of("after_stop", 100)), false,
                     afterStopTimer);
    }
    if (s->number_of("timer_geturl", 0) == 1) {
        const int number = s->number;
        // The browser may destroy the instance while this waits.
        gBrowser.geturl(npp, "http://example.test/timer", nullptr);
        logLine("timer_geturl_returned").num("inst", number);
    }
}

void oneShotTimer(NPP npp, uint32_t id)
{
    instanceState* s = stateOf(npp);
    logLine("oneshot")
        .num("inst", s ? s->number : 0)
        .num("id", id)
        .raw("via", "table")
        .num("main", onMainThread());
}

void exportedOneShotTimer(NPP npp, uint32_t id)
{
    instanceState* s = stateOf(npp);
    logLine("oneshot")
        .num("inst", s ? s->number : 0)
        .num("id", id)
        .raw("via", "export")
        .num("main", onMainThread());
}

void cancelledTimer(NPP npp, uint32_t)
{
    instanceState* s = stateOf(npp);
    logLine("cancelled_fired").num("inst", s ? s->number : 0);
}

uint32_t schedule(instanceState* s, const char* kind, uint32_t ms, bool repeat, void (*func)(NPP, uint32_t))
{
    const uint32_t id = gBrowser.scheduletimer(s->npp, ms, repeat, func);
    logLine("scheduled").num("inst", s->number).raw("kind", kind).num("id", id);
    return id;
}

// --- the toolkit loop, run by the plugin ----------------------------------------------

void spinEnded(XtPointer clientData, XtIntervalId*)
{
    *static_cast<bool*>(clientData) = true;
}

// Runs the host's toolkit loop for `ms`, through the toolkit the host has
// loaded; false when there is none.
bool spinToolkit(NPP npp, long long ms)
{
    typedef XtIntervalId (*addTimeOutFunc)(XtAppContext, unsigned long, XtTimerCallbackProc, XtPointer);
    typedef void (*processEventFunc)(XtAppContext, XtInputMask);
    const auto addTimeOut = reinterpret_cast<addTimeOutFunc>(dlsym(RTLD_DEFAULT, "XtAppAddTimeOut"));
    const auto processEvent = reinterpret_cast<processEventFunc>(dlsym(RTLD_DEFAULT, "XtAppProcessEvent"));
    XtAppContext context = nullptr;
    if (!addTimeOut || !processEvent || gBrowser.getvalue(npp, NPNVxtAppContext, &context) != NPERR_NO_ERROR ||
        !context)
        return false;
    bool ended = false;
    addTimeOut(context, static_cast<unsigned long>(ms), spinEnded, &ended);
    while (!ended)
        processEvent(context, XtIMAll);
    return true;
}

// --- the later browser slots --------------------------------------------------------

#define LATER_SLOTS(X) \
    X(getstringidentifier, "NPN_GetStringIdentifier") \
    X(getstringidentifiers, "NPN_GetStringIdentifiers") \
    X(getintidentifier, "NPN_GetIntIdentifier") \
    X(identifierisstring, "NPN_IdentifierIsString") \
    X(utf8fromidentifier, "NPN_UTF8FromIdentifier") \
    X(intfromidentifier, "NPN_IntFromIdentifier") \
    X(createobject, "NPN_CreateObject") \
    X(retainobject, "NPN_RetainObject") \
    X(releaseobject, "NPN_ReleaseObject") \
    X(invoke, "NPN_Invoke") \
    X(invokeDefault, "NPN_InvokeDefault") \
    X(evaluate, "NPN_Evaluate") \
    X(getproperty, "NPN_GetProperty") \
    X(setproperty, "NPN_SetProperty") \
    X(removeproperty, "NPN_RemoveProperty") \
    X(hasproperty, "NPN_HasProperty") \
    X(hasmethod, "NPN_HasMethod") \
    X(releasevariantvalue, "NPN_ReleaseVariantValue") \
    X(setexception, "NPN_SetException") \
    X(pushpopupsenabledstate, "NPN_PushPopupsEnabledState") \
    X(poppopupsenabledstate, "NPN_PopPopupsEnabledState") \
    X(enumerate, "NPN_Enumerate") \
    X(pluginthreadasynccall, "NPN_PluginThreadAsyncCall") \
    X(construct, "NPN_Construct") \
    X(getvalueforurl, "NPN_GetValueForURL") \
    X(setvalueforurl, "NPN_SetValueForURL") \
    X(getauthenticationinfo, "NPN_GetAuthenticationInfo") \
    X(scheduletimer, "NPN_ScheduleTimer") \
    X(unscheduletimer, "NPN_UnscheduleTimer") \
    X(popupcontextmenu, "NPN_PopUpContextMenu") \
    X(convertpoint, "NPN_ConvertPoint") \
    X(handleevent, "NPN_HandleEvent") \
    X(unfocusinstance, "NPN_UnfocusInstance") \
    X(urlredirectresponse, "NPN_URLRedirectResponse") \
    X(initasyncsurface, "NPN_InitAsyncSurface") \
    X(finalizeasyncsurface, "NPN_FinalizeAsyncSurface") \
    X(setcurrentasyncsurface, "NPN_SetCurrentAsyncSurface")

// A table of the host's exported names in the slots' places; null where a
// name is missing.
NPNetscapeFuncs exportedTable()
{
    NPNetscapeFuncs t;
    memset(&t, 0, sizeof t);
#define LOOK_UP(slot, name) \
    t.slot = reinterpret_cast<decltype(t.slot)>(dlsym(RTLD_DEFAULT, name)); \
    if (!t.slot) \
        logLine("missing_export").raw("name", name);
    LATER_SLOTS(LOOK_UP)
#undef LOOK_UP
    return t;
}

class probeLine {
public:
    probeLine(const char* via, const char* name) : mLine("probe") { mLine.raw("via", via).raw("name", name); }
    probeLine& result(long long value)
    {
        mLine.num("result", value);
        return *this;
    }
    probeLine& out(const std::string& value)
    {
        mLine.raw("out", value);
        return *this;
    }

private:
    logLine mLine;
};

std::string variantOut(const NPVariant& v)
{
    return std::to_string(v.type) + "," + std::to_string(v.value.objectValue != nullptr);
}

// A variant as a plugin leaves it before a call: a stale object pointer.
NPVariant staleVariant()
{
    NPVariant v;
    v.type = NPVariantType_Object;
    v.value.objectValue = reinterpret_cast<NPObject*>(static_cast<uintptr_t>(0x10));
    return v;
}

void probe(const NPNetscapeFuncs& t, const char* via, instanceState* s)
{
    NPP npp = s->npp;
    NPIdentifier someId = reinterpret_cast<NPIdentifier>(static_cast<uintptr_t>(0x20));
    NPObject* someObject = reinterpret_cast<NPObject*>(static_cast<uintptr_t>(0x30));
    if (t.getstringidentifier)
        probeLine(via, "getstringidentifier").result(t.getstringidentifier("name") != nullptr);
    if (t.getstringidentifiers) {
        const NPUTF8* names[3] = {"a", "b", "c"};
        NPIdentifier ids[3] = {someId, someId, someId};
        t.getstringidentifiers(names, 3, ids);
        probeLine(via, "getstringidentifiers")
            .out(std::to_string((ids[0] != nullptr) + (ids[1] != nullptr) + (ids[2] != nullptr)));
    }
    if (t.getintidentifier)
        probeLine(via, "getintidentifier").result(t.getintidentifier(7) != nullptr);
    if (t.identifierisstring)
        probeLine(via, "identifierisstring").result(t.identifierisstring(someId));
    if (t.utf8fromidentifier)
        probeLine(via, "utf8fromidentifier").result(t.utf8fromidentifier(someId) != nullptr);
    if (t.intfromidentifier)
        probeLine(via, "intfromidentifier").result(t.intfromidentifier(someId));
    if (t.createobject)
        probeLine(via, "createobject").result(t.createobject(npp, nullptr) != nullptr);
    if (t.retainobject)
        probeLine(via, "retainobject").result(t.retainobject(someObject) != nullptr);
    if (t.releaseobject) {
        t.releaseobject(someObject);
        probeLine(via, "releaseobject");
    }
    if (t.invoke) {
        NPVariant r = staleVariant();
        probeLine(via, "invoke").result(t.invoke(npp, someObject, someId, nullptr, 0, &r)).out(variantOut(r));
    }
    if (t.invokeDefault) {
        NPVariant r = staleVariant();
        probeLine(via, "invokeDefault")
            .result(t.invokeDefault(npp, someObject, nullptr, 0, &r))
            .out(variantOut(r));
    }
    if (t.evaluate) {
        NPString script = {"1", 1};
        NPVariant r = staleVariant();
        probeLine(via, "evaluate").result(t.evaluate(npp, someObject, &script, &r)).out(variantOut(r));
    }
    if (t.getproperty) {
        NPVariant r = staleVariant();
        probeLine(via, "getproperty").result(t.getproperty(npp, someObject, someId, &r)).out(variantOut(r));
    }
    if (t.setproperty) {
        NPVariant v = staleVariant();
        probeLine(via, "setproperty").result(t.setproperty(npp, someObject, someId, &v));
    }
    if (t.removeproperty)
        probeLine(via, "removeproperty").result(t.removeproperty(npp, someObject, someId));
    if (t.hasproperty)
        probeLine(via, "hasproperty").result(t.hasproperty(npp, someObject, someId));
    if (t.hasmethod)
        probeLine(via, "hasmethod").result(t.hasmethod(npp, someObject, someId));
    if (t.releasevariantvalue) {
        // A string the host did not make: it must not be freed.
        static const char text[] = "static";
        NPVariant v;
        v.type = NPVariantType_String;
        v.value.stringValue.UTF8Characters = text;
        v.value.stringValue.UTF8Length = 6;
        t.releasevariantvalue(&v);
        t.releasevariantvalue(nullptr);
        probeLine(via, "releasevariantvalue");
    }
    if (t.setexception) {
        t.setexception(someObject, "message");
        probeLine(via, "setexception");
    }
    if (t.pushpopupsenabledstate) {
        t.pushpopupsenabledstate(npp, 1);
        probeLine(via, "pushpopupsenabledstate");
    }
    if (t.poppopupsenabledstate) {
        t.poppopupsenabledstate(npp);
        probeLine(via, "poppopupsenabledstate");
    }
    if (t.enumerate) {
        NPIdentifier* ids = &someId;
        uint32_t count = 5;
        probeLine(via, "enumerate")
            .result(t.enumerate(npp, someObject, &ids, &count))
            .out(std::to_string(ids != nullptr) + "," + std::to_string(count));
    }
    if (t.construct) {
        NPVariant r = staleVariant();
        probeLine(via, "construct").result(t.construct(npp, someObject, nullptr, 0, &r)).out(variantOut(r));
    }
    if (t.getvalueforurl) {
        char* value = reinterpret_cast<char*>(static_cast<uintptr_t>(0x40));
        uint32_t len = 9;
        probeLine(via, "getvalueforurl")
            .result(t.getvalueforurl(npp, NPNURLVCookie, "http://example.test/", &value, &len))
            .out(std::to_string(value != nullptr) + "," + std::to_string(len));
    }
    if (t.setvalueforurl)
        probeLine(via, "setvalueforurl")
            .result(t.setvalueforurl(npp, NPNURLVCookie, "http://example.test/", "a=b", 3));
    if (t.getauthenticationinfo) {
        char* user = reinterpret_cast<char*>(static_cast<uintptr_t>(0x40));
        char* password = user;
        uint32_t ulen = 9, plen = 9;
        probeLine(via, "getauthenticationinfo")
            .result(t.getauthenticationinfo(npp, "http", "example.test", 80, "basic", "realm", &user, &ulen,
                                            &password, &plen))
            .out(std::to_string(user != nullptr) + "," + std::to_string(ulen) + "," +
                 std::to_string(password != nullptr) + "," + std::to_string(plen));
    }
    if (t.scheduletimer) {
        probeLine(via, "scheduletimer_null_npp").result(t.scheduletimer(nullptr, 5, 0, oneShotTimer));
        probeLine(via, "scheduletimer_null_func").result(t.scheduletimer(npp, 5, 0, nullptr));
    }
    if (t.unscheduletimer) {
        t.unscheduletimer(npp, 0x7ffffff0u);
        t.unscheduletimer(nullptr, 1);
        probeLine(via, "unscheduletimer_unknown");
    }
    if (t.popupcontextmenu)
        probeLine(via, "popupcontextmenu").result(t.popupcontextmenu(npp, nullptr));
    if (t.convertpoint) {
        double x = 0, y = 0;
        probeLine(via, "convertpoint")
            .result(t.convertpoint(npp, 1, 2, NPCoordinateSpacePlugin, &x, &y, NPCoordinateSpaceScreen));
    }
    if (t.handleevent)
        probeLine(via, "handleevent").result(t.handleevent(npp, nullptr, 0));
    if (t.unfocusinstance)
        probeLine(via, "unfocusinstance").result(t.unfocusinstance(npp, NPFocusNext));
    if (t.urlredirectresponse) {
        t.urlredirectresponse(npp, nullptr, 1);
        probeLine(via, "urlredirectresponse");
    }
    if (t.initasyncsurface) {
        NPSize size = {10, 10};
        probeLine(via, "initasyncsurface")
            .result(t.initasyncsurface(npp, &size, NPImageFormatBGRA32, nullptr, nullptr));
    }
    if (t.finalizeasyncsurface)
        probeLine(via, "finalizeasyncsurface").result(t.finalizeasyncsurface(npp, nullptr));
    if (t.setcurrentasyncsurface) {
        t.setcurrentasyncsurface(npp, nullptr, nullptr);
        probeLine(via, "setcurrentasyncsurface");
    }
}

// --- plugin functions ---------------------------------------------------------------

NPError pluginNew(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    instanceState* s = new instanceState;
    s->number = ++gInstanceCount;
    s->npp = npp;
    for (int i = 0; i < argc; ++i)
        if (argn && argn[i])
            s->params[argn[i]] = argv && argv[i] ? argv[i] : "";
    npp->pdata = s;
    gLive[s->number] = s;
    logLine("NPP_New").num("inst", s->number).hex("npp", reinterpret_cast<uintptr_t>(npp));

    if (s->params.count("timer"))
        s->repeatId =
            schedule(s, "repeat", static_cast<uint32_t>(s->number_of("timer", 10)), true, repeatingTimer);
    if (s->params.count("oneshot"))
        schedule(s, "oneshot", static_cast<uint32_t>(s->number_of("oneshot", 10)), false, oneShotTimer);
    if (s->number_of("cancel", 0) == 1) {
        const uint32_t id = schedule(s, "cancelled", 1, true, cancelledTimer);
        gBrowser.unscheduletimer(npp, id);
        gBrowser.unscheduletimer(npp, 0x7fffffff);
    }
    if (s->number_of("probe", 0) == 1) {
        probe(gBrowser, "table", s);
        const NPNetscapeFuncs exported = exportedTable();
        probe(exported, "export", s);
        if (exported.scheduletimer)
            exported.scheduletimer(npp, 1, 0, exportedOneShotTimer);
        // Thread 9: the one call posted through the exported name.
        if (exported.pluginthreadasynccall)
            exported.pluginthreadasynccall(npp, asyncCall, encodeCall(s->number, 9, 1));
    }
    if (const long long n = s->number_of("flood", 0)) {
        pthread_join(startPosting(npp, s->number, 0, static_cast<int>(n), 0, true), nullptr);
        logLine("flooded").num("inst", s->number).num("posted", n);
    }
    const long long spinMs = s->number_of("spin_ms", 0);
    if (const long long n = s->number_of("new_async", 0)) {
        pthread_join(startPosting(npp, s->number, 0, static_cast<int>(n), 0, false), nullptr);
        const int number = s->number;
        // The browser may destroy the instance while this waits: `s` is
        // not touched again.
        gBrowser.geturl(npp, "http://example.test/new", nullptr);
        logLine("new_geturl_returned").num("inst", number);
    }
    if (spinMs > 0) {
        // The browser may destroy the instance meanwhile: `s` is not
        // touched again.
        const int number = s->number;
        if (spinToolkit(npp, spinMs))
            logLine("spun").num("inst", number).num("round", 1);
        gBrowser.geturl(npp, "http://example.test/spin", nullptr);
        if (spinToolkit(npp, spinMs))
            logLine("spun").num("inst", number).num("round", 2);
    }
    return NPERR_NO_ERROR;
}

NPError pluginDestroy(NPP npp, NPSavedData**)
{
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    logLine("NPP_Destroy").num("inst", s->number).num("delivered", s->delivered);
    for (pthread_t t : s->threads)
        pthread_join(t, nullptr);
    if (const long long n = s->number_of("destroy_async", 0)) {
        posting* p = new posting{npp, s->number, 0, static_cast<int>(n), 0, false, {}, {}};
        for (const auto& live : gLive)
            if (live.second != s)
                p->others.emplace_back(live.second->npp, live.first);
        pthread_t t;
        pthread_create(&t, nullptr, postCalls, p);
        pthread_join(t, nullptr);
    }
    if (const long long n = s->number_of("late_async", 0)) {
        const std::string gate = s->text("late_gate", "");
        posting* p =
            new posting{npp, s->number, 0, static_cast<int>(n), gate.empty() ? 100 : 0, false, gate, {}};
        for (const auto& live : gLive)
            if (live.second != s)
                p->others.emplace_back(live.second->npp, live.first);
        pthread_t t;
        pthread_create(&t, nullptr, postCalls, p);
        gLateThreads.push_back(t);
    }
    gLive.erase(s->number);
    npp->pdata = nullptr;
    delete s;
    return NPERR_NO_ERROR;
}

NPError pluginSetWindow(NPP npp, NPWindow* window)
{
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    logLine("NPP_SetWindow")
        .num("inst", s->number)
        .hex("window", window ? reinterpret_cast<uintptr_t>(window->window) : 0);
    if (!window || !window->window || !window->ws_info)
        return NPERR_NO_ERROR;
    const NPSetWindowCallbackStruct* ws = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    s->display = ws->display;
    s->colormap = ws->colormap;
    s->window = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));
    s->width = window->width;
    s->height = window->height;
    const long long n = s->number_of("async", 0);
    if (n > 0 && !s->threadsStarted) {
        s->threadsStarted = true;
        const long long threads = s->number_of("threads", 1);
        s->expected = n * threads;
        for (int i = 0; i < threads; ++i)
            s->threads.push_back(startPosting(npp, s->number, i, static_cast<int>(n), 0, false));
    }
    return NPERR_NO_ERROR;
}

NPError pluginNewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype)
{
    if (stype)
        *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

NPError pluginDestroyStream(NPP, NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

void pluginStreamAsFile(NPP, NPStream*, const char*) {}

int32_t pluginWriteReady(NPP, NPStream*)
{
    return 65536;
}

int32_t pluginWrite(NPP, NPStream*, int32_t, int32_t len, void*)
{
    return len;
}

void pluginPrint(NPP, void*) {}

int16_t pluginHandleEvent(NPP, void*)
{
    return 0;
}

void pluginUrlNotify(NPP, const char*, NPReason, void*) {}

NPError pluginGetValue(NPP, NPPVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

NPError pluginSetValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

// The later slots: the host is not to call them.
NPBool pluginGotFocus(NPP, NPFocusDirection)
{
    logLine("later_slot_called").raw("name", "gotfocus");
    return 0;
}

void pluginLostFocus(NPP)
{
    logLine("later_slot_called").raw("name", "lostfocus");
}

void pluginUrlRedirectNotify(NPP, const char*, int32_t, void*)
{
    logLine("later_slot_called").raw("name", "urlredirectnotify");
}

NPError pluginClearSiteData(const char*, uint64_t, uint64_t)
{
    logLine("later_slot_called").raw("name", "clearsitedata");
    return NPERR_GENERIC_ERROR;
}

char** pluginGetSitesWithData()
{
    logLine("later_slot_called").raw("name", "getsiteswithdata");
    return nullptr;
}

void pluginDidComposite(NPP)
{
    logLine("later_slot_called").raw("name", "didComposite");
}

} // namespace

KELVO_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    NPError result = NPERR_NO_ERROR;
    if (!browser || !funcs || browser->size < sizeof(NPNetscapeFuncs) || funcs->size < sizeof(NPPluginFuncs))
        result = NPERR_INVALID_FUNCTABLE_ERROR;
    logLine("NP_Initialize")
        .num("size", browser ? browser->size : -1)
        .num("plugin_size", funcs ? funcs->size : -1)
        .num("result", result);
    if (result != NPERR_NO_ERROR)
        return result;
    gMainThread = pthread_self();
    memcpy(&gBrowser, browser, sizeof gBrowser);
    gAsyncCall = browser->pluginthreadasynccall;

    funcs->size = sizeof(NPPluginFuncs);
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = pluginNew;
    funcs->destroy = pluginDestroy;
    funcs->setwindow = pluginSetWindow;
    funcs->newstream = pluginNewStream;
    funcs->destroystream = pluginDestroyStream;
    funcs->asfile = pluginStreamAsFile;
    funcs->writeready = pluginWriteReady;
    funcs->write = pluginWrite;
    funcs->print = pluginPrint;
    funcs->event = pluginHandleEvent;
    funcs->urlnotify = pluginUrlNotify;
    funcs->javaClass = nullptr;
    funcs->getvalue = pluginGetValue;
    funcs->setvalue = pluginSetValue;
    funcs->gotfocus = pluginGotFocus;
    funcs->lostfocus = pluginLostFocus;
    funcs->urlredirectnotify = pluginUrlRedirectNotify;
    funcs->clearsitedata = pluginClearSiteData;
    funcs->getsiteswithdata = pluginGetSitesWithData;
    funcs->didComposite = pluginDidComposite;
    return NPERR_NO_ERROR;
}

KELVO_EXPORT NPError NP_Shutdown(void)
{
    // No thread of ours may run on once the library is unloaded.
    for (pthread_t t : gLateThreads)
        pthread_join(t, nullptr);
    gLateThreads.clear();
    logLine("NP_Shutdown");
    pluginLogLine::closeLog();
    return NPERR_NO_ERROR;
}

KELVO_EXPORT const char* NP_GetMIMEDescription(void)
{
    return "application/x-kelvo-later::Kelvo later-SDK test plugin";
}
