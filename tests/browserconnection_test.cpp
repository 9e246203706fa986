// The browser connection against a scripted peer on two pipes: the peer's
// messages are written before the browser reads, so every case runs on one
// thread and in a fixed order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <iterator>

#include "kelvo/browserconnection.h"
#include "testing/bytevectors.h"
#include "testing/scriptedhost.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// The payload of a write-ready for instance 1, stream 2: two 16-bit numbers, low byte first,
// matching the arguments of nppWriteReady(1, 2).
const byteVector kWriteReady = bytes({1, 0, 2, 0});

TEST(BrowserConnection, ReplyIsMatchedByIdWhileHostRequestsAreServed)
{
    scriptedHost host;
    host.reply(7, bytes({9, 9})); // nobody waits for 7
    host.send(msgNpnGetUrl, 100, bytes({1, 0, 0, 0, 0, 0}) + text("u"));
    host.reply(0, bytes({0x10, 0, 0, 0})); // the browser's first id

    int32_t ready = 0;
    ASSERT_EQ(host.browser().nppWriteReady(1, 2, &ready), callStatus::ok);
    EXPECT_EQ(ready, 16);
    ASSERT_EQ(host.browser().strayReplies().size(), 1u);
    EXPECT_EQ(host.browser().strayReplies()[0].id, 7);
    ASSERT_EQ(host.browser().seen().size(), 1u);
    EXPECT_EQ(host.browser().seen()[0].type, msgNpnGetUrl);

    hostRequest m;
    ASSERT_TRUE(host.next(&m));
    EXPECT_EQ(m.type, msgNppWriteReady);
    EXPECT_EQ(m.id, 0);
    EXPECT_EQ(m.payload, kWriteReady);
    ASSERT_TRUE(host.next(&m));
    EXPECT_EQ(m.type, msgReturnValue);
    EXPECT_EQ(m.id, 100);
    EXPECT_EQ(m.payload, bytes({0, 0}));
    EXPECT_FALSE(host.next(&m));
}

// A handler that waits for a request of its own: the outer request's reply
// arrives first and must be kept for the outer wait.
TEST(BrowserConnection, NestedWaitsEachGetTheirOwnReply)
{
    scriptedHost host;
    host.send(msgNpnGetUrl, 100, bytes({1, 0, 0, 0, 0, 0}) + text("u"));
    // Reply 0 is read while the handler is waiting for reply 1, so the inner wait has to hold it
    // for the outer one instead of taking it or dropping it.
    host.reply(0, bytes({0xAA, 0, 0, 0}));
    host.reply(1, bytes({0xBB, 0, 0, 0}));

    browserConnection& b = host.browser();
    int32_t inner = 0;
    // Starts as a failure, so that the check for ok below also proves the handler ran.
    callStatus innerStatus = callStatus::badReply;
    b.handlers().getUrl = [&](const npnGetUrl& r) {
        innerStatus = b.nppWriteReady(3, 4, &inner);
        return NPError(NPERR_INVALID_URL);
    };
    int32_t outer = 0;
    ASSERT_EQ(b.nppWriteReady(1, 2, &outer), callStatus::ok);
    EXPECT_EQ(innerStatus, callStatus::ok);
    EXPECT_EQ(inner, 0xBB);
    EXPECT_EQ(outer, 0xAA);
    // Reply 0 came early but a wait for it was still open, so it does not count as stray.
    EXPECT_TRUE(b.strayReplies().empty());

    hostRequest m;
    ASSERT_TRUE(host.next(&m)); // outer request
    ASSERT_TRUE(host.next(&m)); // inner request
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(m.payload, bytes({3, 0, 4, 0}));
    ASSERT_TRUE(host.next(&m)); // the handler's answer, after its own wait
    EXPECT_EQ(m.type, msgReturnValue);
    EXPECT_EQ(m.id, 100);
    EXPECT_EQ(m.payload, bytes({NPERR_INVALID_URL, 0}));
}

// With no handler registered every host request gets its default answer;
// Status and ReloadPlugins get none.
// A destroy asked for from inside a handler of that instance's request is
// not sent then: it follows the handler's answer. A destroy of another
// instance goes at once.
TEST(BrowserConnection, DestroyInsideAHandlerOfThatInstanceFollowsItsAnswer)
{
    scriptedHost host;
    host.send(msgNpnGetUrl, 100, bytes({5, 0, 0, 0, 0, 0}) + text("u"));
    host.reply(1, bytes({0, 0, 0, 0}));           // the destroy of 6
    host.reply(2, bytes({2, 0, 0, 0, 'o', 'k'})); // the destroy of 5, later
    host.reply(0, bytes({0, 0, 0, 0}));           // the round trip

    browserConnection& b = host.browser();
    std::vector<std::pair<uint16_t, std::string>> done;
    b.setDeferredDestroyObserver([&](uint16_t id, callStatus status, const byteVector& saved) {
        EXPECT_EQ(status, callStatus::ok);
        done.emplace_back(id, std::string(saved.begin(), saved.end()));
    });
    callStatus own = callStatus::ok;
    callStatus other = callStatus::badReply;
    bool waiting = false;
    byteVector otherSaved = bytes({1});
    b.handlers().getUrl = [&](const npnGetUrl&) {
        byteVector saved = bytes({9});
        own = b.nppDestroy(5, &saved);
        EXPECT_TRUE(saved.empty());
        waiting = b.destroyDeferred(5);
        other = b.nppDestroy(6, &otherSaved);
        return NPError(0);
    };
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(own, callStatus::deferred);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(other, callStatus::ok);
    EXPECT_TRUE(otherSaved.empty());
    EXPECT_FALSE(b.destroyDeferred(5));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, 5);
    EXPECT_EQ(done[0].second, "ok");

    const struct {
        int type;
        int id;
        byteVector payload;
    } expected[] = {{msgNppWriteReady, 0, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
                    {msgNppDestroy, 1, bytes({6, 0})},
                    {msgReturnValue, 100, bytes({0, 0})},
                    {msgNppDestroy, 2, bytes({5, 0})}};
    for (const auto& e : expected) {
        hostRequest m;
        ASSERT_TRUE(host.next(&m));
        EXPECT_EQ(m.type, e.type);
        EXPECT_EQ(m.id, e.id);
        EXPECT_EQ(m.payload, e.payload);
    }
    hostRequest m;
    EXPECT_FALSE(host.next(&m));
}

// The handler of instance 5 waits, and inside that wait the handler of a
// request of instance 7 asks to destroy both: 7 goes once its own handler
// has answered, 5 only once the outer handler has.
TEST(BrowserConnection, DeferredDestroyWaitsForEveryHandlerOfItsInstance)
{
    scriptedHost host;
    host.send(msgNpnGetUrl, 100, bytes({5, 0, 0, 0, 0, 0}) + text("u"));
    host.send(msgNpnGetUrl, 101, bytes({7, 0, 0, 0, 0, 0}) + text("v"));
    host.reply(1, bytes({0x10, 0, 0, 0})); // the outer handler's write-ready
    host.reply(2, bytes({0, 0, 0, 0}));    // the destroy of 7
    host.reply(3, bytes({0, 0, 0, 0}));    // the destroy of 5
    host.reply(0, bytes({0, 0, 0, 0}));

    browserConnection& b = host.browser();
    std::vector<uint16_t> done;
    b.setDeferredDestroyObserver([&](uint16_t id, callStatus, const byteVector&) { done.push_back(id); });
    b.handlers().getUrl = [&](const npnGetUrl& r) {
        byteVector saved;
        if (r.instanceId == 5) {
            int32_t ready = 0;
            EXPECT_EQ(b.nppWriteReady(1, 2, &ready), callStatus::ok);
            EXPECT_EQ(done, std::vector<uint16_t>{7});
        } else {
            EXPECT_EQ(b.nppDestroy(5, &saved), callStatus::deferred);
            EXPECT_EQ(b.nppDestroy(7, &saved), callStatus::deferred);
        }
        return NPError(0);
    };
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(done, (std::vector<uint16_t>{7, 5}));

    const struct {
        int type;
        int id;
    } expected[] = {{msgNppWriteReady, 0}, {msgNppWriteReady, 1}, {msgReturnValue, 101},
                    {msgNppDestroy, 2},    {msgReturnValue, 100}, {msgNppDestroy, 3}};
    for (const auto& e : expected) {
        hostRequest m;
        ASSERT_TRUE(host.next(&m));
        EXPECT_EQ(m.type, e.type);
        EXPECT_EQ(m.id, e.id);
    }
}

TEST(BrowserConnection, DefaultAnswers)
{
    struct {
        const char* name;
        int type;
        byteVector request;
        bool answered;
        byteVector answer;
    } cases[] = {
        {"get url", msgNpnGetUrl, bytes({1, 0, 0, 0, 0, 0}) + text("u"), true, bytes({0, 0})},
        {"get url notify", msgNpnGetUrlNotify, bytes({1, 0, 5, 0, 0, 0, 0, 0, 0, 0}) + text("u"), true,
         bytes({0, 0})},
        {"post url", msgNpnPostUrl, bytes({1, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}) + text("u"), true,
         bytes({0, 0})},
        {"post url notify", msgNpnPostUrlNotify,
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0}) + text("u"), true, bytes({0, 0})},
        {"new stream", msgNpnNewStream, bytes({1, 0, 0, 0, 0, 0}) + text("t/p"), true, bytes({0, 0, 1, 0})},
        {"second new stream", msgNpnNewStream, bytes({1, 0, 0, 0, 0, 0}) + text("t/p"), true,
         bytes({0, 0, 2, 0})},
        {"write takes everything", msgNpnWrite, bytes({1, 0, 1, 0, 3, 0, 0, 0, 7, 8, 9}), true,
         bytes({3, 0, 0, 0})},
        {"destroy stream", msgNpnDestroyStream, bytes({1, 0, 1, 0, 0, 0}), true, bytes({0, 0})},
        {"request read", msgNpnRequestRead, bytes({1, 0, 1, 0, 0, 0}), true, bytes({0, 0})},
        {"user agent", msgNpnUserAgent, bytes({1, 0}), true, text("agent/2")},
        {"get value", msgNpnGetValue, bytes({1, 0, 4, 0}), true, bytes({0, 0, 1, 0, 0})},
        {"status", msgNpnStatus, bytes({1, 0}) + text("hi"), false, {}},
        {"reload plugins", msgNpnReloadPlugins, bytes({1}), false, {}},
        {"unknown type", 100, bytes({1, 0}), false, {}},
    };
    scriptedHost host;
    browserConnection& b = host.browser();
    b.setUserAgent("agent/2");
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.send(c.type, 200 + id, c.request);
        host.reply(id, bytes({0, 0, 0, 0}));
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        hostRequest m;
        ASSERT_TRUE(host.next(&m));
        EXPECT_EQ(m.id, id);
        if (c.answered) {
            ASSERT_TRUE(host.next(&m));
            EXPECT_EQ(m.type, msgReturnValue);
            EXPECT_EQ(m.id, 200 + id);
            EXPECT_EQ(m.payload, c.answer);
        }
        EXPECT_FALSE(host.next(&m)) << "an answer too many";
        ++id;
    }
    EXPECT_EQ(b.malformedRequests(), 0);
    EXPECT_EQ(b.seen().size(), std::size(cases));
}

TEST(BrowserConnection, InterceptAnswersInsteadOfTheHandler)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    int handlerCalls = 0;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        ++handlerCalls;
        return NPError(0);
    };
    // Asked before the handler for each request. The three ids take one outcome each: 300 is
    // answered with the bytes given here, 301 gets no answer, and 302 goes on to getUrl.
    b.handlers().intercept = [](const hostRequest& r, byteVector* reply) {
        if (r.id == 300) {
            *reply = bytes({0xde, 0xad, 0xbe});
            return interceptAction::sendPayload;
        }
        if (r.id == 301)
            return interceptAction::sendNothing;
        return interceptAction::useHandler;
    };
    for (int id : {300, 301, 302})
        host.send(msgNpnGetUrl, id, bytes({1, 0, 0, 0, 0, 0}) + text("u"));
    host.reply(0, bytes({0, 0, 0, 0}));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(handlerCalls, 1);

    hostRequest m;
    ASSERT_TRUE(host.next(&m)); // the round trip
    ASSERT_TRUE(host.next(&m));
    EXPECT_EQ(m.id, 300);
    // Three bytes are not a normal get-url answer, which has two. They go out unchanged, so an
    // intercept can send a reply of any layout.
    EXPECT_EQ(m.payload, bytes({0xde, 0xad, 0xbe}));
    // The next message after 300 belongs to 302, which shows that 301 was left unanswered.
    ASSERT_TRUE(host.next(&m));
    EXPECT_EQ(m.id, 302);
    EXPECT_FALSE(host.next(&m));
}

TEST(BrowserConnection, MalformedRequestStillReachesItsHandler)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    std::string url;
    b.handlers().getUrl = [&](const npnGetUrl& r) {
        url = r.url;
        return NPError(0);
    };
    // Target position says a target follows; none does.
    host.send(msgNpnGetUrl, 5, bytes({1, 0, 10, 0, 0, 0}) + text("u"));
    host.reply(0, bytes({0, 0, 0, 0}));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(b.malformedRequests(), 1);
    // The bad target position, 10 in a payload of 7 bytes, does not cost the handler the URL that
    // could still be read.
    EXPECT_EQ(url, "u");
}

TEST(BrowserConnection, ReplyOfTheWrongLayoutIsBadReply)
{
    scriptedHost host;
    // One byte short of the four that a write-ready reply needs.
    host.reply(0, bytes({0, 0, 0}));
    int32_t ready = 0;
    EXPECT_EQ(host.browser().nppWriteReady(1, 2, &ready), callStatus::badReply);
    // The rejected bytes stay available, so a caller can see what the host really sent.
    EXPECT_EQ(host.browser().lastReply(), bytes({0, 0, 0}));
}

TEST(BrowserConnection, HandshakeMustBeExact)
{
    struct {
        const char* name;
        std::string sent;
        bool ok;
    } cases[] = {
        {"exact", std::string("KELV2\0", 6), true},
        {"other version", std::string("KELV3\0", 6), false},
        {"cut short, then closed", "KELV", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int toBrowser[2];
        ASSERT_EQ(pipe2(toBrowser, O_CLOEXEC), 0);
        const int unused = open("/dev/null", O_WRONLY | O_CLOEXEC);
        browserConnection b(toBrowser[0], unused);
        ASSERT_EQ(write(toBrowser[1], c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
        // True for the wrong version as well, since it has full length. Both rows then check that
        // nothing beyond the six bytes is consumed, whether or not the handshake is accepted.
        const bool more = c.sent.size() == 6;
        if (more) {
            ASSERT_EQ(write(toBrowser[1], "next", 4), 4);
        }
        // Closing the write end gives the short row an end of file, so it fails at once instead of
        // waiting out the 5000 passed below.
        close(toBrowser[1]);
        EXPECT_EQ(b.readHandshake(5000), c.ok);
        // What arrived is kept even when the handshake is refused.
        EXPECT_EQ(b.handshakeBytes(), c.sent);
        if (more) {
            char rest[8];
            EXPECT_EQ(read(toBrowser[0], rest, sizeof rest), 4) << "read past the handshake";
        }
    }
}

TEST(BrowserConnection, HostGoneIsReportedNotFatal)
{
    scriptedHost host;
    host.closeAll();
    int32_t ready = 0;
    // The write end meets a closed pipe: SIGPIPE must not end this process.
    EXPECT_EQ(host.browser().nppWriteReady(1, 2, &ready), callStatus::sendFailed);
    // The condition never holds, so only the end of the host's stream can finish this call.
    EXPECT_EQ(host.browser().serveUntil([] { return false; }), callStatus::closed);
    EXPECT_TRUE(host.browser().hostClosed());
}

} // namespace
