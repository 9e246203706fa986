// The table of host request kinds and the request server that answers by
// it: one row for every request the host may send, each parsed once into
// its fields; strict checks that refuse a malformed payload, an unknown
// instance or a stream the request may not name, with each kind's own
// refusal answer; the defaults where the browser set no handler, its
// handlers and the intercept before them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/hostrequestkinds.h"
#include "browser/requestserver.h"
#include "browser/sessionstate.h"
#include "testing/bytevectors.h"

using namespace kelvo;

namespace {

// Every request type the host sends the browser.
const int kHostRequestTypes[] = {
    msgNpnDestroyStream, msgNpnGetUrl,  msgNpnGetUrlNotify,  msgNpnGetValue,
    msgNpnNewStream,     msgNpnPostUrl, msgNpnPostUrlNotify, msgNpnReloadPlugins,
    msgNpnRequestRead,   msgNpnStatus,  msgNpnUserAgent,     msgNpnWrite,
};

// A well-formed request of each kind for instance 1 (stream 5 where it
// names one), and the same made malformed.
struct sample {
    const char* name;
    int type;
    byteVector payload;
    uint16_t stream;
    byteVector malformed;
};

std::vector<sample> samples()
{
    return {
        {"get url", msgNpnGetUrl, bytes({1, 0, 0, 0, 0, 0}) + text("u"), 0,
         bytes({1, 0, 0, 0, 0, 0}) + text("u", false)},
        {"get url notify", msgNpnGetUrlNotify, bytes({1, 0, 5, 0, 0, 0, 0, 0, 0, 0}) + text("u"), 0,
         bytes({1, 0, 5, 0, 0, 0, 9, 0, 0, 0}) + text("u")},
        {"post url", msgNpnPostUrl, bytes({1, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}) + text("u"), 0,
         bytes({1, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0}) + text("u") + bytes({7})},
        {"post url notify", msgNpnPostUrlNotify,
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0}) + text("u"), 0,
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 21, 0, 0, 0}) + text("u")},
        {"new stream", msgNpnNewStream, bytes({1, 0, 0, 0, 0, 0}) + text("t/p"), 0,
         bytes({1, 0, 0, 0, 0, 0}) + text("t/p", false)},
        {"write", msgNpnWrite, bytes({1, 0, 5, 0, 3, 0, 0, 0, 7, 8, 9}), 5,
         bytes({1, 0, 5, 0, 4, 0, 0, 0, 7, 8, 9})},
        {"destroy stream", msgNpnDestroyStream, bytes({1, 0, 5, 0, 0, 0}), 5, bytes({1, 0, 5, 0, 0})},
        {"request read", msgNpnRequestRead, bytes({1, 0, 5, 0, 0, 0}), 5, bytes({1, 0, 5, 0, 1, 0})},
        {"get value", msgNpnGetValue, bytes({1, 0, 4, 0}), 0, bytes({1, 0, 3, 0})},
        {"status", msgNpnStatus, bytes({1, 0}) + text("hi"), 0, bytes({1, 0}) + text("hi", false)},
        {"user agent", msgNpnUserAgent, bytes({1, 0}), 0, bytes({1, 0, 0})},
        {"reload plugins", msgNpnReloadPlugins, bytes({1}), 0, bytes({1, 0})},
    };
}

parsedHostRequest parsed(int type, const byteVector& payload, int id = 1)
{
    return parseHostRequest(hostRequest{type, id, payload});
}

TEST(HostRequestKinds, EveryHostRequestTypeHasExactlyOneRow)
{
    size_t count = 0;
    const hostRequestKind* kinds = hostRequestKinds(&count);
    EXPECT_EQ(count, std::size(kHostRequestTypes));
    for (int type : kHostRequestTypes) {
        SCOPED_TRACE(messageTypeName(type));
        int rows = 0;
        for (size_t i = 0; i < count; ++i)
            rows += kinds[i].type == type;
        EXPECT_EQ(rows, 1);
        ASSERT_NE(findHostRequestKind(type), nullptr);
        EXPECT_EQ(findHostRequestKind(type)->type, type);
    }
    // What the browser sends, and what no one sends, has none.
    for (int type : {0, int(msgReturnValue), int(msgNppNew), int(msgNppWrite), int(msgQuit), 100})
        EXPECT_EQ(findHostRequestKind(type), nullptr) << type;
}

TEST(HostRequestKinds, EachRequestIsParsedOnceIntoItsFields)
{
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const parsedHostRequest good = parsed(s.type, s.payload, 42);
        ASSERT_NE(good.kind, nullptr);
        EXPECT_EQ(good.id, 42);
        EXPECT_TRUE(good.parsed);
        EXPECT_TRUE(good.acceptable);
        EXPECT_EQ(good.instanceId, s.type == msgNpnReloadPlugins ? 0 : 1);
        EXPECT_EQ(good.streamId, s.stream);
        EXPECT_EQ(good.kind->traceRequest(good).find("(malformed)"), std::string::npos);

        // The GetValue sample's layout is right, its variable out of range.
        const parsedHostRequest bad = parsed(s.type, s.malformed);
        EXPECT_FALSE(bad.acceptable);
        EXPECT_EQ(bad.parsed, s.type == msgNpnGetValue);
        EXPECT_EQ(bad.kind->traceRequest(bad).find("(malformed)") != std::string::npos, !bad.parsed)
            << bad.kind->traceRequest(bad);
    }
}

TEST(HostRequestKinds, AGetValueOfAVariableTheBrowserDoesNotAnswerParsesButIsNotAcceptable)
{
    for (uint16_t variable : {1, 3, 7, 0xffff}) {
        const parsedHostRequest r = parsed(msgNpnGetValue, bytes({1, 0, variable & 0xff, variable >> 8}));
        EXPECT_TRUE(r.parsed) << variable;
        EXPECT_FALSE(r.acceptable) << variable;
    }
}

// A session that knows instance 1, with a stream the plugin asked for (5)
// and one the browser offered (6).
class RequestServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        session.noteSent(msgNppNew, 1, bytes({1, 0, 1, 0, 0, 0}));
        session.noteReply(1, bytes({0, 0}));
        session.noteAnswered(hostRequest{msgNpnNewStream, 9, bytes({1, 0, 0, 0, 0, 0}) + text("t")},
                             bytes({0, 0, 5, 0}));
        byteVector offer = bytes({1, 0, 6, 0});
        offer.resize(30);
        session.noteSent(msgNppNewStream, 2, offer);
        ASSERT_TRUE(session.hasStream(1, 5));
        ASSERT_TRUE(session.hasStream(1, 6));
    }
    // What the server sends for the request: false for nothing.
    bool serve(int type, const byteVector& payload, byteVector* reply)
    {
        const hostRequest raw{type, 77, payload};
        const parsedHostRequest request = parseHostRequest(raw);
        bool answer = false;
        if (!server.admit(request, &answer, reply))
            return answer;
        return server.answer(raw, request, reply);
    }

    sessionState session;
    requestServer server{session};
};

TEST_F(RequestServerFixture, AMalformedPayloadOfEachKindIsRefusedWithItsKindsAnswer)
{
    server.setStrictChecks(true);
    const byteVector invalidParam = bytes({9, 0});
    const struct {
        int type;
        bool answered;
        byteVector answer;
    } refusals[] = {
        {msgNpnGetUrl, true, invalidParam},           {msgNpnGetUrlNotify, true, invalidParam},
        {msgNpnPostUrl, true, invalidParam},          {msgNpnPostUrlNotify, true, invalidParam},
        {msgNpnNewStream, true, bytes({9, 0, 0, 0})}, {msgNpnWrite, true, bytes({0xff, 0xff, 0xff, 0xff})},
        {msgNpnDestroyStream, true, invalidParam},    {msgNpnRequestRead, true, invalidParam},
        {msgNpnGetValue, true, bytes({9, 0, 0, 0})},  {msgNpnStatus, false, {}},
        {msgNpnUserAgent, true, bytes({0})},          {msgNpnReloadPlugins, false, {}},
    };
    int handled = 0;
    server.handlers().intercept = [&](const hostRequest&, byteVector*) {
        ++handled;
        return interceptAction::useHandler;
    };
    int refused = 0;
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const auto* expected = &refusals[0];
        while (expected->type != s.type)
            ++expected;
        byteVector reply;
        EXPECT_EQ(serve(s.type, s.malformed, &reply), expected->answered);
        if (expected->answered) {
            EXPECT_EQ(reply, expected->answer);
        }
        EXPECT_EQ(server.refusedRequests(), ++refused);
        EXPECT_EQ(server.lastRefusal(), messageTypeName(s.type) + ": payload does not have its layout");
    }
    EXPECT_EQ(handled, 0) << "a refused request reached the browser";
    EXPECT_EQ(server.malformedRequests(), 0);
}

TEST_F(RequestServerFixture, WithoutStrictChecksAMalformedRequestStillGetsItsAnswerAndIsCounted)
{
    int malformed = 0;
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        byteVector reply;
        const bool answered = serve(s.type, s.malformed, &reply);
        EXPECT_EQ(answered, s.type != msgNpnStatus && s.type != msgNpnReloadPlugins);
        // A GetValue variable out of range is no fault of the layout.
        if (s.type != msgNpnGetValue)
            ++malformed;
        EXPECT_EQ(server.malformedRequests(), malformed);
    }
    EXPECT_EQ(server.refusedRequests(), 0);
}

TEST_F(RequestServerFixture, InstancesAndStreamsAreCheckedByTheKindsRule)
{
    server.setStrictChecks(true);
    const struct {
        const char* name;
        int type;
        byteVector payload;
        bool accepted;
        byteVector refusal;
    } cases[] = {
        {"write to the plugin's stream", msgNpnWrite, bytes({1, 0, 5, 0, 1, 0, 0, 0, 7}), true, {}},
        {"write to an offered stream", msgNpnWrite, bytes({1, 0, 6, 0, 1, 0, 0, 0, 7}), false,
         bytes({0xff, 0xff, 0xff, 0xff})},
        {"read of an offered stream", msgNpnRequestRead, bytes({1, 0, 6, 0, 0, 0}), true, {}},
        {"read of the plugin's stream", msgNpnRequestRead, bytes({1, 0, 5, 0, 0, 0}), false, bytes({9, 0})},
        {"destroy of the plugin's stream", msgNpnDestroyStream, bytes({1, 0, 5, 0, 0, 0}), true, {}},
        {"destroy of an offered stream", msgNpnDestroyStream, bytes({1, 0, 6, 0, 0, 0}), true, {}},
        {"destroy of no stream", msgNpnDestroyStream, bytes({1, 0, 7, 0, 0, 0}), false, bytes({9, 0})},
        {"url of no instance", msgNpnGetUrl, bytes({2, 0, 0, 0, 0, 0}) + text("u"), false, bytes({2, 0})},
        {"status of no instance", msgNpnStatus, bytes({2, 0}) + text("hi"), true, {}},
        {"user agent of no instance", msgNpnUserAgent, bytes({2, 0}), true, {}},
        {"not a host request", msgNppNew, bytes({1, 0}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool answer = false;
        byteVector reply;
        EXPECT_EQ(server.admit(parsed(c.type, c.payload), &answer, &reply), c.accepted) << server.lastRefusal();
        EXPECT_EQ(answer, !c.accepted && !c.refusal.empty());
        if (!c.accepted) {
            EXPECT_EQ(reply, c.refusal);
        }
    }
}

TEST_F(RequestServerFixture, DefaultAnswersWhereTheBrowserSetNoHandler)
{
    server.setUserAgent("agent/3");
    const struct {
        const char* name;
        int type;
        byteVector payload;
        bool answered;
        byteVector answer;
    } cases[] = {
        {"get url", msgNpnGetUrl, bytes({1, 0, 0, 0, 0, 0}) + text("u"), true, bytes({0, 0})},
        // Stream ids go on from 1, past the ones the instance uses (5, 6).
        {"new stream", msgNpnNewStream, bytes({1, 0, 0, 0, 0, 0}) + text("t"), true, bytes({0, 0, 1, 0})},
        {"write takes it all", msgNpnWrite, bytes({1, 0, 5, 0, 2, 0, 0, 0, 7, 8}), true, bytes({2, 0, 0, 0})},
        {"user agent", msgNpnUserAgent, bytes({1, 0}), true, text("agent/3")},
        {"get value is false", msgNpnGetValue, bytes({1, 0, 5, 0}), true, bytes({0, 0, 1, 0, 0})},
        {"status", msgNpnStatus, bytes({1, 0}) + text("hi"), false, {}},
        {"reload plugins", msgNpnReloadPlugins, bytes({0}), false, {}},
        {"not a host request", 100, bytes({1, 0}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        byteVector reply;
        EXPECT_EQ(serve(c.type, c.payload, &reply), c.answered);
        if (c.answered) {
            EXPECT_EQ(reply, c.answer);
        }
    }
    // The next ids skip those in use and wrap from 65535 to 1.
    const byteVector newStream = bytes({1, 0, 0, 0, 0, 0}) + text("t");
    const uint16_t expected[] = {2, 3, 4, 7};
    for (uint16_t id : expected) {
        byteVector reply;
        ASSERT_TRUE(serve(msgNpnNewStream, newStream, &reply));
        EXPECT_EQ(reply, bytes({0, 0, id & 0xff, id >> 8}));
    }
}

TEST_F(RequestServerFixture, TheInterceptComesBeforeTheHandlerAndCanAnswerOrSilenceIt)
{
    int handlerCalls = 0;
    server.handlers().getUrl = [&](const npnGetUrl& r) {
        ++handlerCalls;
        EXPECT_EQ(r.url, "u");
        return static_cast<NPError>(NPERR_INVALID_URL);
    };
    const byteVector getUrl = bytes({1, 0, 0, 0, 0, 0}) + text("u");
    const struct {
        interceptAction action;
        bool answered;
        byteVector answer;
        int handlerCalls;
    } cases[] = {
        {interceptAction::useHandler, true, bytes({NPERR_INVALID_URL, 0}), 1},
        {interceptAction::sendPayload, true, bytes({4, 2}), 1},
        {interceptAction::sendNothing, false, {}, 1},
    };
    for (const auto& c : cases) {
        server.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
            EXPECT_EQ(r.id, 77);
            *reply = bytes({4, 2});
            return c.action;
        };
        byteVector reply;
        EXPECT_EQ(serve(msgNpnGetUrl, getUrl, &reply), c.answered);
        if (c.answered) {
            EXPECT_EQ(reply, c.answer);
        }
        EXPECT_EQ(handlerCalls, c.handlerCalls);
    }
}

} // namespace
