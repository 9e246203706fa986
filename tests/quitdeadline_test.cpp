// A browser that asks the host to quit is closing down: it may still answer
// what the plugin asks while its instances are destroyed, or it may read on
// and answer nothing. Either way the host is gone soon after the last
// NPP_Destroy, without waiting out the response time-out of a call to the
// browser; a browser that answers is served as ever.
//
// The browser side reads everything the host writes until the host closes
// the connection; a silent one answers none of it. The host's exit is
// awaited with a deadline far below that time-out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const uint16_t kFirst = 0x0a01;
const uint16_t kSecond = 0x0a02;
const uint16_t kStream = 0x0b01;
// Far below the host's response time-out, far above its grace after a quit.
const int kDeadlineMs = 30000;
const NPError kBrowserAnswer = 10; // NPERR_INVALID_URL: only the browser says so
// The host serves no more browser requests inside one another than this.
const int kDispatchLimit = 64;

// Reads until the host has closed its end; a silent browser answers nothing.
void readUntilTheHostCloses(browserConnection& b, bool answer)
{
    if (!answer) {
        b.handlers().intercept = [](const hostRequest&, byteVector*) { return interceptAction::sendNothing; };
    }
    b.serveUntil([&] { return b.hostClosed(); });
    EXPECT_TRUE(b.hostClosed()) << "the host still has the connection open";
}

std::vector<long long> resultsOf(recordingLog& log, const char* event)
{
    std::vector<long long> out;
    for (const logRecord& r : log.events(event))
        out.push_back(r.num("result"));
    return out;
}

struct quitRow {
    const char* name;
    hostLaunch::transport channel;
    std::string onDestroy; // what each instance asks of the browser in NPP_Destroy
    int instances;
    bool answers;
    size_t sent;                // requests of the plugin the browser gets after the quit
    std::vector<long long> got; // what the plugin's NPN_GetUrl calls returned
};

// msgQuit with no call of the plugin running: every instance hears
// NPP_Destroy, whose call to the browser is sent. Silent browser: the first
// such call fails after the host's short grace, and every later one at once,
// without being sent. Answering browser: each call gets its answer.
TEST(QuitDeadline, NppDestroyCallingTheBrowserAfterAQuit)
{
    const long long kFailed = NPERR_GENERIC_ERROR;
    const quitRow rows[] = {
        {"silent browser, one call",
         hostLaunch::transport::socketPair,
         "geturl:http%3A//example.test/a",
         1,
         false,
         1,
         {kFailed}},
        {"silent browser, two instances of two calls each",
         hostLaunch::transport::pipes,
         "geturl:http%3A//example.test/a;geturl:http%3A//example.test/b",
         2,
         false,
         1,
         {kFailed, kFailed, kFailed, kFailed}},
        {"answering browser, two instances of two calls each",
         hostLaunch::transport::socketPair,
         "geturl:http%3A//example.test/a;geturl:http%3A//example.test/b",
         2,
         true,
         4,
         {kBrowserAnswer, kBrowserAnswer, kBrowserAnswer, kBrowserAnswer}},
    };
    for (const quitRow& row : rows) {
        SCOPED_TRACE(row.name);
        hostSession s(row.channel);
        ASSERT_TRUE(startWithInstance(s, kFirst, {{"on_destroy", row.onDestroy}}));
        browserConnection& b = s.connection();
        b.setTimeout(kDeadlineMs);
        if (row.instances > 1) {
            ASSERT_TRUE(createInstance(b, kSecond, {{"on_destroy", row.onDestroy}}));
        }
        b.handlers().getUrl = [](const npnGetUrl&) { return kBrowserAnswer; };
        b.clearSeen();

        ASSERT_TRUE(b.quit());
        readUntilTheHostCloses(b, row.answers);
        expectExit(s, 0, kDeadlineMs);

        EXPECT_EQ(b.seenOfType(msgNpnGetUrl).size(), row.sent);
        recordingLog& log = s.log();
        EXPECT_EQ(resultsOf(log, "NPN_GetUrl"), row.got);
        EXPECT_EQ(log.events("NPP_Destroy").size(), static_cast<size_t>(row.instances));
        ASSERT_FALSE(log.records().empty());
        EXPECT_EQ(log.records().back().event, "NP_Shutdown");
    }
}

// The host at its nesting limit: each msgNppWrite makes the plugin call
// NPN_GetUrl, which the browser leaves unanswered while more writes stand
// queued. Then the browser quits and goes silent. The quit is seen at the
// limit although nothing else is served there: every wait fails, the stack
// unwinds, and the host is gone.
TEST(QuitDeadline, QuitReachesAHostAtItsNestingLimit)
{
    for (auto channel : {hostLaunch::transport::socketPair, hostLaunch::transport::pipes}) {
        SCOPED_TRACE(channel == hostLaunch::transport::pipes ? "pipes" : "socket pair");
        hostSession s(channel);
        ASSERT_TRUE(startWithInstance(s, kFirst, {{"on_write", "geturl:x"}}));
        browserConnection& b = s.connection();
        b.setTimeout(kDeadlineMs);
        ASSERT_TRUE(offerStream(b, kFirst, kStream, "http://example.test/offered"));

        nppWriteRequest w;
        w.instanceId = kFirst;
        w.streamId = kStream;
        w.data = {'q'};
        for (int i = 0; i < kDispatchLimit + 20; ++i)
            ASSERT_EQ(b.send(buildNppWrite(w)), transferOk);
        size_t asked = 0;
        b.handlers().intercept = [&](const hostRequest& r, byteVector*) {
            if (r.type == msgNpnGetUrl)
                ++asked;
            return interceptAction::sendNothing;
        };
        ASSERT_EQ(b.serveUntil([&] { return asked >= static_cast<size_t>(kDispatchLimit); }), callStatus::ok)
            << asked << " calls of the plugin nested";

        ASSERT_TRUE(b.quit());
        readUntilTheHostCloses(b, false);
        expectExit(s, 0, kDeadlineMs);
        EXPECT_LE(asked, static_cast<size_t>(kDispatchLimit)) << "nested past the limit";

        recordingLog& log = s.log();
        for (long long result : resultsOf(log, "NPN_GetUrl"))
            EXPECT_EQ(result, NPERR_GENERIC_ERROR);
        EXPECT_EQ(log.events("NPP_Destroy").size(), 1u);
        ASSERT_FALSE(log.records().empty());
        EXPECT_EQ(log.records().back().event, "NP_Shutdown");
    }
}

} // namespace

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);
