// A plugin that runs the toolkit loop inside NPP_Write (a modal dialog, a
// progress loop) gives the host's input callback the chance to serve the
// browser's next request inside that write, and so on down. A browser that
// sends a flood of writes at once must not nest them deeper than the host's
// limit: every write is served and answered once, in full, and the host
// lives on to quit cleanly.
//
// The plugin (testing/plugins/ownloop) counts its writes and how deep they
// nested, itself included, and says so in NPP_Destroy.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/messagetransceiver.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const char kOwnLoopPlugin[] = KELVO_OWNLOOP_PLUGIN;
const uint16_t kInstance = 0x0708;
const uint16_t kStream = 0x0901;
// The host serves no more browser requests inside one another than this.
const int kDispatchLimit = 64;
const int kTimeoutMs = 120000;

struct floodRow {
    const char* name;
    hostLaunch::transport channel;
    int writes;
    const char* loopMs; // how long each NPP_Write runs the toolkit loop
};

// The browser sends every write before it reads a reply; all of them stand
// readable on the host's descriptor while the first write's loop runs.
TEST(NestingLimit, WritesIntoAPluginsOwnLoopNestNoDeeperThanTheLimit)
{
    const floodRow rows[] = {
        {"3000 writes over the socket pair", hostLaunch::transport::socketPair, 3000, "1"},
        {"300 writes over pipes, 20 ms loops", hostLaunch::transport::pipes, 300, "20"},
    };
    for (const floodRow& row : rows) {
        SCOPED_TRACE(row.name);
        hostSession s(row.channel);
        s.launch().pluginPath = kOwnLoopPlugin;
        ASSERT_TRUE(startWithInstance(s, kInstance, {{"loop_ms", row.loopMs}}));
        browserConnection& b = s.connection();
        b.setTimeout(kTimeoutMs);
        ASSERT_TRUE(offerStream(b, kInstance, kStream, "http://example.test/flood"));

        nppWriteRequest w;
        w.instanceId = kInstance;
        w.streamId = kStream;
        w.data = {'a', 'b', 'c'};
        std::vector<int> sent;
        for (int i = 0; i < row.writes; ++i) {
            int id = -1;
            ASSERT_EQ(b.send(buildNppWrite(w), -1, &id), transferOk);
            sent.push_back(id);
        }
        ASSERT_EQ(b.serveUntil([&] { return b.strayReplies().size() >= sent.size(); }), callStatus::ok)
            << b.strayReplies().size() << " of " << sent.size() << " writes answered";
        ASSERT_EQ(b.roundTrip(), callStatus::ok) << "the host no longer serves";

        std::vector<int> answered;
        for (const hostRequest& r : b.strayReplies()) {
            answered.push_back(r.id);
            int32_t consumed = 0;
            EXPECT_TRUE(parseInt32Reply(r.payload, &consumed));
            EXPECT_EQ(consumed, 3) << "reply to " << r.id;
        }
        std::sort(answered.begin(), answered.end());
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(answered, sent) << "each write answered once";

        byteVector saved;
        ASSERT_EQ(b.nppDestroy(kInstance, &saved), callStatus::ok);
        recordingLog& log = s.log();
        const auto destroyed = log.events("NPP_Destroy");
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0].num("writes"), row.writes) << destroyed[0].line;
        const long long deepest = destroyed[0].num("deepest");
        EXPECT_LE(deepest, kDispatchLimit) << "nested deeper than the limit";
        // The flood stands ready inside the first loops: it nests.
        EXPECT_GE(deepest, kDispatchLimit / 2) << "the writes did not nest";
        quitCleanly(s);
    }
}

} // namespace

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);
