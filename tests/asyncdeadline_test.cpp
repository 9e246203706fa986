// The hang deadline of a request that does not wait starts when it is sent:
// on a connection that was quiet for longer than its timeout, a new request
// has the whole timeout before its host counts as hung, however the
// connection is asked first (for its next deadline, or to serve).
#include <gtest/gtest.h>

#include "kelvo/browserconnection.h"
#include "testing/bytevectors.h"
#include "testing/drivenclock.h"
#include "testing/scriptedhost.h"
#include "testing/transporttest.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

class AsyncDeadline : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(AsyncDeadline);

TEST_P(AsyncDeadline, StartsAtTheRequestAfterAQuietSpell)
{
    const struct {
        const char* name;
        bool deadlineFirst; // the event loop asks for the deadline before it serves
    } cases[] = {
        {"deadline asked first", true},
        {"served first", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedHost host(transport());
        browserConnection& b = host.browser();
        drivenClock clock;
        b.setClock(&clock);
        const int timeout = b.timeout();
        // Quiet for longer than the timeout, nothing open.
        clock.advance(timeout + 1000);
        EXPECT_EQ(b.nextDeadlineMs(), -1);
        int id = -1;
        ASSERT_EQ(b.sendRawAsync(msgNppDestroy, le16(1), nullptr, &id), callStatus::ok);
        if (c.deadlineFirst) {
            EXPECT_EQ(b.nextDeadlineMs(), timeout) << "the deadline did not start at the request";
        }
        EXPECT_EQ(b.servePending(), callStatus::ok) << "a host just asked was found hung";
        EXPECT_FALSE(b.ended());
        EXPECT_TRUE(b.outstanding(id));
        EXPECT_EQ(b.nextDeadlineMs(), timeout);
        // The deadline still counts from the request, and ends there.
        clock.advance(timeout - 1);
        EXPECT_EQ(b.nextDeadlineMs(), 1);
        EXPECT_EQ(b.servePending(), callStatus::ok);
        clock.advance(1);
        EXPECT_EQ(b.nextDeadlineMs(), 0);
        EXPECT_EQ(b.servePending(), callStatus::hung);
    }
}

} // namespace
