// How the browser connection moves messages, on a socket pair and on pipes:
// large and small host messages whole and in order, reads that stop where
// the awaited message ends, both directions at once without either side
// blocking the other, waits that end at their deadline whatever cuts them
// short, SIGPIPE put back as the caller had it, and the history of served
// requests.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/browserconnection.h"
#include "testing/bytevectors.h"
#include "testing/drivenclock.h"
#include "testing/scriptedhost.h"
#include "testing/transporttest.h"
#include "wire/framedecoder.h"

using namespace kelvo;

namespace {

byteVector le16(uint16_t v)
{
    byteVector out;
    put16(out, v);
    return out;
}

byteVector writePayload(uint16_t instance, uint16_t stream, const byteVector& data)
{
    byteVector out = le16(instance) + le16(stream);
    put32(out, static_cast<uint32_t>(data.size()));
    return out + data;
}

class ConnectionTransfer : public transportTest {};
KELVO_ON_EVERY_TRANSPORT(ConnectionTransfer);

TEST_P(ConnectionTransfer, HostMessagesOfEverySizeArriveWholeAndInOrder)
{
    scriptedHost s(transport());
    browserConnection& b = s.browser();
    s.widen(1 << 20);
    const std::vector<size_t> sizes = {0, 1, 65492, 65493, 200000, 3};
    std::vector<byteVector> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<int>(i)));
        s.send(msgNpnWrite, static_cast<int>(100 + i), writePayload(1, 2, sent.back()));
        s.send(msgNpnStatus, static_cast<int>(200 + i), le16(1) + text("after " + std::to_string(i)));
    }
    std::vector<byteVector> written;
    std::vector<std::string> statuses;
    b.handlers().write = [&](const npnWrite& r) {
        // Already in the history, without its payload yet.
        EXPECT_EQ(b.seen().back().type, msgNpnWrite);
        EXPECT_EQ(b.seen().back().id, static_cast<int>(100 + written.size()));
        written.push_back(r.data);
        return r.count;
    };
    b.handlers().status = [&](const npnStatus& r) { statuses.push_back(r.message); };
    ASSERT_EQ(b.serveUntil([&] { return statuses.size() == sizes.size(); }), callStatus::ok);
    ASSERT_EQ(written.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i], sent[i]);
        EXPECT_EQ(statuses[i], "after " + std::to_string(i));
    }
    // The history holds every request with its payload once served.
    ASSERT_EQ(b.seen().size(), 2 * sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const hostRequest& w = b.seen()[2 * i];
        EXPECT_EQ(w.type, msgNpnWrite);
        EXPECT_EQ(w.payload, writePayload(1, 2, sent[i]));
        EXPECT_EQ(b.seen()[2 * i + 1].type, msgNpnStatus);
    }
    // Each write was answered with its count, in order.
    for (size_t i = 0; i < sizes.size(); ++i) {
        hostRequest r;
        ASSERT_TRUE(s.next(&r));
        EXPECT_EQ(r.type, msgReturnValue);
        EXPECT_EQ(r.id, static_cast<int>(100 + i));
        byteVector count;
        put32(count, static_cast<uint32_t>(sizes[i]));
        EXPECT_EQ(r.payload, count);
    }
}

// A wait may read past its reply. What it took of the next message is kept:
// once whole, that message is reported buffered (an event loop that polls
// the descriptor would not see it) and is served without another read.
// (The message is 24 bytes, well inside what one read takes ahead.)
TEST_P(ConnectionTransfer, AWaitKeepsWhatFollowsItsReply)
{
    struct {
        const char* name;
        size_t reply;
    } cases[] = {
        {"small reply", 2},
        {"reply of several chunks", 150000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedHost s(transport());
        browserConnection& b = s.browser();
        s.widen(1 << 20);
        const byteVector reply = pattern(c.reply, 5);
        s.reply(500, reply);
        s.raw(encodeMessage(msgNpnStatus, 9, le16(1) + text("next")));
        ASSERT_EQ(b.sendRaw(msgNppDestroy, le16(1), 500), transferOk);
        byteVector got;
        ASSERT_EQ(b.awaitReply(500, &got), callStatus::ok);
        EXPECT_EQ(got, reply);

        std::vector<std::string> shown;
        b.handlers().status = [&](const npnStatus& r) { shown.push_back(r.message); };
        // Everything was written before the wait: the read that ended the
        // reply took the next message with it.
        EXPECT_TRUE(b.hasBufferedMessage());
        struct pollfd p = {b.fromHostFd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "bytes left on the descriptor";
        ASSERT_EQ(b.servePending(), callStatus::ok);
        EXPECT_EQ(shown, std::vector<std::string>{"next"});
        EXPECT_FALSE(b.hasBufferedMessage());
    }
}

// A host that writes much before it reads anything: the browser's large
// request goes out while the host's messages come in, and both arrive.
TEST_P(ConnectionTransfer, NeitherSideBlocksTheOtherWhileBothWrite)
{
    hostLaunch launch;
    launch.channel = transport();
    hostChannel channel;
    ASSERT_TRUE(openHostChannel(launch, &channel));
    // 4 MB each way, far more than either kind of connection holds as the
    // library makes it.
    const int requests = 200;
    const byteVector piece = pattern(20000, 1);
    const byteVector data = pattern(4 << 20, 2);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        closeDescriptorPair(&channel.fromHost, &channel.toHost);
        auto writeAll = [&](const byteVector& bytes) {
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = write(channel.hostWrite, bytes.data() + at, bytes.size() - at);
                if (n <= 0)
                    _exit(2);
                at += static_cast<size_t>(n);
            }
        };
        for (int i = 0; i < requests; ++i)
            writeAll(encodeMessage(msgNpnWrite, 1000 + i, writePayload(1, 2, piece)));
        // Only now does this host read: the browser's request, then the
        // answers to its own requests.
        frameDecoder d;
        hostRequest m;
        int answers = 0;
        int id = -1;
        while (answers < requests || id < 0) {
            uint8_t buffer[65536];
            const ssize_t n = read(channel.hostRead, buffer, sizeof buffer);
            if (n <= 0)
                _exit(3);
            d.feed(buffer, static_cast<size_t>(n));
            while (d.next(&m) == frameDecoder::message) {
                if (m.type == msgReturnValue)
                    ++answers;
                else if (m.type == msgNppWrite && m.payload.size() == 12 + data.size() &&
                         std::equal(data.begin(), data.end(), m.payload.begin() + 12))
                    id = m.id;
                else
                    _exit(4);
            }
        }
        byteVector reply;
        put32(reply, static_cast<uint32_t>(data.size()));
        writeAll(encodeMessage(msgReturnValue, id, reply));
        _exit(0);
    }
    closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
    int served = 0;
    bool intact = true;
    {
        browserConnection b(channel.fromHost, channel.toHost);
        b.setTimeout(20000);
        b.setKeepSeen(false);
        b.handlers().write = [&](const npnWrite& r) {
            ++served;
            intact = intact && r.data == piece;
            return r.count;
        };
        nppWriteRequest request;
        request.instanceId = 1;
        request.streamId = 1;
        request.data = data;
        int32_t consumed = 0;
        EXPECT_EQ(b.nppWrite(request, &consumed), callStatus::ok);
        EXPECT_EQ(consumed, static_cast<int32_t>(data.size()));
    }
    EXPECT_EQ(served, requests);
    EXPECT_TRUE(intact);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

volatile sig_atomic_t gAlarms = 0;

void onAlarm(int)
{
    ++gAlarms;
}

// Interrupts this process every `ms` of real time while it lasts, as a
// browser's own timers and child processes do: every blocking call in
// between returns early with EINTR (the handler is installed without
// SA_RESTART).
class alarmStorm {
public:
    explicit alarmStorm(int ms)
    {
        gAlarms = 0;
        struct sigaction action = {};
        action.sa_handler = onAlarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &mOld);
        const struct itimerval every = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~alarmStorm()
    {
        const struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &mOld, nullptr);
    }

private:
    struct sigaction mOld;
};

// A wait for a reply ends at its deadline, counted from the last bytes the
// host sent, however the wait is cut into pieces: by bytes that come
// without completing the reply, and by signals. A reply that comes in
// pieces, none of them later than the deadline after the one before, is
// received. The wait runs on a clock the test drives: the host's pieces
// come at the times the case gives, and at two times a real wait is let
// block until a signal cuts it short, so every bound is exact.
TEST_P(ConnectionTransfer, AWaitEndsAtItsDeadlineWhateverCutsItShort)
{
    const int deadline = 2000;
    struct piece {
        long long atMs; // after the host has the request
        size_t until;   // bytes of the reply on the wire by then
    };
    const byteVector reply = encodeMessage(msgReturnValue, 500, pattern(100000, 3));
    const struct {
        const char* name;
        std::vector<piece> pieces;
        callStatus status;
    } cases[] = {
        {"nothing comes", {}, callStatus::hung},
        {"half a header at once", {{0, 7}}, callStatus::hung},
        {"pieces that stop short of the end", {{0, 14}, {300, 30000}, {600, 60000}}, callStatus::hung},
        {"pieces each within the deadline", {{0, 14}, {500, 50000}, {1000, reply.size()}}, callStatus::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostLaunch launch;
        launch.channel = transport();
        hostChannel channel;
        ASSERT_TRUE(openHostChannel(launch, &channel));
        drivenClock clock;
        const long long start = clock.nowMs();
        // The host's clock readings when it wrote each piece.
        std::vector<long long> written;
        size_t sent = 0;
        for (const piece& p : c.pieces)
            clock.at(start + p.atMs, [&, p] {
                written.push_back(clock.nowMs());
                ASSERT_EQ(write(channel.hostWrite, reply.data() + sent, p.until - sent),
                          static_cast<ssize_t>(p.until - sent));
                sent = p.until;
            });
        // Twice, early: a wait that began again whole after a signal would
        // end a deadline after the second one.
        long long lastAlarm = 0;
        for (long long at : {900, 1800})
            clock.at(
                start + at, [&] { lastAlarm = clock.nowMs(); }, 10000);
        callStatus status;
        long long end;
        int alarms;
        {
            browserConnection b(channel.fromHost, channel.toHost);
            b.setClock(&clock);
            b.setTimeout(deadline);
            alarmStorm storm(5);
            ASSERT_EQ(b.sendRaw(msgNppDestroy, le16(1), 500), transferOk);
            byteVector got;
            status = b.awaitReply(500, &got);
            end = clock.nowMs();
            alarms = gAlarms;
            if (status == callStatus::ok) {
                EXPECT_EQ(got, pattern(100000, 3));
            }
        }
        closeDescriptorPair(&channel.hostRead, &channel.hostWrite);
        ASSERT_EQ(written.size(), c.pieces.size()) << "the host did not write every piece";
        // The bytes that started the deadline last: the request, or the
        // host's last piece.
        const long long lastBytes = c.pieces.empty() ? start : written.back();
        EXPECT_EQ(status, c.status) << callStatusName(status);
        if (c.status == callStatus::hung) {
            EXPECT_EQ(end - lastBytes, deadline) << "the wait did not end a deadline after the last bytes";
            EXPECT_GT(alarms, 0) << "no signal cut a wait short";
            // A wait begun again after the signal would end a deadline
            // after it.
            EXPECT_LT(end, lastAlarm + deadline) << "the wait began again after the signal";
        } else {
            EXPECT_EQ(end, lastBytes) << "the reply was not taken when its last piece came";
        }
    }
}

bool sigpipeBlocked()
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

void setSigpipeBlocked(bool blocked)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
}

// A write to a host that has gone leaves SIGPIPE as the caller had it:
// unblocked stays unblocked, blocked stays blocked, ignored stays ignored,
// and no SIGPIPE of the library's own is left pending; one the caller had
// pending stays.
TEST_P(ConnectionTransfer, SigpipeIsLeftAsTheCallerHadIt)
{
    struct {
        const char* name;
        bool blocked;
        bool pending;
        bool ignored;
    } cases[] = {
        {"not blocked", false, false, false},
        {"blocked", true, false, false},
        {"blocked with one pending", true, true, false},
        {"ignored", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(sigpipeBlocked());
        const sighandler_t before = signal(SIGPIPE, c.ignored ? SIG_IGN : SIG_DFL);
        setSigpipeBlocked(c.blocked);
        if (c.pending)
            raise(SIGPIPE);
        ASSERT_EQ(sigpipePending(), c.pending);
        {
            scriptedHost s(transport());
            s.closeAll();
            int32_t ready = 0;
            EXPECT_EQ(s.browser().nppWriteReady(1, 2, &ready), callStatus::sendFailed);
            EXPECT_EQ(sigpipeBlocked(), c.blocked);
            EXPECT_EQ(sigpipePending(), c.pending);
            EXPECT_EQ(signal(SIGPIPE, SIG_DFL), c.ignored ? SIG_IGN : SIG_DFL);
        }
        if (c.pending) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const struct timespec zero = {0, 0};
            EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE);
        }
        setSigpipeBlocked(false);
        signal(SIGPIPE, before);
    }
}

// A handler may clear the history while it is served; what comes after it
// is kept as usual.
TEST(ConnectionHistory, AHandlerMayClearTheHistoryItIsIn)
{
    scriptedHost s;
    browserConnection& b = s.browser();
    s.send(msgNpnStatus, 1, le16(1) + text("clear"));
    s.send(msgNpnStatus, 2, le16(1) + text("keep"));
    int served = 0;
    b.handlers().status = [&](const npnStatus& r) {
        ++served;
        if (r.message == "clear")
            b.clearSeen();
    };
    ASSERT_EQ(b.serveUntil([&] { return served == 2; }), callStatus::ok);
    ASSERT_EQ(b.seen().size(), 1u);
    EXPECT_EQ(b.seen()[0].id, 2);
    EXPECT_EQ(b.seen()[0].payload, le16(1) + text("keep"));
}

// Waiting for a request type works without a history of served requests.
TEST(ConnectionHistory, ServeUntilRequestNeedsNoHistory)
{
    scriptedHost s;
    browserConnection& b = s.browser();
    b.setKeepSeen(false);
    s.send(msgNpnStatus, 1, le16(1) + text("first"));
    s.send(msgNpnGetUrl, 2, bytes({1, 0, 0, 0, 0, 0}) + text("http://a.test/"));
    int asked = 0;
    b.handlers().getUrl = [&](const npnGetUrl&) {
        ++asked;
        return static_cast<NPError>(NPERR_NO_ERROR);
    };
    EXPECT_EQ(b.serveUntilRequest(msgNpnGetUrl), callStatus::ok);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(b.seen().empty());
}

} // namespace
