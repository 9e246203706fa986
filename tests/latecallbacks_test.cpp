// What reaches a plugin instance after the browser has destroyed it, end to
// end through a real host with the later-SDK test plugin: nothing. Neither
// the calls that a thread of the plugin posts after the instance went, also
// once a new instance lives in its place, nor the ticks of its timers while
// a call into the plugin still holds it on the stack.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

const int kTimeoutMs = 15000;

::testing::AssertionResult startLaterHost(hostSession& s)
{
    s.launch().pluginPath = KELVO_LATERSDK_PLUGIN;
    ::testing::AssertionResult started = startHost(s);
    if (started)
        s.connection().setTimeout(kTimeoutMs);
    return started;
}

size_t countFor(const recordingLog& log, const std::string& event, long long instance, size_t from = 0)
{
    size_t n = 0;
    const std::vector<logRecord>& all = log.records();
    for (size_t i = from; i < all.size(); ++i)
        n += all[i].event == event && all[i].num("inst") == instance;
    return n;
}

// --- calls posted after the instance went ----------------------------------------

// Thirty instances are made and destroyed one after the other; the thread
// each leaves behind posts its calls only once the browser has made thirty
// more instances that stay. A host that hands the NPP record of a destroyed
// instance to a new one (the allocator of a release build gives a freed
// record straight back) cannot tell those late calls from the new
// instance's own. No address may come twice, and no late call may run;
// those the same threads post for the instance that stays all run.
TEST(LateThreadCalls, NeverReachAnInstanceMadeAfterTheirOwn)
{
    const int kGone = 30, kStaying = 30, kCalls = 20;
    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    browserConnection& b = s.connection();
    const std::string gate = s.path("gate");
    // Instance 1 stays; made in this order, the browser's ids are the
    // plugin's numbers.
    ASSERT_TRUE(createInstance(b, 1));
    uint16_t id = 2;
    for (int i = 0; i < kGone; ++i, ++id) {
        ASSERT_TRUE(createInstance(b, id, {{"late_async", std::to_string(kCalls)}, {"late_gate", gate}}));
        byteVector saved;
        ASSERT_EQ(b.nppDestroy(id, &saved), callStatus::ok);
    }
    for (int i = 0; i < kStaying; ++i, ++id)
        ASSERT_TRUE(createInstance(b, id));
    FILE* opened = fopen(gate.c_str(), "w");
    ASSERT_NE(opened, nullptr);
    fclose(opened);
    // Each late call is posted just before one for instance 1: once the last
    // of those ran, every late call has had its turn.
    ASSERT_TRUE(serveUntilLogged(
        s, [&](recordingLog& log) { return countFor(log, "async", 1) == static_cast<size_t>(kGone * kCalls); },
        "the late threads' calls for the instance that stays"));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    recordingLog& log = s.log();

    std::set<std::string> addresses;
    int reused = 0;
    for (const logRecord& r : log.events("NPP_New"))
        reused += !addresses.insert(r.text("npp")).second;
    EXPECT_EQ(reused, 0) << "NPP addresses handed out again";
    size_t wrong = 0;
    std::string first;
    for (const logRecord& r : log.events("async")) {
        if (r.num("inst") == 1) {
            EXPECT_EQ(r.num("dead"), 0) << r.line;
        } else if (wrong++ == 0) {
            first = r.line;
        }
    }
    EXPECT_EQ(wrong, 0u) << "late calls ran for another instance, the first: " << first;
    quitCleanly(s);
}

// --- timers of an instance destroyed while it is on the stack ------------------

// Instance 2 runs the toolkit loop inside its NPP_New, as a plugin with a
// progress loop does, asks for a URL, and runs the loop again. The browser
// destroys it while it waits for that URL: the instance is gone for the
// browser from the answer on, though it hears NPP_Destroy only once NPP_New
// has returned. Its timer, due every 5 ms as instance 1's, ticks in the
// first run of the loop and no more in the second, as the calls its threads
// post are no longer run from the answer on.
TEST(RetiredInstance, ItsTimersStopWhenTheBrowserDestroysIt)
{
    hostSession s;
    ASSERT_TRUE(startLaterHost(s));
    browserConnection& b = s.connection();
    const std::vector<embedParameter> ticking = {{"timer", "5"}, {"timer_count", "0"}};
    ASSERT_TRUE(createInstance(b, 1, ticking));
    bool armed = true;
    callStatus destroyed = callStatus::badReply;
    size_t mark = 0;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        if (armed) {
            armed = false;
            // Raw: the connection's own nppDestroy would wait for this handler.
            byteVector saved;
            destroyed = b.callRaw(msgNppDestroy, buildNppDestroy(2).payload, &saved);
            mark = s.log().records().size();
        }
        return NPERR_NO_ERROR;
    };
    std::vector<embedParameter> spinning = ticking;
    spinning.push_back({"spin_ms", "150"});
    uint16_t result = 1;
    ASSERT_EQ(b.nppNew(instanceRequest(2, spinning), &result), callStatus::ok);
    ASSERT_FALSE(armed) << "the plugin made no GetURL";
    ASSERT_EQ(destroyed, callStatus::ok);
    ASSERT_TRUE(serveUntilLogged(
        s, [](recordingLog& log) { return log.count("NPP_Destroy") == 1; }, "NPP_Destroy of instance 2"));
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    recordingLog& log = s.log();
    ASSERT_EQ(log.count("spun"), 2u) << "the plugin did not run the toolkit loop twice";
    EXPECT_GE(countFor(log, "timer", 2), 3u) << "instance 2's timer hardly ticked in the first loop";
    // The clock: instance 1's timer went on meanwhile.
    EXPECT_GE(countFor(log, "timer", 1, mark), 3u);
    EXPECT_EQ(countFor(log, "timer", 2, mark), 0u)
        << "instance 2's timer ticked after the browser destroyed it";
    quitCleanly(s);
}

} // namespace
