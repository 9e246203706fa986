// Waits that nest: while the host waits for the reply to one of the plugin's
// calls, it serves the browser's requests, which call into the plugin, which
// calls the browser again. The browser side here answers from inside its own
// handlers, so every interleaving below is fixed by the order in which it
// writes, not by timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const uint16_t kInstance = 0x0102;
const uint16_t kBrowserStream = 0x0304;
const uint16_t kOwnStream = 0x0506;
const int32_t kWriteReady = 4321; // what the plugin's NPP_WriteReady answers
const int kTimeoutMs = 15000;

// An instance that made its own stream kOwnStream in NPP_New and was then
// offered kBrowserStream; `script` adds its embed parameters.
::testing::AssertionResult prepareInstance(hostSession& s, std::vector<embedParameter> script)
{
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    b.handlers().newStream = [](const npnNewStream&) { return newStreamAnswer{NPERR_NO_ERROR, kOwnStream}; };
    script.push_back({std::string("on_new"), std::string("newstream:application/x-own")});
    script.push_back({std::string("writeready"), std::to_string(kWriteReady)});
    auto made = createInstance(b, kInstance, script);
    if (!made)
        return made;
    return offerStream(b, kInstance, kBrowserStream, "http://example.test/offered");
}

// Sends msgNppWrite with one byte on kBrowserStream: the plugin's on_write
// actions run inside it.
callStatus writeToPlugin(browserConnection& b)
{
    nppWriteRequest write;
    write.instanceId = kInstance;
    write.streamId = kBrowserStream;
    write.data = {'x'};
    int32_t consumed = 0;
    return b.nppWrite(write, &consumed);
}

// The plugin's log events from the first `from` on.
std::vector<std::string> eventsFrom(hostSession& s, const std::string& from)
{
    std::vector<std::string> names = s.log().eventNames();
    auto first = std::find(names.begin(), names.end(), from);
    return std::vector<std::string>(first, names.end());
}

long long resultOf(hostSession& s, const std::string& event)
{
    const auto records = s.log().events(event);
    return records.empty() ? -999 : records.back().num("result", -999);
}

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// While NPN_GetUrl waits, the browser's request is served at once: the
// getUrl handler sends it and has its reply before it answers the GetUrl.
TEST(NestedWaits, BrowserRequestIsServedWhileGetUrlWaits)
{
    const uint16_t kSecond = 0x0203;
    struct {
        const char* name;
        const char* innerEvent; // the plugin call the inner request makes
    } cases[] = {{"msgNppWriteReady on the offered stream", "NPP_WriteReady"},
                 {"msgNppNew of a second instance", "NPP_New"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        ASSERT_TRUE(prepareInstance(s, {{std::string("on_write"), std::string("geturl:outer")}}));
        callStatus inner = callStatus::badReply;
        int32_t ready = -1;
        uint16_t created = 1;
        b.handlers().getUrl = [&](const npnGetUrl&) {
            if (std::string(c.innerEvent) == "NPP_WriteReady") {
                inner = b.nppWriteReady(kInstance, kBrowserStream, &ready);
            } else {
                nppNewRequest second;
                second.instanceId = kSecond;
                inner = b.nppNew(second, &created);
            }
            return static_cast<NPError>(3);
        };
        ASSERT_EQ(writeToPlugin(b), callStatus::ok);
        EXPECT_EQ(inner, callStatus::ok);
        if (std::string(c.innerEvent) == "NPP_WriteReady")
            EXPECT_EQ(ready, kWriteReady);
        else
            EXPECT_EQ(created, 0);
        EXPECT_EQ(eventsFrom(s, "NPP_Write"),
                  (std::vector<std::string>{"NPP_Write", c.innerEvent, "NPN_GetUrl"}));
        EXPECT_EQ(resultOf(s, "NPN_GetUrl"), 3);
        quitCleanly(s);
    }
}

// Two levels: NPN_GetUrl waits (outer), the browser's msgNppWriteReady makes
// the plugin call NPN_Write, which waits inside (inner). The outer reply is
// written at different points of the inner wait; wherever it comes, the
// inner wait must leave it for the outer one. Sent twice, the older copy is
// the reply and the other stays queued after the wait until the toolkit
// loop drops it.
TEST(NestedWaits, OuterReplyDuringTheInnerWaitIsKeptForTheOuterCall)
{
    enum when { withTheInnerRequest, beforeTheInnerReply, afterTheInnerReply, twice };
    struct {
        const char* name;
        when outerReply;
    } cases[] = {
        {"right behind the request that starts the inner wait", withTheInnerRequest},
        {"from the inner handler, before the inner reply", beforeTheInnerReply},
        {"from the inner handler, after the inner reply", afterTheInnerReply},
        {"twice before the inner reply, the second copy with another error", twice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        ASSERT_TRUE(prepareInstance(s, {{std::string("on_write"), std::string("geturl:outer")},
                                        {std::string("on_writeready"), std::string("write:10")}}));
        int outerId = -1;
        callStatus inner = callStatus::badReply;
        byteVector readyReply;
        const byteVector outerReply = buildNpErrorReply(3);
        b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
            if (r.type == msgNpnGetUrl) {
                outerId = r.id;
                int readyId = -1;
                b.send(buildNppWriteReady(kInstance, kBrowserStream), -1, &readyId);
                if (c.outerReply == withTheInnerRequest)
                    b.sendRaw(msgReturnValue, outerReply, outerId);
                inner = b.awaitReply(readyId, &readyReply);
                return interceptAction::sendNothing; // answered already
            }
            if (r.type == msgNpnWrite) {
                if (c.outerReply == beforeTheInnerReply || c.outerReply == twice)
                    b.sendRaw(msgReturnValue, outerReply, outerId);
                if (c.outerReply == twice)
                    b.sendRaw(msgReturnValue, buildNpErrorReply(4), outerId);
                b.sendRaw(msgReturnValue, buildNpnWriteReply(7), r.id);
                if (c.outerReply == afterTheInnerReply)
                    b.sendRaw(msgReturnValue, outerReply, outerId);
                return interceptAction::sendNothing;
            }
            return interceptAction::useHandler;
        };
        ASSERT_EQ(writeToPlugin(b), callStatus::ok);
        EXPECT_EQ(inner, callStatus::ok);
        int32_t ready = -1;
        EXPECT_TRUE(parseInt32Reply(readyReply, &ready));
        EXPECT_EQ(ready, kWriteReady);
        EXPECT_EQ(eventsFrom(s, "NPP_Write"),
                  (std::vector<std::string>{"NPP_Write", "NPP_WriteReady", "NPN_Write", "NPN_GetUrl"}));
        EXPECT_EQ(resultOf(s, "NPN_Write"), 7);
        EXPECT_EQ(resultOf(s, "NPN_GetUrl"), 3);
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        EXPECT_TRUE(b.strayReplies().empty());
        quitCleanly(s);
    }
}

// A reply that no wait claims (here a second copy of an earlier reply) is
// dropped: the next wait, for another id, does not take it.
TEST(NestedWaits, ReplyThatNoWaitClaimsIsNotTakenByTheNextWait)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    int asked = 0;
    b.handlers().intercept = [&](const hostRequest& r, byteVector*) {
        if (r.type != msgNpnGetUrl)
            return interceptAction::useHandler;
        if (asked++ == 0) {
            b.sendRaw(msgReturnValue, buildNpErrorReply(3), r.id);
            b.sendRaw(msgReturnValue, buildNpErrorReply(4), r.id);
        } else {
            b.sendRaw(msgReturnValue, buildNpErrorReply(5), r.id);
        }
        return interceptAction::sendNothing;
    };
    ASSERT_TRUE(createInstance(b, kInstance, {{"on_new", "geturl:first;geturl:second"}}));
    const auto calls = s.log().events("NPN_GetUrl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].num("result"), 3) << calls[0].line;
    EXPECT_EQ(calls[1].num("result"), 5) << calls[1].line;
    quitCleanly(s);
}

// A browser request that happens to carry the message id the host waits for
// is not its reply: it is served, and the real reply still counts.
TEST(NestedWaits, MessageWithTheAwaitedIdButAnotherTypeIsServed)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    // Move the browser's own ids away from the host's, so that the only
    // shared id below is the one sent on purpose.
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    callStatus inner = callStatus::badReply;
    byteVector innerReply;
    b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
        if (r.type != msgNpnGetUrl)
            return interceptAction::useHandler;
        nppNewRequest second;
        second.instanceId = 0x0203;
        b.send(buildNppNew(second), r.id);
        inner = b.awaitReply(r.id, &innerReply);
        *reply = buildNpErrorReply(3);
        return interceptAction::sendPayload;
    };
    ASSERT_TRUE(createInstance(b, kInstance, {{"on_new", "geturl:abc"}}));
    EXPECT_EQ(inner, callStatus::ok);
    uint16_t created = 1;
    EXPECT_TRUE(parseNppNewReply(innerReply, &created));
    EXPECT_EQ(created, 0);
    EXPECT_EQ(s.log().count("NPP_New"), 2u);
    EXPECT_EQ(resultOf(s, "NPN_GetUrl"), 3);
    quitCleanly(s);
}

// msgQuit during a wait: the waiting call returns its failure at once, as on
// a closed connection, the plugin's call returns, and only then is the
// instance destroyed and the library shut down; status 0, nothing answered.
TEST(NestedWaits, QuitDuringAWaitEndsTheProcessCleanly)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    b.handlers().intercept = [&](const hostRequest& r, byteVector*) {
        if (r.type != msgNpnGetUrl)
            return interceptAction::useHandler;
        b.quit();
        return interceptAction::sendNothing;
    };
    nppNewRequest request;
    request.instanceId = kInstance;
    request.parameters = {{std::string("on_new"), std::string("geturl:abc")}};
    uint16_t result = 0;
    EXPECT_EQ(b.nppNew(request, &result), callStatus::closed);
    expectCleanExit(s);
    std::vector<std::string> names = s.log().eventNames();
    EXPECT_EQ(resultOf(s, "NPN_GetUrl"), NPERR_GENERIC_ERROR) << "the waiting call returned";
    EXPECT_EQ(eventsFrom(s, "NPN_GetUrl"),
              (std::vector<std::string>{"NPN_GetUrl", "NPP_Destroy", "NP_Shutdown"}));
    EXPECT_TRUE(b.strayReplies().empty()) << "answered after the quit";
}

// Two browser requests written back to back around the reply to the wait:
// those before it are served inside the wait, those after it once the
// plugin call has returned; each gets exactly its own reply.
TEST(NestedWaits, RequestsAroundTheReplyAreAllServed)
{
    struct {
        const char* name;
        int repliesBefore; // how many of the two requests precede the reply
    } cases[] = {
        {"both requests before the reply", 2}, {"one before, one after", 1}, {"both after the reply", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(kTimeoutMs);
        std::vector<int> ids;
        b.handlers().intercept = [&](const hostRequest& r, byteVector*) {
            if (r.type != msgNpnGetUrl)
                return interceptAction::useHandler;
            for (int k = 0; k < 2; ++k) {
                if (k == c.repliesBefore)
                    b.sendRaw(msgReturnValue, buildNpErrorReply(3), r.id);
                nppNewRequest next;
                next.instanceId = static_cast<uint16_t>(0x0203 + k);
                int id = -1;
                b.send(buildNppNew(next), -1, &id);
                ids.push_back(id);
            }
            if (c.repliesBefore == 2)
                b.sendRaw(msgReturnValue, buildNpErrorReply(3), r.id);
            return interceptAction::sendNothing;
        };
        ASSERT_TRUE(createInstance(b, kInstance, {{"on_new", "geturl:abc"}}));
        // Nobody waits for the two replies: they are collected as strays.
        ASSERT_EQ(b.roundTrip(), callStatus::ok);
        ASSERT_EQ(ids.size(), 2u);
        ASSERT_EQ(b.strayReplies().size(), 2u);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(b.strayReplies()[k].id, ids[k]);
            uint16_t created = 1;
            EXPECT_TRUE(parseNppNewReply(b.strayReplies()[k].payload, &created));
            EXPECT_EQ(created, 0);
        }
        std::vector<std::string> expected = {"NPP_New"};
        for (int k = 0; k < 2; ++k) {
            if (k == c.repliesBefore)
                expected.push_back("NPN_GetUrl");
            expected.push_back("NPP_New");
        }
        if (c.repliesBefore == 2)
            expected.push_back("NPN_GetUrl");
        EXPECT_EQ(eventsFrom(s, "NPP_New"), expected) << "where the requests were served";
        EXPECT_EQ(resultOf(s, "NPN_GetUrl"), 3);
        quitCleanly(s);
    }
}

// The browser names the plugin's own stream in msgNppDestroyStream while the
// plugin's NPN_DestroyStream of it waits: browser stream requests reach only
// the streams the browser offered, so the plugin hears nothing of it and its
// own stream goes once, by its NPN_DestroyStream, with the reply's error.
TEST(NestedWaits, StreamDestroyedByTheBrowserDuringDestroyStream)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    ASSERT_TRUE(prepareInstance(s, {{std::string("on_write"), std::string("destroystream:2")}}));
    callStatus inner = callStatus::badReply;
    uint16_t innerError = 99;
    b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
        if (r.type != msgNpnDestroyStream)
            return interceptAction::useHandler;
        inner = b.nppDestroyStream(kInstance, kOwnStream, 3, &innerError);
        *reply = buildNpErrorReply(4);
        return interceptAction::sendPayload;
    };
    ASSERT_EQ(writeToPlugin(b), callStatus::ok);
    EXPECT_EQ(inner, callStatus::ok);
    EXPECT_EQ(innerError, 0);
    EXPECT_EQ(eventsFrom(s, "NPP_Write"), (std::vector<std::string>{"NPP_Write", "NPN_DestroyStream"}));
    EXPECT_EQ(resultOf(s, "NPN_DestroyStream"), 4);
    int32_t ready = -1;
    ASSERT_EQ(b.nppWriteReady(kInstance, kOwnStream, &ready), callStatus::ok);
    EXPECT_EQ(ready, 0) << "a browser request reached the plugin's own stream";
    quitCleanly(s);
}

// The browser destroys the instance while its NPN_NewStream waits (the call
// is made from NPP_URLNotify): the destroy is answered at once, no stream
// may be made for the instance that is gone, and NPP_Destroy comes once
// NPP_URLNotify has returned.
TEST(NestedWaits, InstanceDestroyedByTheBrowserDuringNewStream)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    ASSERT_TRUE(createInstance(b, kInstance, {{"on_urlnotify", "newstream:text/plain"}}));
    callStatus inner = callStatus::badReply;
    b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
        if (r.type != msgNpnNewStream)
            return interceptAction::useHandler;
        // Sent as a browser that does not hold it back would, waiting for
        // its answer before it answers the plugin.
        int id = -1;
        byteVector saved;
        if (b.send(buildNppDestroy(kInstance), -1, &id) == transferOk)
            inner = b.awaitReply(id, &saved);
        *reply = buildNpnNewStreamReply(NPERR_NO_ERROR, 7);
        return interceptAction::sendPayload;
    };
    nppUrlNotifyRequest notify;
    notify.instanceId = kInstance;
    notify.url = "http://example.test/";
    ASSERT_TRUE(b.nppUrlNotify(notify));
    // The first round trip may come back while the host still waits; the
    // second is read only after NPN_NewStream has returned.
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_EQ(inner, callStatus::ok);
    EXPECT_EQ(eventsFrom(s, "NPP_URLNotify"),
              (std::vector<std::string>{"NPP_URLNotify", "NPN_NewStream", "NPP_Destroy"}));
    const auto made = s.log().events("NPN_NewStream");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].num("result"), NPERR_NO_ERROR) << made[0].line;
    EXPECT_TRUE(made[0].isNull("stream")) << made[0].line;
    quitCleanly(s);
}

} // namespace
