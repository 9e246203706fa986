// The reply waiter on a real socket pair and real pipes: the deadline of a
// plain wait and the hang deadline of a wait for a reply, data from the host
// that keeps a wait alive, a host that has closed its end or died without
// closing it, and a stream that cannot be read on. The deadlines are kept
// on a clock the test drives: the host's bytes come at the times it says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "browser/replywaiter.h"
#include "clientbase/monotonicclock.h"
#include "kelvo/hostprocess.h"
#include "testing/bytevectors.h"
#include "testing/drivenclock.h"
#include "testing/transporttest.h"
#include "wire/framedecoder.h"
#include "wire/framing.h"

using namespace kelvo;

namespace {

class ReplyWaiter : public transportTest {
protected:
    void SetUp() override
    {
        hostLaunch launch;
        launch.channel = transport();
        ASSERT_TRUE(openHostChannel(launch, &mChannel));
        // As the connection has them: a socket blocks, a pipe does not.
        const int flags = fcntl(mChannel.fromHost, F_GETFL);
        fcntl(mChannel.fromHost, F_SETFL, onSocket() ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
        mWaiter.setDescriptor(mChannel.fromHost, onSocket());
        mWaiter.reset();
    }
    void TearDown() override
    {
        closeDescriptorPair(&mChannel.fromHost, &mChannel.toHost);
        closeHostEnd();
    }
    void closeHostEnd() { closeDescriptorPair(&mChannel.hostRead, &mChannel.hostWrite); }
    void hostWrites(const byteVector& bytes)
    {
        ASSERT_EQ(write(mChannel.hostWrite, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    hostChannel mChannel;
    replyWaiter mWaiter;
};
KELVO_ON_EVERY_TRANSPORT(ReplyWaiter);

TEST_P(ReplyWaiter, EachKindOfWaitEndsAtItsOwnDeadline)
{
    struct {
        const char* name;
        int hangMs;
        long long deadlineMs;
        replyWaiter::outcome outcome;
    } cases[] = {
        {"plain wait", -1, 150, replyWaiter::outcome::timedOut},
        {"wait for a reply", 150, 0, replyWaiter::outcome::hung},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drivenClock clock;
        mWaiter.setClock(&clock);
        const long long start = clock.nowMs();
        hostRequest got;
        EXPECT_EQ(mWaiter.next(&got, start + c.deadlineMs, c.hangMs, nullptr), c.outcome);
        EXPECT_EQ(clock.nowMs() - start, 150);
        mWaiter.setClock(nullptr);
    }
}

TEST_P(ReplyWaiter, DataFromTheHostStartsTheHangDeadlineAgain)
{
    // A host that sends the header of a message a byte at a time, slower
    // than nothing would count but faster than the hang deadline, then
    // keeps its end open and silent.
    const int gapMs = 60, hangMs = 150;
    const byteVector message = encodeMessage(msgReturnValue, 3, {1, 2});
    drivenClock clock;
    mWaiter.setClock(&clock);
    const long long start = clock.nowMs();
    for (size_t i = 0; i < 6; ++i)
        clock.at(start + static_cast<long long>(i + 1) * gapMs,
                 [this, &message, i] { hostWrites(byteVector(message.begin() + i, message.begin() + i + 1)); });
    hostRequest got;
    EXPECT_EQ(mWaiter.next(&got, 0, hangMs, nullptr), replyWaiter::outcome::hung);
    EXPECT_EQ(clock.pending(), 0u) << "the wait ended before the host's last byte";
    // Six bytes gapMs apart, then the whole deadline without any: a
    // deadline that was not started again would end at hangMs.
    EXPECT_EQ(clock.nowMs() - start, 6 * gapMs + hangMs);
    mWaiter.setClock(nullptr);
}

TEST_P(ReplyWaiter, MessagesBeforeTheEndOfFileComeFirst)
{
    hostWrites(encodeMessage(msgReturnValue, 7, {9}) + encodeMessage(msgNpnStatus, 8, {1, 0, 0}));
    closeHostEnd();
    hostRequest got;
    ASSERT_EQ(mWaiter.next(&got, 0, 1000, nullptr), replyWaiter::outcome::message);
    EXPECT_EQ(got.id, 7);
    ASSERT_EQ(mWaiter.next(&got, 0, 1000, nullptr), replyWaiter::outcome::message);
    EXPECT_EQ(got.id, 8);
    EXPECT_EQ(mWaiter.next(&got, 0, 1000, nullptr), replyWaiter::outcome::endOfFile);
    EXPECT_TRUE(mWaiter.endOfFileSeen());
}

TEST_P(ReplyWaiter, AProcessThatDiedWithItsEndStillOpenEndsTheWait)
{
    // The process exits at once; what it left behind keeps the channel
    // open, so only a look at the process tells.
    hostLaunch launch;
    launch.hostPath = "/bin/sh";
    launch.replaceArguments = true;
    // The leftover outlives the wait by far; its output goes nowhere, so
    // that nothing waits for it after the test.
    launch.arguments = {"-c", "sleep 30 >/dev/null 2>&1 & exit 0"};
    launch.channel = transport();
    hostProcess process;
    ASSERT_TRUE(process.start(launch));
    replyWaiter waiter;
    int fromHost = -1, toHost = -1;
    process.releaseDescriptors(&fromHost, &toHost);
    const int flags = fcntl(fromHost, F_GETFL);
    fcntl(fromHost, F_SETFL, onSocket() ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    waiter.setDescriptor(fromHost, onSocket());
    waiter.reset();
    hostRequest got;
    const long long start = nowMs();
    EXPECT_EQ(waiter.next(&got, 0, 60000, &process), replyWaiter::outcome::processEnded);
    // Found between slices, long before the hang deadline or the leftover's end.
    EXPECT_LT(nowMs() - start, 20000);
    closeDescriptorPair(&fromHost, &toHost);
}

TEST_P(ReplyWaiter, AStreamThatCannotBeReadOnIsBroken)
{
    struct {
        const char* name;
        byteVector bytes;
    } cases[] = {
        {"not a chunk header", byteVector(kFrameHeaderBytes, 'x')},
        {"over the size limit", encodeMessage(msgNpnWrite, 1, byteVector(5000, 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mWaiter.setMessageLimit(4096);
        hostWrites(c.bytes);
        hostRequest got;
        EXPECT_EQ(mWaiter.next(&got, 0, 2000, nullptr), replyWaiter::outcome::broken);
        EXPECT_FALSE(mWaiter.decoder().error().empty());
    }
}

} // namespace
