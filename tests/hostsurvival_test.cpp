// The browser side survives its host, on a socket pair and on pipes: a host
// that hangs is reported and killed, one that crashes is reported with its
// signal and can be started again with its instances, the end of a host
// says whether quit had been asked, and a host that sends what it must not
// never reaches a handler.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "browser/sessionstate.h"
#include "clientbase/monotonicclock.h"
#include "kelvo/pluginhost.h"
#include "testing/bytevectors.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/scriptedhost.h"
#include "testing/transporttest.h"
#include "wire/framedecoder.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// A plugin host with the recording plugin, its log in a scratch directory,
// and every end report it made.
class survivingHost {
public:
    explicit survivingHost(hostLaunch::transport channel) : mScratch(channel)
    {
        mHost.launch() = mScratch.launch();
        // A sanitizer in the host must let a crash end it by its signal.
        const char* asan = getenv("ASAN_OPTIONS");
        mHost.launch().environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                             ":handle_segv=0");
        mHost.setEndObserver([this](const hostEndReport& r) { reports.push_back(r); });
    }
    pluginHost& host() { return mHost; }
    browserConnection& connection() { return mHost.connection(); }
    recordingLog& log() { return mScratch.log(); }
    std::string path(const std::string& name) const { return mScratch.path(name); }
    // Serves the host until its connection has ended.
    callStatus serveToEnd()
    {
        return connection().serveUntil([this] { return connection().ended(); });
    }

    std::vector<hostEndReport> reports;

private:
    hostSession mScratch; // outlives the host, which logs into it
    pluginHost mHost;
};

// A browser-side X window for NPP_SetWindow.
class browserWindow {
public:
    browserWindow()
    {
        mDisplay = XOpenDisplay(nullptr);
        if (mDisplay) {
            mWindow = XCreateSimpleWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, 200, 100, 0, 0, 0);
            XSync(mDisplay, False);
        }
    }
    ~browserWindow()
    {
        if (mDisplay) {
            XDestroyWindow(mDisplay, mWindow);
            XCloseDisplay(mDisplay);
        }
    }
    bool ok() const { return mDisplay != nullptr; }
    nppSetWindowRequest request(uint16_t instanceId, uint32_t width, uint32_t height) const
    {
        nppSetWindowRequest r;
        r.instanceId = instanceId;
        r.window = static_cast<uint32_t>(mWindow);
        r.width = width;
        r.height = height;
        return r;
    }

private:
    Display* mDisplay = nullptr;
    Window mWindow = 0;
};

bool pidIsGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// ---------------------------------------------------------------------------
// Hangs

const int kDeadlineMs = 2000;

class HostHang : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(HostHang);

TEST_P(HostHang, HangInNppNewIsReportedAndTheHostGoneWithinTheDeadline)
{
    survivingHost s(transport());
    s.host().setTimeout(kDeadlineMs);
    std::string error;
    ASSERT_TRUE(s.host().start(&error)) << error;
    const pid_t pid = s.host().process().pid();

    const long long start = nowMs();
    uint16_t result = 0xFFFF;
    EXPECT_EQ(s.connection().nppNew(instanceRequest(1, {{"hang_in", "new"}}), &result), callStatus::hung);
    const long long took = nowMs() - start;
    EXPECT_GE(took, kDeadlineMs - 50);
    // One deadline and the kill; a second one would be a wait begun again
    // (the margin between them is one a loaded machine does not eat).
    EXPECT_LT(took, 2 * kDeadlineMs);
    EXPECT_TRUE(pidIsGone(pid)) << "the host was not killed and reaped";

    ASSERT_EQ(s.reports.size(), 1u);
    const hostEndReport& r = s.reports[0];
    EXPECT_EQ(r.reason, hostEndReason::hung);
    EXPECT_TRUE(r.killed);
    EXPECT_FALSE(r.quitRequested);
    EXPECT_EQ(r.signalName(), "SIGKILL");
    EXPECT_EQ(s.log().count("NPP_New"), 1u) << "the plugin never got the call that hung";

    // Later calls fail at once with the same status; no second report.
    const long long again = nowMs();
    int32_t ready = 0;
    EXPECT_EQ(s.connection().nppWriteReady(1, 1, &ready), callStatus::hung);
    EXPECT_LT(nowMs() - again, kDeadlineMs) << "waited for a deadline";
    EXPECT_EQ(s.reports.size(), 1u);
}

// The host waits in NPP_New for the browser's answer to NPN_GetUrl; the
// browser's handler makes a second instance, whose NPP_New hangs. The inner
// wait sees the hang, and the outer one, still open, fails with it.
TEST_P(HostHang, HangInANestedWaitFailsEveryOpenWait)
{
    survivingHost s(transport());
    s.host().setTimeout(kDeadlineMs);
    ASSERT_TRUE(s.host().start());
    callStatus inner = callStatus::ok;
    int handlerCalls = 0;
    s.connection().handlers().getUrl = [&](const npnGetUrl&) {
        ++handlerCalls;
        uint16_t result = 0;
        inner = s.connection().nppNew(instanceRequest(2, {{"hang_in", "new"}}), &result);
        return NPERR_NO_ERROR;
    };
    const long long start = nowMs();
    uint16_t result = 0;
    EXPECT_EQ(s.connection().nppNew(instanceRequest(1, {{"on_new", "geturl:http://a/"}}), &result),
              callStatus::hung);
    // The inner wait's deadline ends both; the outer one's own would be a
    // second deadline.
    EXPECT_LT(nowMs() - start, 2 * kDeadlineMs);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(inner, callStatus::hung);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].reason, hostEndReason::hung);
    EXPECT_TRUE(s.host().process().exitStatus().known);
    EXPECT_EQ(s.log().count("NPP_New"), 2u);
}

// Any message from the host starts the deadline again: a plugin that takes
// twice the deadline in NPP_New but reports its status every second is not
// hung.
TEST_P(HostHang, MessagesFromTheHostKeepTheWaitAlive)
{
    survivingHost s(transport());
    const int deadline = 3000;
    s.host().setTimeout(deadline);
    ASSERT_TRUE(s.host().start());
    std::vector<std::string> statuses;
    s.connection().handlers().status = [&](const npnStatus& r) { statuses.push_back(r.message); };
    const long long start = nowMs();
    uint16_t result = 0xFFFF;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(1, {{"on_new", "status:a;hang:1;status:b;hang:1;status:c;"
                                                                   "hang:1;status:d;hang:1;status:e"}}),
                                    &result),
              callStatus::ok);
    EXPECT_GT(nowMs() - start, deadline) << "the plugin did not take longer than the deadline";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(statuses, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(s.reports.empty());
    EXPECT_TRUE(s.host().stop(10000));
}

// ---------------------------------------------------------------------------
// Crashes and restarts

class HostCrash : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(HostCrash);

TEST_P(HostCrash, CrashInSetWindowIsReportedAndRestartBringsTheInstanceBack)
{
    browserWindow window;
    ASSERT_TRUE(window.ok()) << "no X display";
    survivingHost s(transport());
    ASSERT_TRUE(s.host().start());
    const pid_t first = s.host().process().pid();
    const std::vector<embedParameter> params = {
        {"crash_in", "setwindow"}, {"crash_mark", s.path("crashed")}, {"colour", "blue"}};
    uint16_t made = 0xFFFF;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(7, params), &made), callStatus::ok);
    ASSERT_EQ(made, 0);
    NPError error = NPERR_NO_ERROR;
    EXPECT_EQ(s.connection().nppSetWindow(window.request(7, 120, 80), &error), callStatus::closed);

    ASSERT_EQ(s.reports.size(), 1u);
    const hostEndReport crash = s.reports[0];
    EXPECT_EQ(crash.reason, hostEndReason::closed);
    EXPECT_EQ(crash.signalName(), "SIGSEGV");
    EXPECT_EQ(crash.how(), "signal:SIGSEGV");
    EXPECT_FALSE(crash.killed);
    EXPECT_FALSE(crash.quitRequested);
    EXPECT_NE(crash.describe().find("SIGSEGV"), std::string::npos) << crash.describe();

    std::string why;
    ASSERT_EQ(s.host().restart(&why), pluginHost::restartResult::restarted) << why;
    EXPECT_NE(s.host().process().pid(), first);
    EXPECT_TRUE(pidIsGone(first));
    EXPECT_FALSE(s.connection().ended());
    EXPECT_EQ(s.host().restarts(), 1);

    // The same parameters, and the same window, reached the new host.
    const auto news = s.log().events("NPP_New");
    ASSERT_EQ(news.size(), 2u);
    for (const char* field : {"argc", "argn0", "argv0", "argn1", "argv1", "argn2", "argv2", "mime"})
        EXPECT_EQ(news[1].text(field), news[0].text(field)) << field;
    const auto windows = s.log().events("NPP_SetWindow");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].num("width"), 120);
    EXPECT_EQ(windows[1].num("height"), 80);

    // The instance answers under its old id.
    byteVector saved;
    EXPECT_EQ(s.connection().nppDestroy(7, &saved), callStatus::ok);
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u);
    EXPECT_TRUE(s.host().stop(10000));
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[1].how(), "exit:0");
    EXPECT_TRUE(s.reports[1].quitRequested);
}

TEST_P(HostCrash, EndSaysWhetherQuitHadBeenAsked)
{
    struct {
        const char* name;
        std::vector<embedParameter> params;
        std::function<void(survivingHost&)> act;
        std::string how;
        bool quitRequested;
    } cases[] = {
        {"quit", {}, [](survivingHost& s) { s.connection().quit(); }, "exit:0", true},
        {"end of file", {}, [](survivingHost& s) { s.connection().closeWriteSide(); }, "exit:0", false},
        {"crash while quitting",
         {{"crash_in", "destroy"}},
         [](survivingHost& s) { s.connection().quit(); },
         "signal:SIGSEGV",
         true},
        {"crash without quit",
         {{"crash_in", "writeready"}},
         [](survivingHost& s) {
             s.connection().nppNewStream({1, 3, 0, 0, false, 0, "text/plain", "http://a/"}, nullptr);
             int32_t ready = 0;
             s.connection().nppWriteReady(1, 3, &ready);
         },
         "signal:SIGSEGV",
         false},
        {"signal from elsewhere",
         {},
         [](survivingHost& s) { kill(s.host().process().pid(), SIGTERM); },
         "signal:SIGTERM",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        survivingHost s(transport());
        ASSERT_TRUE(s.host().start());
        uint16_t made = 0xFFFF;
        ASSERT_EQ(s.connection().nppNew(instanceRequest(1, c.params), &made), callStatus::ok);
        c.act(s);
        s.serveToEnd();
        ASSERT_EQ(s.reports.size(), 1u);
        const hostEndReport& r = s.reports[0];
        EXPECT_EQ(r.reason, hostEndReason::closed);
        EXPECT_EQ(r.how(), c.how);
        EXPECT_EQ(r.quitRequested, c.quitRequested);
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(s.connection().quitRequested(), c.quitRequested);
    }
}

TEST_P(HostCrash, RestartOnlyAfterTheEndAndAtMostOncePerInterval)
{
    survivingHost s(transport());
    long long clock = 100000;
    s.host().setClock([&clock] { return clock; });
    ASSERT_TRUE(s.host().start());
    uint16_t made = 0;
    ASSERT_EQ(s.connection().nppNew(instanceRequest(3), &made), callStatus::ok);
    using rr = pluginHost::restartResult;
    struct {
        const char* name;
        long long at;
        bool endFirst;
        bool badHost;
        rr expected;
    } steps[] = {
        {"while it runs", 100000, false, false, rr::notEnded},
        {"first after an end", 100000, true, false, rr::restarted},
        {"half a second later", 100500, true, false, rr::tooSoon},
        {"just under a second", 100999, false, false, rr::tooSoon},
        {"a second later", 101000, false, false, rr::restarted},
        {"host that does not start", 102000, true, true, rr::startFailed},
        {"a failed attempt counts", 102600, false, true, rr::tooSoon},
        {"and may be tried again", 103600, false, false, rr::restarted},
    };
    int restarted = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock = step.at;
        if (step.endFirst)
            s.connection().terminate("test");
        s.host().launch().hostPath = step.badHost ? "/nonexistent/host" : KELVO_HOST_PATH;
        EXPECT_EQ(s.host().restart(), step.expected);
        if (step.expected == rr::restarted) {
            ++restarted;
            EXPECT_FALSE(s.connection().ended());
            EXPECT_TRUE(s.connection().session().hasInstance(3));
        } else if (step.expected != rr::notEnded) {
            EXPECT_TRUE(s.connection().ended());
        }
    }
    EXPECT_EQ(s.host().restarts(), restarted);
    EXPECT_EQ(s.log().count("NPP_New"), 1u + restarted);
}

// A restart from inside a handler, while waits are open, is refused.
TEST_P(HostCrash, RestartFromInsideAWaitIsRefused)
{
    survivingHost s(transport());
    s.host().setRestartInterval(0);
    ASSERT_TRUE(s.host().start());
    pluginHost::restartResult inside = pluginHost::restartResult::restarted;
    s.connection().handlers().getUrl = [&](const npnGetUrl&) {
        s.connection().terminate("test");
        inside = s.host().restart();
        return NPERR_NO_ERROR;
    };
    uint16_t made = 0;
    EXPECT_EQ(s.connection().nppNew(instanceRequest(1, {{"on_new", "geturl:http://a/"}}), &made),
              callStatus::closed);
    EXPECT_EQ(inside, pluginHost::restartResult::busy);
    s.connection().handlers().getUrl = nullptr;
    EXPECT_EQ(s.host().restart(), pluginHost::restartResult::restarted);
    EXPECT_TRUE(s.connection().session().hasInstance(1));
}

// ---------------------------------------------------------------------------
// A host that sends what it must not

// A scripted host whose connection keeps every end report it made.
class reportingHost : public scriptedHost {
public:
    explicit reportingHost(hostLaunch::transport channel = hostLaunch::transport::pipes) : scriptedHost(channel)
    {
        browser().setEndObserver([this](const hostEndReport& r) { reports.push_back(r); });
    }

    std::vector<hostEndReport> reports;
};

// Browser requests that the peer answers before the browser waits: the first
// browser message has id 0, the next 1, and so on.
class strictSession : public reportingHost {
public:
    strictSession()
    {
        browser().setStrictChecks(true);
        // Instance 1 with the browser's stream 5; the plugin's own stream 7.
        send(msgReturnValue, 0, le16(0));
        uint16_t made = 1;
        EXPECT_EQ(browser().nppNew(instanceRequest(1), &made), callStatus::ok);
        send(msgReturnValue, 1, byteVector{0, 0, 0});
        nppNewStreamReply offered;
        EXPECT_EQ(browser().nppNewStream({1, 5, 0, 0, true, 0, "text/plain", "http://a/"}, &offered),
                  callStatus::ok);
        browser().handlers().newStream = [](const npnNewStream&) { return newStreamAnswer{NPERR_NO_ERROR, 7}; };
        send(msgNpnNewStream, 900, le16(1) + le32(0) + text("text/plain"));
        roundTrip();
        skipAll();
    }
    // The peer answers the browser's next round trip, so that every request
    // sent before it has been served.
    void roundTrip()
    {
        send(msgReturnValue, mNextId, le32(0));
        EXPECT_EQ(browser().roundTrip(), callStatus::ok);
        ++mNextId;
    }
    int mNextId = 2;
};

byteVector getUrl(uint16_t instance)
{
    return le16(instance) + le32(0) + text("u");
}
byteVector writePayload(uint16_t instance, uint16_t stream, uint32_t count, size_t bytes)
{
    return le16(instance) + le16(stream) + le32(count) + byteVector(bytes, 'x');
}

TEST(CompromisedHost, RequestsOfUnknownInstancesAndStreamsNeverReachAHandler)
{
    const byteVector noReply = {0xFF};
    struct {
        const char* name;
        int type;
        byteVector payload;
        bool served; // reached its handler
        byteVector reply;
    } cases[] = {
        {"get url of the instance", msgNpnGetUrl, getUrl(1), true, le16(0)},
        {"get url of no instance", msgNpnGetUrl, getUrl(2), false, le16(NPERR_INVALID_INSTANCE_ERROR)},
        {"get url promising a target", msgNpnGetUrl, le16(1) + le32(10) + text("u"), false,
         le16(NPERR_INVALID_PARAM)},
        {"write to its own stream", msgNpnWrite, writePayload(1, 7, 3, 3), true, le32(3)},
        {"write to the browser's stream", msgNpnWrite, writePayload(1, 5, 3, 3), false, le32(-1)},
        {"write to no stream", msgNpnWrite, writePayload(1, 9, 3, 3), false, le32(-1)},
        {"write of another instance's stream", msgNpnWrite, writePayload(2, 7, 3, 3), false, le32(-1)},
        {"write counting more than it carries", msgNpnWrite, writePayload(1, 7, 100000, 3), false, le32(-1)},
        {"read request on the browser's stream", msgNpnRequestRead,
         le16(1) + le16(5) + le16(1) + le32(0) + le32(10), true, le16(0)},
        {"read request on its own stream", msgNpnRequestRead, le16(1) + le16(7) + le16(1) + le32(0) + le32(10),
         false, le16(NPERR_INVALID_PARAM)},
        {"read request with more ranges than bytes", msgNpnRequestRead,
         le16(1) + le16(5) + le16(60000) + le32(0) + le32(10), false, le16(NPERR_INVALID_PARAM)},
        {"value the host never asks", msgNpnGetValue, le16(1) + le16(3), false,
         le16(NPERR_INVALID_PARAM) + le16(0)},
        {"status of no instance", msgNpnStatus, le16(9) + text("s"), true, noReply},
        {"status without its NUL", msgNpnStatus, le16(1) + byteVector{'s'}, false, noReply},
        {"a type of the browser's direction", msgNppNew, le16(0) + le16(1), false, noReply},
        {"a type nobody knows", 100, le16(1), false, noReply},
        {"destroy its own stream", msgNpnDestroyStream, le16(1) + le16(7) + le16(0), true, le16(0)},
        {"write to the stream just destroyed", msgNpnWrite, writePayload(1, 7, 3, 3), false, le32(-1)},
    };
    strictSession s;
    browserConnection& b = s.browser();
    int served = 0;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        ++served;
        return NPError(0);
    };
    b.handlers().write = [&](const npnWrite& r) {
        ++served;
        return int32_t(r.data.size());
    };
    b.handlers().requestRead = [&](const npnRequestRead&) {
        ++served;
        return NPError(0);
    };
    b.handlers().getValue = [&](const npnGetValue&) {
        ++served;
        return getValueAnswer{};
    };
    b.handlers().status = [&](const npnStatus&) { ++served; };
    b.handlers().destroyStream = [&](const npnDestroyStream&) {
        ++served;
        return NPError(0);
    };
    int id = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = served;
        const int refusedBefore = b.refusedRequests();
        s.send(c.type, id, c.payload);
        s.roundTrip();
        EXPECT_EQ(served - before, c.served ? 1 : 0);
        EXPECT_EQ(b.refusedRequests() - refusedBefore, c.served ? 0 : 1) << b.lastRefusal();
        hostRequest m;
        ASSERT_TRUE(s.next(&m)); // the round trip
        EXPECT_EQ(m.type, msgNppWriteReady);
        if (c.reply == noReply) {
            EXPECT_FALSE(s.next(&m)) << "answered a request that gets no answer";
        } else {
            ASSERT_TRUE(s.next(&m)) << "no answer";
            EXPECT_EQ(m.id, id);
            EXPECT_EQ(m.payload, c.reply);
        }
        ++id;
    }
    EXPECT_FALSE(b.ended()) << "a refused request ended the connection";
}

// The instance's life as the browser sees it: from its msgNppNew until the
// reply to its msgNppDestroy, or to a refusal.
TEST(CompromisedHost, InstancesExistFromTheirNewUntilTheirDestroyIsAnswered)
{
    strictSession s;
    browserConnection& b = s.browser();
    auto refusedGetUrl = [&](uint16_t instance) {
        const int before = b.refusedRequests();
        s.send(msgNpnGetUrl, 700, getUrl(instance));
        s.roundTrip();
        s.skipAll();
        return b.refusedRequests() - before == 1;
    };
    EXPECT_FALSE(refusedGetUrl(1));
    EXPECT_TRUE(b.session().hasStream(1, 5));
    EXPECT_TRUE(b.session().hasStream(1, 7));

    // NPP_New of instance 4 refused: instance 4 is gone, and calls made
    // from inside it were served while it lasted.
    bool servedInside = false;
    b.handlers().getUrl = [&](const npnGetUrl& r) {
        servedInside = r.instanceId == 4;
        return NPError(0);
    };
    s.send(msgNpnGetUrl, 701, getUrl(4));
    s.send(msgReturnValue, s.mNextId, le16(1));
    uint16_t made = 0;
    EXPECT_EQ(b.nppNew(instanceRequest(4), &made), callStatus::ok);
    ++s.mNextId;
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(servedInside);
    EXPECT_FALSE(b.session().hasInstance(4));
    EXPECT_TRUE(refusedGetUrl(4));

    // Instance 1 destroyed: it and its streams are gone.
    s.send(msgReturnValue, s.mNextId, le32(0));
    byteVector saved;
    EXPECT_EQ(b.nppDestroy(1, &saved), callStatus::ok);
    ++s.mNextId;
    EXPECT_FALSE(b.session().hasInstance(1));
    EXPECT_FALSE(b.session().hasStream(1, 5));
    EXPECT_TRUE(refusedGetUrl(1));
}

class CompromisedHost : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(CompromisedHost);

TEST_P(CompromisedHost, ABrokenStreamEndsTheConnection)
{
    const byteVector reply = encodeMessage(msgReturnValue, 0, le32(0));
    struct {
        const char* name;
        byteVector bytes;
    } cases[] = {
        {"garbage", byteVector{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'}},
        {"a message over the limit", encodeMessage(msgNpnStatus, 1, byteVector(5000, 'x'))},
        {"reply in a continuation chunk",
         byteVector(reply.begin(), reply.begin() + 12) + byteVector{4, 0} + le32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reportingHost s(transport());
        s.browser().setMessageLimit(4096);
        s.raw(c.bytes);
        int32_t ready = 0;
        EXPECT_EQ(s.browser().nppWriteReady(1, 1, &ready), callStatus::readFailed);
        ASSERT_EQ(s.reports.size(), 1u);
        EXPECT_EQ(s.reports[0].reason, hostEndReason::broken);
        EXPECT_FALSE(s.reports[0].detail.empty());
        // Later calls fail at once, and send nothing.
        s.skipAll();
        EXPECT_EQ(s.browser().nppWriteReady(1, 1, &ready), callStatus::readFailed);
        hostRequest m;
        EXPECT_FALSE(s.next(&m));
    }
}

// A host that stops reading while the browser writes a large message is as
// hung as one that does not answer.
TEST_P(CompromisedHost, HostThatTakesNoInputIsHung)
{
    reportingHost s(transport());
    s.browser().setTimeout(300);
    nppWriteRequest w;
    w.instanceId = 1;
    w.streamId = 1;
    w.data.assign(1 << 20, 'd');
    const long long start = nowMs();
    int32_t consumed = 0;
    EXPECT_EQ(s.browser().nppWrite(w, &consumed), callStatus::hung);
    // Its 300 ms deadline, not the default's 45 s.
    EXPECT_LT(nowMs() - start, 10000);
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].reason, hostEndReason::hung);
    EXPECT_FALSE(s.reports[0].exit.known) << "no process was attached";
}

// A process that dies while its end of the connection stays open elsewhere
// (here: with the test) sends no end of file; the wait notices the death
// itself.
TEST_P(CompromisedHost, ProcessThatDiesWithoutClosingItsEndIsNoticed)
{
    reportingHost s(transport());
    hostProcess process;
    hostLaunch launch;
    launch.hostPath = "/bin/sh";
    launch.replaceArguments = true;
    launch.arguments = {"-c", "kill -SEGV $$"};
    ASSERT_TRUE(process.start(launch));
    s.browser().attachProcess(&process);
    const long long start = nowMs();
    int32_t ready = 0;
    EXPECT_EQ(s.browser().nppWriteReady(1, 1, &ready), callStatus::closed);
    // Between the slices of the wait, far sooner than the 45 s deadline.
    EXPECT_LT(nowMs() - start, 15000) << "waited for the deadline instead";
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0].reason, hostEndReason::closed);
    EXPECT_EQ(s.reports[0].signalName(), "SIGSEGV");
    EXPECT_FALSE(s.reports[0].killed);
}

// Serving what has arrived without waiting: requests already on the way are
// served, and the call returns as soon as nothing more is there.
TEST_P(CompromisedHost, ServePendingServesWhatIsThereAndReturns)
{
    reportingHost s(transport());
    std::vector<std::string> statuses;
    s.browser().handlers().status = [&](const npnStatus& r) { statuses.push_back(r.message); };
    EXPECT_EQ(s.browser().servePending(), callStatus::ok);
    s.send(msgNpnStatus, 1, le16(1) + text("one"));
    s.send(msgNpnStatus, 2, le16(1) + text("two"));
    EXPECT_EQ(s.browser().servePending(), callStatus::ok);
    EXPECT_EQ(statuses, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(s.browser().hasBufferedMessage());
}

} // namespace
