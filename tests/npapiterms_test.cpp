// What the library answers in NPAPI's terms, so that a browser (the viewer)
// never handles a wire code: the stream type of a msgNppNewStream reply, the
// reason of a msgNppUrlNotify, and what the connection's session says of an
// instance (whether the host has it, the last window sent to it).
#include <gtest/gtest.h>

#include "kelvo/browserconnection.h"
#include "npapi/npapi.h"
#include "testing/bytevectors.h"
#include "testing/scriptedhost.h"

using namespace kelvo;

TEST(NpapiTerms, StreamTypeOfEachWireCode)
{
    const struct {
        uint8_t code;
        uint16_t stype;
    } cases[] = {{0, NP_NORMAL}, {1, NP_ASFILEONLY}, {2, NP_ASFILE},
                 {3, NP_SEEK},   {4, NP_NORMAL},     {255, NP_NORMAL}};
    for (const auto& c : cases) {
        nppNewStreamReply reply;
        reply.typeCode = c.code;
        EXPECT_EQ(reply.stype(), c.stype) << int(c.code);
    }
}

TEST(NpapiTerms, NotifyReasonBecomesTheWireCode)
{
    const struct {
        npReasonCode reason;
        uint16_t code;
    } cases[] = {{NPRES_DONE, 0}, {NPRES_USER_BREAK, 1}, {NPRES_NETWORK_ERR, 2}, {7, 2}, {-1, 2}};
    for (const auto& c : cases) {
        nppUrlNotifyRequest notify;
        notify.setReason(c.reason);
        EXPECT_EQ(notify.reasonCode, c.code) << c.reason;
    }
}

// The host's replies are queued before each call, so that the call finds
// its reply (ids count from 0).
TEST(NpapiTerms, TheSessionKnowsEachInstanceAndItsLastWindow)
{
    scriptedHost host;
    browserConnection& b = host.browser();
    nppSetWindowRequest window;
    EXPECT_FALSE(b.hasInstance(1));
    EXPECT_FALSE(b.lastWindow(1, &window));

    nppNewRequest made;
    made.instanceId = 1;
    host.reply(0, bytes({0, 0}));
    uint16_t result = 1;
    ASSERT_EQ(b.nppNew(made, &result), callStatus::ok);
    EXPECT_TRUE(b.hasInstance(1));
    EXPECT_FALSE(b.lastWindow(1, &window)) << "no window has been sent";

    host.reply(1, bytes({0, 0}));
    npErrorCode error = 1;
    ASSERT_EQ(b.nppSetWindow({1, 0x200003, 640, 480}, &error), callStatus::ok);
    ASSERT_TRUE(b.lastWindow(1, &window));
    EXPECT_EQ(window.window, 0x200003u);
    EXPECT_EQ(window.width, 640u);
    EXPECT_EQ(window.height, 480u);
    EXPECT_FALSE(b.lastWindow(2, &window)) << "an instance the host does not have";

    // A window of 0 takes it away.
    host.reply(2, bytes({0, 0}));
    ASSERT_EQ(b.nppSetWindow({1, 0, 0, 0}, &error), callStatus::ok);
    EXPECT_FALSE(b.lastWindow(1, &window));
    EXPECT_TRUE(b.hasInstance(1));

    host.reply(3, bytes({0, 0, 0, 0}));
    ASSERT_EQ(b.nppDestroy(1, nullptr), callStatus::ok);
    EXPECT_FALSE(b.hasInstance(1));
}
