// The browser destroys an instance while one of the plugin's calls on that
// instance waits for the browser. The host serves the destroy at once; once
// the plugin's call returns, the host must not touch the records that went
// with the instance, and the plugin must hear NPP_Destroy once.
//
// Each case arms the browser's GetUrl handler for one plugin call: inside
// the wait it destroys the instance (a nested request, answered before the
// GetUrl is), then answers the GetUrl. Under the sanitizer build a host that
// touches freed memory dies with a report instead of answering.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/hostsession.h"

namespace {

const uint16_t kInstance = 0x0203;
const uint16_t kStream = 0x0405;
const int kExitMs = 20000;
const int kTimeoutMs = 15000;
// A window id the X server does not know: reparenting into it fails, and the
// host ignores X errors, but the plugin window is made all the same.
const uint32_t kBrowserWindow = 0x0badf00d;

nppSetWindowRequest windowRequest(uint32_t window)
{
    nppSetWindowRequest r;
    r.instanceId = kInstance;
    r.window = window;
    r.width = 60;
    r.height = 40;
    return r;
}

struct reentrantCase {
    const char* name;
    const char* event; // the plugin call whose GetUrl wait is used
    // Requests before the armed one (their GetUrl waits are answered plainly).
    std::function<bool(browserConnection&)> prepare;
    // The request whose plugin call is armed; the status of its call.
    std::function<callStatus(browserConnection&)> armed;
};

void runCase(const reentrantCase& c)
{
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    b.setTimeout(kTimeoutMs);
    bool armed = false;
    callStatus nested = callStatus::badReply;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        if (armed) {
            armed = false;
            byteVector saved;
            nested = b.nppDestroy(kInstance, &saved);
        }
        return NPERR_NO_ERROR;
    };

    nppNewRequest create;
    create.instanceId = kInstance;
    create.parameters = {{std::string("on_") + c.event, "geturl:http%3A//example.test/"}};
    uint16_t created = 1;
    ASSERT_EQ(b.nppNew(create, &created), callStatus::ok);
    ASSERT_EQ(created, 0);
    ASSERT_TRUE(c.prepare(b));

    armed = true;
    const callStatus status = c.armed(b);
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    EXPECT_FALSE(armed) << "the plugin call made no GetUrl";
    EXPECT_EQ(nested, callStatus::ok) << callStatusName(nested);
    const callStatus served = b.roundTrip();
    recordingLog& log = s.log();
    EXPECT_EQ(log.count("NPP_Destroy"), 1u) << "NPP_Destroy for one instance";
    EXPECT_EQ(log.count("NPP_DestroyStream"), 0u) << "a stream outlived its instance";
    if (served != callStatus::ok) {
        hostExit e;
        s.process().waitForExit(kExitMs, &e);
        FAIL() << "the host no longer serves: " << e.describe();
    }

    ASSERT_TRUE(b.quit());
    hostExit e;
    ASSERT_TRUE(s.process().waitForExit(kExitMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
    EXPECT_EQ(s.log().count("NPP_Destroy"), 1u) << "the instance came back at the quit";
}

TEST(ReentrantDestroy, RecordsOfTheInstanceOutliveThePluginCall)
{
    const reentrantCase cases[] = {
        // NPP_NewStream returns into the host's stream set-up, which must
        // not link the new stream into the instance that is gone.
        {"during NPP_NewStream", "newstream", [](browserConnection&) { return true; },
         [](browserConnection& b) {
             nppNewStreamRequest r;
             r.instanceId = kInstance;
             r.streamId = kStream;
             r.url = "http://example.test/stream";
             nppNewStreamReply reply;
             return b.nppNewStream(r, &reply);
         }},
        // Taking the window away: after NPP_SetWindow the host tears the
        // plugin window down, which the destroy has already released.
        {"during NPP_SetWindow taking the window away", "setwindow",
         [](browserConnection& b) {
             NPError error = 1;
             return b.nppSetWindow(windowRequest(kBrowserWindow), &error) == callStatus::ok &&
                    error == NPERR_NO_ERROR;
         },
         [](browserConnection& b) {
             NPError error = 1;
             return b.nppSetWindow(windowRequest(0), &error);
         }},
        // A second destroy of the same instance while its NPP_Destroy waits:
        // the plugin's instance is already being destroyed.
        {"during NPP_Destroy", "destroy", [](browserConnection&) { return true; },
         [](browserConnection& b) {
             byteVector saved;
             return b.nppDestroy(kInstance, &saved);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

} // namespace
