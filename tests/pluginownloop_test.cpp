// A plugin that runs the toolkit loop inside a call, as a modal dialog or a
// progress loop does:
//
//     XtAppAddTimeOut(app, ms, endLoop, &done);
//     while (!done)
//         XtAppProcessEvent(app, XtIMAll);
//
// The browser's next request may be served inside that loop, and its own loop
// may fire the outer loop's timer: timers belong to the application context,
// not to a loop. The outer loop then ends only when its XtAppProcessEvent
// returns, so the host must serve from a source after which it does (input,
// a timer), never from one after which it goes on waiting (a work procedure).
//
// The plugin (testing/plugins/ownloop) runs its loop for loop_ms in each
// NPP_Write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/framing.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const char kOwnLoopPlugin[] = KELVO_OWNLOOP_PLUGIN;
const uint16_t kInstance = 0x0a0b;
const uint16_t kStream = 0x0c0d;
// Replies outside the connection's own numbering.
const int kFirstId = 60001;
// Well inside the host's one-minute watchdog, which wakes a stuck loop.
const int kTimeoutMs = 20000;

// The message framed as it goes on the wire (one chunk).
byteVector frame(const wireMessage& message, int id)
{
    byteVector bytes(kFrameHeaderBytes + message.payload.size());
    chunkHeader header;
    header.id = static_cast<uint16_t>(id);
    header.length = static_cast<uint16_t>(message.payload.size() + 2);
    header.type = static_cast<uint16_t>(message.type);
    writeChunkHeader(bytes.data(), header);
    std::copy(message.payload.begin(), message.payload.end(), bytes.begin() + kFrameHeaderBytes);
    return bytes;
}

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// Two writes in one system call: the host reads both at once, so the second
// is not seen as input on the descriptor but waits in the host's read-ahead
// while the first write's loop runs. Served from inside that loop, its own
// loop fires the first loop's timer.
TEST(PluginOwnLoop, EndsWhenItsTimerFiresInsideTheNextRequestServedFromIt)
{
    const struct {
        const char* name;
        hostLaunch::transport channel;
    } rows[] = {
        {"socket pair", hostLaunch::transport::socketPair},
        {"pipes", hostLaunch::transport::pipes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        hostSession s(row.channel);
        s.launch().pluginPath = kOwnLoopPlugin;
        ASSERT_TRUE(startWithInstance(s, kInstance, {{"loop_ms", "50"}}));
        browserConnection& b = s.connection();
        b.setTimeout(kTimeoutMs);
        ASSERT_TRUE(offerStream(b, kInstance, kStream, "http://example.test/loop"));

        nppWriteRequest w;
        w.instanceId = kInstance;
        w.streamId = kStream;
        w.data = {'x', 'y'};
        byteVector both = frame(buildNppWrite(w), kFirstId);
        const byteVector second = frame(buildNppWrite(w), kFirstId + 1);
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_EQ(write(b.toHostFd(), both.data(), both.size()), static_cast<ssize_t>(both.size()));

        auto answered = [&] {
            std::vector<int> ids;
            for (const hostRequest& r : b.strayReplies())
                if (r.id == kFirstId || r.id == kFirstId + 1)
                    ids.push_back(r.id);
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        EXPECT_EQ(b.serveUntil([&] { return answered().size() >= 2; }), callStatus::ok)
            << "the first write's loop did not end";
        EXPECT_EQ(answered(), (std::vector<int>{kFirstId, kFirstId + 1}));
        EXPECT_EQ(b.roundTrip(), callStatus::ok) << "the host no longer serves";
        const auto deeper = s.log().events("deeper");
        ASSERT_FALSE(deeper.empty());
        EXPECT_EQ(deeper.back().num("depth"), 2) << "the second write was not served inside the first";
        quitCleanly(s);
    }
}

} // namespace
