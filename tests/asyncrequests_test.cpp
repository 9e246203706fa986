// Requests that do not wait: each one's reply reaches its handler from
// servePending() or from any other wait of the connection, the host's own
// requests are served meanwhile, every open request ends exactly once with
// the status of the host's end, and a host that falls silent while one is
// open is found hung by an event loop that sleeps until nextDeadlineMs().
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clientbase/monotonicclock.h"
#include "kelvo/browserconnection.h"
#include "testing/bytevectors.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/scriptedhost.h"
#include "testing/transporttest.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

// What one handler of a raw request got, each call of it.
struct replies {
    std::vector<std::pair<callStatus, byteVector>> got;
    browserConnection::replyHandler handler()
    {
        return [this](int, callStatus status, const byteVector& reply) { got.emplace_back(status, reply); };
    }
};

// An event loop as a browser runs one: it sleeps in poll on the host's
// descriptor, at most until the connection's next deadline, and dispatches
// whatever is buffered without waiting. Until `done`, the end of the
// connection, or waitMs; true when `done` held.
bool runLoop(browserConnection& b, const std::function<bool()>& done, int waitMs = 20000)
{
    const long long end = nowMs() + waitMs;
    while (!done() && !b.ended()) {
        const long long left = end - nowMs();
        if (left <= 0)
            return false;
        if (!b.hasBufferedMessage()) {
            long long sleep = left;
            const int deadline = b.nextDeadlineMs();
            if (deadline >= 0)
                sleep = std::min<long long>(sleep, deadline);
            pollfd p{b.fromHostFd(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(sleep));
        }
        b.servePending();
    }
    return done();
}

class AsyncRequests : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(AsyncRequests);

// Two requests out at once; the host answers the second first and asks for
// a URL in between: each reply goes to its own handler, the host's request
// is answered from the same dispatch, nothing is stray.
TEST_P(AsyncRequests, RepliesReachTheirHandlersInAnyOrderWithHostRequestsBetween)
{
    scriptedHost host(transport());
    browserConnection& b = host.browser();
    int urlRequests = 0;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        ++urlRequests;
        return NPError(NPERR_NO_ERROR);
    };
    std::vector<std::pair<callStatus, uint16_t>> made;
    std::vector<std::pair<callStatus, int32_t>> ready;
    int newId = -1, readyId = -1;
    ASSERT_EQ(b.nppNewAsync(
                  instanceRequest(1), [&](callStatus s, uint16_t r) { made.emplace_back(s, r); }, &newId),
              callStatus::ok);
    ASSERT_EQ(b.nppWriteReadyAsync(
                  1, 2, [&](callStatus s, int32_t r) { ready.emplace_back(s, r); }, &readyId),
              callStatus::ok);
    EXPECT_NE(newId, readyId);
    EXPECT_EQ(b.outstandingRequests(), 2u);
    EXPECT_TRUE(made.empty()) << "a handler ran before any reply came";

    host.reply(readyId, bytes({0x20, 0, 0, 0}));
    host.send(msgNpnGetUrl, 100, bytes({1, 0, 0, 0, 0, 0}) + text("u"));
    host.reply(newId, bytes({0, 0}));
    ASSERT_TRUE(runLoop(b, [&] { return made.size() + ready.size() == 2; }));

    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].first, callStatus::ok);
    EXPECT_EQ(ready[0].second, 0x20);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].first, callStatus::ok);
    EXPECT_EQ(made[0].second, 0);
    EXPECT_EQ(urlRequests, 1);
    EXPECT_EQ(b.outstandingRequests(), 0u);
    EXPECT_FALSE(b.outstanding(newId));
    EXPECT_TRUE(b.strayReplies().empty());
    EXPECT_EQ(b.nextDeadlineMs(), -1) << "a deadline with nothing open";

    hostRequest m;
    std::vector<int> types;
    while (host.next(&m))
        types.push_back(m.type);
    EXPECT_EQ(types, (std::vector<int>{msgNppNew, msgNppWriteReady, msgReturnValue}));
}

// Every typed form parses its reply as its blocking form does: a reply of
// its layout gives the value, one of another layout badReply and a
// value-initialised result.
TEST(AsyncTypedRequests, EachFormParsesItsReplyAsTheBlockingOneDoes)
{
    struct typedCase {
        const char* name;
        // Sends the request; its handler writes "status value" into *out.
        std::function<callStatus(browserConnection&, std::string* out, int* id)> send;
        byteVector good;
        std::string goodSays;
        byteVector bad;
        std::string badSays;
    };
    auto say = [](callStatus s, long long v) {
        return std::string(callStatusName(s)) + " " + std::to_string(v);
    };
    const std::vector<typedCase> cases = {
        {"nppNew",
         [&](browserConnection& b, std::string* out, int* id) {
             return b.nppNewAsync(
                 instanceRequest(1), [=](callStatus s, uint16_t r) { *out = say(s, r); }, id);
         },
         bytes({3, 0}), "ok 3", bytes({3, 0, 0}), "badReply 0"},
        {"nppSetWindow",
         [&](browserConnection& b, std::string* out, int* id) {
             nppSetWindowRequest w;
             w.instanceId = 1;
             return b.nppSetWindowAsync(
                 w, [=](callStatus s, NPError e) { *out = say(s, e); }, id);
         },
         bytes({9, 0}), "ok 9", bytes({}), "badReply 0"},
        {"nppNewStream",
         [&](browserConnection& b, std::string* out, int* id) {
             nppNewStreamRequest r;
             r.instanceId = 1;
             r.streamId = 2;
             return b.nppNewStreamAsync(
                 r,
                 [=](callStatus s, const nppNewStreamReply& v) { *out = say(s, v.error * 100 + v.typeCode); },
                 id);
         },
         bytes({1, 0, 2}), "ok 102", bytes({1, 0}), "badReply 100"}, // a default reply is an error
        {"nppWriteReady",
         [&](browserConnection& b, std::string* out, int* id) {
             return b.nppWriteReadyAsync(
                 1, 2, [=](callStatus s, int32_t v) { *out = say(s, v); }, id);
         },
         bytes({0, 1, 0, 0}), "ok 256", bytes({0, 1}), "badReply 0"},
        {"nppWrite",
         [&](browserConnection& b, std::string* out, int* id) {
             nppWriteRequest w;
             w.instanceId = 1;
             w.streamId = 2;
             w.data = bytes({1, 2, 3});
             return b.nppWriteAsync(
                 w, [=](callStatus s, int32_t v) { *out = say(s, v); }, id);
         },
         bytes({0xff, 0xff, 0xff, 0xff}), "ok -1", bytes({1, 0, 0, 0, 0}), "badReply 0"},
        {"nppDestroyStream",
         [&](browserConnection& b, std::string* out, int* id) {
             return b.nppDestroyStreamAsync(
                 1, 2, 0, [=](callStatus s, uint16_t e) { *out = say(s, e); }, id);
         },
         bytes({5, 0}), "ok 5", bytes({5}), "badReply 0"},
        {"nppDestroy",
         [&](browserConnection& b, std::string* out, int* id) {
             return b.nppDestroyAsync(
                 1, [=](callStatus s, const byteVector& saved) { *out = say(s, saved.size()); }, id);
         },
         bytes({2, 0, 0, 0, 7, 7}), "ok 2", bytes({9, 0, 0, 0, 7}), "badReply 0"},
    };
    for (const typedCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool good : {true, false}) {
            scriptedHost host;
            std::string got;
            int id = -1;
            ASSERT_EQ(c.send(host.browser(), &got, &id), callStatus::ok);
            host.reply(id, good ? c.good : c.bad);
            ASSERT_TRUE(runLoop(host.browser(), [&] { return !got.empty(); }));
            EXPECT_EQ(got, good ? c.goodSays : c.badSays);
            EXPECT_EQ(host.browser().lastReply(), good ? c.good : c.bad);
        }
    }
}

// Waits nest: a reply to a request that does not wait reaches its handler
// from inside a blocking call's wait, and a handler may make a blocking call
// of its own.
TEST(AsyncNesting, ARepliesHandlerRunsInsideABlockingWaitAndMayCallAgain)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    int32_t fromHandler = 0;
    callStatus handlerCall = callStatus::badReply;
    bool handled = false;
    int asyncId = -1;
    ASSERT_EQ(b.nppWriteReadyAsync(
                  1, 1,
                  [&](callStatus s, int32_t) {
                      handled = s == callStatus::ok;
                      handlerCall = b.nppWriteReady(3, 3, &fromHandler);
                  },
                  &asyncId),
              callStatus::ok);
    ASSERT_EQ(asyncId, 0);
    host.reply(0, bytes({1, 0, 0, 0}));    // the request that does not wait
    host.reply(2, bytes({0x33, 0, 0, 0})); // the handler's own call
    host.reply(1, bytes({0x22, 0, 0, 0})); // the blocking call below
    int32_t blocking = 0;
    ASSERT_EQ(b.nppWriteReady(2, 2, &blocking), callStatus::ok);
    EXPECT_EQ(blocking, 0x22);
    EXPECT_TRUE(handled) << "the reply did not reach its handler inside the blocking wait";
    EXPECT_EQ(handlerCall, callStatus::ok);
    EXPECT_EQ(fromHandler, 0x33);
    EXPECT_TRUE(b.strayReplies().empty());
}

// send(), then servePending() takes the reply in, then awaitReply(): the
// reply came while nobody waited and is kept for that wait, which returns
// it at once instead of declaring a healthy host hung. Also with nothing
// kept in the history, as pluginHost runs the connection.
TEST(AsyncNesting, AwaitReplyAfterServePendingGetsTheReplyThatCameFirst)
{
    for (const bool keepSeen : {true, false}) {
        SCOPED_TRACE(keepSeen ? "history kept" : "history off");
        scriptedHost host;
        browserConnection& b = host.browser();
        b.setKeepSeen(keepSeen);
        b.setTimeout(3000);
        int id = -1;
        ASSERT_EQ(b.send(buildNppWriteReady(1, 2), -1, &id), transferOk);
        host.reply(id, bytes({0x44, 0, 0, 0}));
        ASSERT_EQ(b.servePending(), callStatus::ok);
        ASSERT_FALSE(b.hasBufferedMessage()) << "the reply was not taken in";
        const long long start = nowMs();
        byteVector reply;
        EXPECT_EQ(b.awaitReply(id, &reply), callStatus::ok);
        EXPECT_EQ(reply, bytes({0x44, 0, 0, 0}));
        EXPECT_LT(nowMs() - start, 1000) << "waited for a reply that had come";
        EXPECT_FALSE(b.ended());
        // A later request with the same id does not get the old reply.
        host.reply(id, bytes({0x55, 0, 0, 0}));
        ASSERT_EQ(b.servePending(), callStatus::ok);
        int again = -1;
        ASSERT_EQ(b.send(buildNppWriteReady(1, 2), id, &again), transferOk);
        host.reply(id, bytes({0x66, 0, 0, 0}));
        EXPECT_EQ(b.awaitReply(id, &reply), callStatus::ok);
        EXPECT_EQ(reply, bytes({0x66, 0, 0, 0}));
    }
}

// However the host ends, every open request ends with the end's status,
// once each, after the end observer; the handlers of requests sent after
// the end never run, the send says so.
TEST(AsyncEnd, EveryOpenRequestEndsOnceWithTheStatusOfTheEnd)
{
    struct endCase {
        const char* name;
        std::function<void(scriptedHost&)> end;
        callStatus status;
    };
    const std::vector<endCase> cases = {
        {"end of file", [](scriptedHost& h) { h.closeAll(); }, callStatus::closed},
        {"broken stream",
         [](scriptedHost& h) {
             h.browser().setMessageLimit(16);
             h.send(msgNpnStatus, 100, pattern(64));
         },
         callStatus::readFailed},
        {"given up", [](scriptedHost& h) { h.browser().terminate("test"); }, callStatus::closed},
    };
    for (const endCase& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedHost host;
        browserConnection& b = host.browser();
        std::vector<std::string> order;
        b.setEndObserver([&](const hostEndReport&) { order.push_back("end"); });
        replies first, second;
        ASSERT_EQ(b.sendAsync(buildNppWriteReady(1, 1), first.handler()), callStatus::ok);
        ASSERT_EQ(b.sendAsync(buildNppWriteReady(1, 2),
                              [&](int id, callStatus s, const byteVector& r) {
                                  order.push_back("second");
                                  second.handler()(id, s, r);
                              }),
                  callStatus::ok);
        c.end(host);
        ASSERT_TRUE(runLoop(b, [&] { return b.ended(); }));
        b.servePending();
        ASSERT_EQ(first.got.size(), 1u);
        EXPECT_EQ(first.got[0].first, c.status);
        ASSERT_EQ(second.got.size(), 1u);
        EXPECT_EQ(second.got[0].first, c.status);
        EXPECT_EQ(order, (std::vector<std::string>{"end", "second"}));
        EXPECT_EQ(b.outstandingRequests(), 0u);

        replies late;
        EXPECT_EQ(b.sendAsync(buildNppWriteReady(1, 3), late.handler()), c.status);
        b.servePending();
        EXPECT_TRUE(late.got.empty());
    }
}

// A host that has gone fails the send of a request that does not wait: the
// end is recognised at that call, which says sendFailed; the handler never
// runs.
TEST(AsyncEnd, ASendToAHostThatHasGoneEndsTheConnectionAtThatCall)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    int ends = 0;
    b.setEndObserver([&](const hostEndReport&) { ++ends; });
    host.closeAll();
    replies r;
    EXPECT_EQ(b.sendAsync(buildNppWriteReady(1, 1), r.handler()), callStatus::sendFailed);
    EXPECT_TRUE(b.ended());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(b.endReport().reason, hostEndReason::closed);
    b.servePending();
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(ends, 1);
}

// A real host whose plugin sleeps in NPP_New: the event loop sleeps until
// the next deadline, finds the host hung there, and the host is killed; a
// host that crashes ends the open request with closed.
TEST_P(AsyncRequests, ASilentHostIsFoundHungAtTheNextDeadlineAndKilled)
{
    hostSession s(transport());
    ASSERT_TRUE(startHost(s));
    browserConnection& b = s.connection();
    b.attachProcess(&s.process());
    const int kDeadline = 1500;
    b.setTimeout(kDeadline);
    std::vector<callStatus> got;
    ASSERT_EQ(b.nppNewAsync(instanceRequest(1, {{"hang_in", "new"}}),
                            [&](callStatus st, uint16_t) { got.push_back(st); }),
              callStatus::ok);
    const int first = b.nextDeadlineMs();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, kDeadline);
    const pid_t pid = s.process().pid();
    const long long start = nowMs();
    ASSERT_TRUE(runLoop(b, [&] { return !got.empty(); }));
    EXPECT_GE(nowMs() - start, kDeadline - 100) << "declared hung before the deadline";
    EXPECT_EQ(got, std::vector<callStatus>{callStatus::hung});
    EXPECT_EQ(b.endReport().reason, hostEndReason::hung);
    EXPECT_TRUE(b.endReport().killed) << b.endReport().describe();
    EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "the host was not killed and reaped";
    EXPECT_EQ(b.nextDeadlineMs(), -1);
}

TEST_P(AsyncRequests, ACrashEndsTheOpenRequestWithClosed)
{
    hostSession s(transport());
    s.launch().environment.push_back("ASAN_OPTIONS=handle_segv=0");
    ASSERT_TRUE(startHost(s));
    browserConnection& b = s.connection();
    b.attachProcess(&s.process());
    std::vector<callStatus> got;
    ASSERT_EQ(b.nppNewAsync(instanceRequest(1, {{"crash_in", "new"}}),
                            [&](callStatus st, uint16_t) { got.push_back(st); }),
              callStatus::ok);
    ASSERT_TRUE(runLoop(b, [&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<callStatus>{callStatus::closed});
    EXPECT_EQ(b.endReport().signalName(), "SIGSEGV") << b.endReport().describe();
}

// serveUntil() with a request open ends at the hang deadline as hung, not
// at its own time-out as timedOut.
TEST(AsyncEnd, ServeUntilWithARequestOpenEndsHung)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    b.setTimeout(300);
    replies r;
    ASSERT_EQ(b.sendAsync(buildNppWriteReady(1, 1), r.handler()), callStatus::ok);
    EXPECT_EQ(b.serveUntil([] { return false; }), callStatus::hung);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].first, callStatus::hung);
    EXPECT_EQ(b.endReport().reason, hostEndReason::hung);
}

} // namespace
