// Chunked framing over real pipes and socketpairs: what the sender puts on
// the wire, what the reader makes of well-formed and broken streams, message
// ids, time-outs and interrupted system calls.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/bytevectors.h"
#include "testing/drivenclock.h"
#include "testing/eventually.h"
#include "wire/littleendian.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// Tests for messageTransceiver, fed both with byte streams built by hand and with messages it
// wrote itself. rawChunk() and chunkOf() build wire bytes, parseChunks() takes them apart without
// using the reader under test, and payloadOf() and itemCount() look into the received message. The
// Link fixture holds the far ends of two pipes. Most receiving tests write all their bytes first
// and then read with code -3, so that a missing byte shows as a time-out and not as a stalled
// suite. Slow or dying peers are forked children that report by exit status, and exact waits are
// measured on a drivenClock. The time-out globals are shared by all tests, so the fixture puts
// them back after each one.
typedef std::vector<unsigned char> Bytes;

// One thread often writes a whole message before it reads any of it back, so the pipe must hold it
// all. The longest one sent this way, 196501 bytes of payload plus four headers, would block for
// good in a pipe of the usual 64 KiB.
const int kPipeSize = 1 << 20;

Bytes bytesOf(const char* s)
{
    // The terminating NUL is left out, so a payload made here is not a C string on the wire.
    return Bytes(s, s + strlen(s));
}

// One chunk on the wire, with the length field given explicitly.
Bytes rawChunk(unsigned id, uint32_t remaining, unsigned length, unsigned type, const Bytes& payload)
{
    // The header is 14 bytes, little-endian: magic (4), id (2), remaining (4), length (2), type
    // (2). An id or length above 16 bits loses its high part. The length is written as given and
    // not compared with the payload, which lets a test announce bytes that never come.
    const unsigned char header[] = {'K',
                                    'E',
                                    'L',
                                    'V',
                                    static_cast<unsigned char>(id),
                                    static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(remaining),
                                    static_cast<unsigned char>(remaining >> 8),
                                    static_cast<unsigned char>(remaining >> 16),
                                    static_cast<unsigned char>(remaining >> 24),
                                    static_cast<unsigned char>(length),
                                    static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(type),
                                    static_cast<unsigned char>(type >> 8)};
    Bytes b(sizeof header + payload.size());
    memcpy(b.data(), header, sizeof header);
    // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
    if (!payload.empty())
        memcpy(b.data() + sizeof header, payload.data(), payload.size());
    return b;
}

Bytes chunkOf(unsigned id, uint32_t remaining, unsigned type, const Bytes& payload)
{
    // The length field counts the two type bytes along with the payload, so "abc" gives 5. The
    // field has 16 bits, so a payload here can be at most 65533 bytes.
    return rawChunk(id, remaining, static_cast<unsigned>(payload.size() + 2), type, payload);
}

// A chunk as read off the wire: remaining is the number of payload bytes still to come in later
// chunks, and length includes the two type bytes, so it is payload.size() + 2.
struct Chunk {
    unsigned id;
    uint32_t remaining;
    unsigned length;
    unsigned type;
    Bytes payload;
};

// Splits a byte stream into chunks; false when it is not a clean sequence.
bool parseChunks(const Bytes& wire, std::vector<Chunk>* chunks)
{
    size_t at = 0;
    while (at < wire.size()) {
        // A whole header must be there before its fields are loaded; a shorter rest is a broken
        // stream and not a chunk to be finished later.
        if (wire.size() - at < 14 || memcmp(&wire[at], "KELV", 4) != 0)
            return false;
        const unsigned char* h = &wire[at];
        Chunk c;
        c.id = loadLe16(h + 4);
        c.remaining = loadLe32(h + 6);
        c.length = loadLe16(h + 10);
        c.type = loadLe16(h + 12);
        // The test for less than 2 has to come first: the values are unsigned, and length - 2
        // would wrap to a huge number.
        if (c.length < 2 || wire.size() - at - 14 < c.length - 2)
            return false;
        // The length counts from offset 12, where the type stands. With length 5 the payload is
        // the bytes 14 to 16 of the chunk, and the next chunk starts at 17.
        c.payload.assign(wire.begin() + at + 14, wire.begin() + at + 12 + c.length);
        chunks->push_back(c);
        at += 12 + c.length;
    }
    return true;
}

bool writeAll(int fd, const Bytes& b)
{
    // Goes on after short writes and after signals. Any other failure, EAGAIN on a full
    // non-blocking descriptor included, gives false with part of the bytes possibly written.
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = write(fd, b.data() + at, b.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Everything readable on fd right now.
Bytes drain(int fd)
{
    // Without O_NONBLOCK the last read would wait for bytes that nobody sends. The flag belongs to
    // the open file and not to this descriptor number, so duplicates see it too until the old
    // flags are set again below.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Bytes all;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file, an empty pipe and an error all end the loop alike; the caller gets what
        // came before.
        if (n <= 0)
            break;
        all.insert(all.end(), buf, buf + n);
    }
    fcntl(fd, F_SETFL, flags);
    return all;
}

Bytes payloadOf(pluginMessage& m)
{
    // Joins the items in order, so equal results do not show equal item boundaries; tests that
    // care about those use itemCount() or go through the items themselves.
    Bytes flat;
    void* data = nullptr;
    int length = 0;
    for (int i = 0; m.getDataIndexed(i, &data, &length); ++i)
        flat.insert(flat.end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + length);
    return flat;
}

int itemCount(pluginMessage& m)
{
    int n = 0;
    while (m.getDataIndexed(n, nullptr, nullptr))
        ++n;
    return n;
}

bool isOpen(int fd)
{
    // F_GETFD fails on a number that is not open. A number already reused for another file would
    // count as open, so ask before anything else is opened.
    return fcntl(fd, F_GETFD) != -1;
}

void makePipe(int fds[2], int size = kPipeSize)
{
    // A failing assertion here leaves only this helper: the test is marked as failed, but its
    // caller goes on.
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    // The kernel may round the size up, so the pipe can be larger than asked for but not smaller.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, size), size);
}

// A transceiver between two pipes: the test writes what the host reads
// (toHost) and reads what the host writes (fromHost).
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        int in[2], out[2];
        makePipe(in);
        makePipe(out);
        toHost = in[1];
        fromHost = out[0];
        hostRead = in[0];
        hostWrite = out[1];
        // From here the transceiver owns hostRead and hostWrite and closes them when it is
        // destroyed. The fixture keeps the numbers only to use them directly.
        transceiver.reset(new messageTransceiver(hostRead, hostWrite));
    }
    void TearDown() override
    {
        // This closes the transceiver's two ends; only the test's own ends are left to close
        // below.
        transceiver.reset();
        if (toHost >= 0)
            close(toHost);
        close(fromHost);
        // Tests change these globals freely; without this a one-second time-out would leak into
        // the tests that run after them.
        gStartupTimeout = 600;
        gResponseTimeout = 300;
    }
    void closeToHost()
    {
        close(toHost);
        toHost = -1;
    }
    // Sends m on the host's write descriptor and returns what arrived.
    Bytes sendAndCollect(pluginMessage& m)
    {
        // The whole message is written before anything is drained, so message and headers must fit
        // into the pipe.
        int result = transceiver->writeMessage(m, transceiver->writeFd());
        EXPECT_EQ(transferOk, result);
        return drain(fromHost);
    }
    bool queueIsEmpty()
    {
        // This looks by taking: when a message is there, it is removed and deleted, so a second
        // call tells of the next one.
        pluginMessage* m = transceiver->getAndRemoveFirstMessage();
        delete m;
        return m == nullptr;
    }

    std::unique_ptr<messageTransceiver> transceiver;
    // -1 marks an end that is not open. TearDown() relies on this for toHost.
    int toHost = -1, fromHost = -1, hostRead = -1, hostWrite = -1;
};

// Interrupts every blocking call of this process with SIGALRM, whose handler
// is installed without SA_RESTART, until it goes out of scope.
class SignalStorm {
public:
    explicit SignalStorm(long intervalUs)
    {
        sHits = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        // A lambda used as a signal handler can capture nothing, which is why the counter is
        // static.
        sa.sa_handler = [](int) { ++sHits; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &mOld);
        struct itimerval t;
        // The microseconds must stay below one million, so the interval is split: 5000 gives 0 s
        // and 5000 us, 1500000 would give 1 s and 500000 us.
        t.it_interval.tv_sec = intervalUs / 1000000;
        t.it_interval.tv_usec = intervalUs % 1000000;
        // The first signal comes after one full interval. A zero it_value would leave the timer
        // off.
        t.it_value = t.it_interval;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~SignalStorm()
    {
        // The timer is stopped before the old handler returns. In the other order a late SIGALRM
        // could meet the default action, which ends the process.
        struct itimerval off;
        memset(&off, 0, sizeof off);
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &mOld, nullptr);
    }
    static int hits() { return sHits; }

private:
    // One counter, one timer and one handler serve the whole process, so two storms must not
    // overlap. It is a volatile sig_atomic_t because the handler changes it while ordinary code
    // reads it.
    static volatile sig_atomic_t sHits;
    struct sigaction mOld;
};
volatile sig_atomic_t SignalStorm::sHits = 0;

// Writing to a pipe or socket whose reader is gone raises SIGPIPE, which by default kills the test
// program. While this object lives the write fails with EPIPE instead, and the old handler comes
// back at its end.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() { mOld = signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() { signal(SIGPIPE, mOld); }

private:
    sighandler_t mOld;
};

// A child process that writes bytes to fd after a pause and exits.
pid_t writeLater(int fd, const Bytes& bytes, int delayMs)
{
    // The child writes through its own copy of fd and leaves by _exit, so it neither runs the test
    // program's exit handlers nor flushes output buffers copied from the parent. The caller reaps
    // it with childStatus().
    pid_t pid = fork();
    if (pid == 0) {
        usleep(delayMs * 1000);
        _exit(writeAll(fd, bytes) ? 0 : 1);
    }
    return pid;
}

int childStatus(pid_t pid)
{
    // Waits without a limit, also across signals. A child killed by a signal gives 128 plus the
    // signal's number, so it cannot pass for an exit status of 0.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs check in a child process and gives its exit status; a child that is
// still running after limitSeconds counts as hung (a wait that never ends
// fails instead of stalling the suite).
template <typename F>
int inChild(F check, int limitSeconds)
{
    // The child works on a copy of the process: what check changes, and any expectation that fails
    // in it, stays there. Only the exit status comes back, so check must return a different number
    // for each fault.
    pid_t pid = fork();
    if (pid == 0)
        _exit(check());
    int status = 0;
    if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitSeconds * 1000))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The hung child is killed and then reaped, so that it does not stay behind as a zombie. The
    // -1 returned after it cannot be an exit status, which lies between 0 and 255.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace

// ---- sending ----

TEST_F(Link, EmptyReplyIsOneHeaderOnlyChunk)
{
    pluginMessage reply;
    reply.mId = 7;
    reply.mType = msgReturnValue;
    // Read in fields: id 7, remaining 0, length 2 for the type alone, type 1.
    Bytes expected = {'K', 'E', 'L', 'V', 7, 0, 0, 0, 0, 0, 2, 0, 1, 0};
    EXPECT_EQ(expected, sendAndCollect(reply));

    pluginMessage unset; // no id yet, type 128
    Bytes wire = sendAndCollect(unset);
    // The id is 0, the first number the transceiver hands out: the reply before it brought its own
    // id and used none.
    Bytes expectedUnset = {'K', 'E', 'L', 'V', 0, 0, 0, 0, 0, 0, 2, 0, 128, 0};
    EXPECT_EQ(expectedUnset, wire);
}

TEST_F(Link, ChunkSizesFollowThePayloadLength)
{
    // A chunk carries at most 65500 bytes of payload. The sizes lie at and around multiples of
    // that: 131000 fills two chunks exactly, 196501 is three full ones and a fourth with a single
    // byte.
    const size_t sizes[] = {1, 65499, 65500, 65501, 131000, 131001, 196501};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes payload = pattern(size, static_cast<uint32_t>(size));
        pluginMessage m;
        m.mType = msgNpnWrite;
        ASSERT_TRUE(m.appendDataPtr(payload.data(), static_cast<int>(size)));
        std::vector<Chunk> chunks;
        ASSERT_TRUE(parseChunks(sendAndCollect(m), &chunks));

        // Division rounded up: 65500 gives 130999 / 65500 = 1 chunk, 65501 gives 131000 / 65500 =
        // 2.
        ASSERT_EQ((size + 65499) / 65500, chunks.size());
        Bytes joined;
        size_t left = size;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const Chunk& c = chunks[i];
            // left becomes what is still to come after this chunk, which its remaining field must
            // say. For 131001 bytes the chunks say 65501, 1 and 0.
            size_t expect = left < 65500 ? left : 65500;
            left -= expect;
            EXPECT_EQ(static_cast<unsigned>(m.mId), c.id);
            EXPECT_EQ(left, c.remaining);
            EXPECT_EQ(expect + 2, c.length);
            // Only the first chunk has the message's own type; the reader takes the type from
            // there and expects msgContinuation after it.
            EXPECT_EQ(i == 0 ? unsigned(msgNpnWrite) : unsigned(msgContinuation), c.type);
            joined = joined + c.payload;
        }
        EXPECT_EQ(payload, joined);
    }
}

TEST_F(Link, ChunkAtTheLimitAndOneByteBeyond)
{
    Bytes payload = pattern(65501, 3);
    pluginMessage exact, over;
    exact.mType = over.mType = msgNpnWrite;
    ASSERT_TRUE(exact.appendDataPtr(payload.data(), 65500));
    ASSERT_TRUE(over.appendDataPtr(payload.data(), 65501));

    std::vector<Chunk> one, two;
    ASSERT_TRUE(parseChunks(sendAndCollect(exact), &one));
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(0u, one[0].remaining);
    EXPECT_EQ(65502u, one[0].length);

    ASSERT_TRUE(parseChunks(sendAndCollect(over), &two));
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(1u, two[0].remaining);
    EXPECT_EQ(65502u, two[0].length);
    // The types stand here as plain numbers, 85 and further down 4, and not as the constants, so
    // that a changed constant, which would alter the protocol, fails this test.
    EXPECT_EQ(85u, two[0].type);
    EXPECT_EQ(0u, two[1].remaining);
    EXPECT_EQ(3u, two[1].length);
    EXPECT_EQ(4u, two[1].type);
    EXPECT_EQ(Bytes{payload[65500]}, two[1].payload);
}

// Chunk boundaries that fall inside items, exactly at their ends, next to
// empty items, and more items per chunk than one system call takes.
TEST_F(Link, ChunkBoundariesAcrossItems)
{
    struct Layout {
        const char* name;
        std::vector<int> items; // -1: the string "abc" with its NUL
    };
    // 300 one-byte items and the first 65200 bytes of the long one share the first chunk, so it is
    // gathered from 301 pieces; the other 300 bytes and the last item make the second.
    std::vector<int> manySmall(300, 1);
    manySmall.push_back(65500);
    manySmall.push_back(77);
    const Layout layouts[] = {
        {"boundary inside the second item", {65499, 3}},
        {"boundary at the end of an item", {65500, 10}},
        {"empty item at the boundary", {65500, 0, 10}},
        {"boundaries inside long items", {10, 65500, 65500, 5}},
        {"one item over three chunks", {131001}},
        {"string item cut by the boundary, NUL in the next chunk", {65498, -1}},
        {"string item ending the chunk exactly", {65496, -1, 9}},
        {"many small items", manySmall},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        size_t total = 0;
        for (int n : layout.items)
            total += n < 0 ? 4 : n;
        // source is both the sender's memory and the expected result. The borrowed items point
        // into it, so it must not be resized before the message is sent.
        Bytes source = pattern(total, 11);
        pluginMessage m;
        m.mType = msgNpnWrite;
        size_t at = 0;
        bool owned = false;
        for (int n : layout.items) {
            if (n < 0) {
                // The string and its NUL overwrite the pattern in place, so source still holds
                // exactly what should arrive. In the layout {65498, -1} the first chunk ends after
                // "ab", and "c" and the NUL open the second.
                memcpy(&source[at], "abc", 4);
                ASSERT_TRUE(m.appendCStringPtr(reinterpret_cast<const char*>(&source[at])));
                at += 4;
                continue;
            }
            // An empty item is not copied even when its turn comes, as malloc(0) may return null.
            if (owned && n > 0) { // alternate owned and borrowed items
                void* copy = malloc(n);
                memcpy(copy, &source[at], n);
                // The copy now belongs to the message and must not be freed here.
                ASSERT_TRUE(m.appendDataPtrTakeOwnership(copy, n));
            } else {
                ASSERT_TRUE(m.appendDataPtr(&source[at], n));
            }
            owned = !owned;
            at += n;
        }
        std::vector<Chunk> chunks;
        ASSERT_TRUE(parseChunks(sendAndCollect(m), &chunks));
        Bytes joined;
        for (const Chunk& c : chunks)
            joined = joined + c.payload;
        EXPECT_EQ((total + 65499) / 65500, chunks.size());
        EXPECT_EQ(source, joined);
    }
}

TEST_F(Link, IdsCountFromZeroAndWrapAfter65000)
{
    // /dev/null takes every write, so 65004 messages can be sent without anyone reading them.
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    std::vector<int> ids;
    for (int i = 0; i < 65004; ++i) {
        pluginMessage m;
        ASSERT_EQ(transferOk, transceiver->writeMessage(m, devNull));
        ids.push_back(m.mId);
    }
    close(devNull);
    for (int i = 0; i <= 65000; ++i)
        ASSERT_EQ(i, ids[i]);
    // After 65000 the count goes back to 1 and not to 0: id 0 is given out only once, to the first
    // message.
    EXPECT_EQ(1, ids[65001]);
    EXPECT_EQ(2, ids[65002]);
    EXPECT_EQ(3, ids[65003]);
}

TEST_F(Link, AssignedIdsStayAndUseNoNumber)
{
    // The id given at the first send is stored in the message. 70000 bytes make two chunks, so the
    // test also sees whether each chunk wrongly takes a number of its own.
    Bytes payload = pattern(70000, 5);
    pluginMessage big;
    ASSERT_TRUE(big.appendDataPtr(payload.data(), 70000));
    std::vector<Chunk> first, again;
    ASSERT_TRUE(parseChunks(sendAndCollect(big), &first));
    ASSERT_TRUE(parseChunks(sendAndCollect(big), &again));
    ASSERT_EQ(2u, first.size());
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(0, big.mId) << "one id for all chunks of the message";
    for (const Chunk& c : first)
        EXPECT_EQ(0u, c.id);
    for (const Chunk& c : again)
        EXPECT_EQ(0u, c.id) << "a message sent twice keeps its id";

    pluginMessage reply;
    reply.mId = 4242;
    reply.mType = msgReturnValue;
    std::vector<Chunk> replyChunks;
    ASSERT_TRUE(parseChunks(sendAndCollect(reply), &replyChunks));
    EXPECT_EQ(4242u, replyChunks.at(0).id);
    EXPECT_EQ(4242, reply.mId);

    pluginMessage next;
    // big took 0 and the reply had 4242, so the next free number is 1.
    sendAndCollect(next);
    EXPECT_EQ(1, next.mId) << "neither the resend nor the reply used up a number";
}

TEST_F(Link, SendFailures)
{
    // Two of the sends below write to a peer that is gone; SIGPIPE would end the test before
    // writeMessage() could return.
    IgnoreSigpipe ignore;
    int fds[2];
    makePipe(fds);
    close(fds[0]);
    pluginMessage m;
    ASSERT_TRUE(m.appendUint32(1));
    EXPECT_EQ(transferClosed, transceiver->writeMessage(m, fds[1])) << "reader gone: EPIPE";
    close(fds[1]);

    int other[2];
    makePipe(other);
    // The read end of a pipe refuses to be written to, although both ends are open. This must not
    // be reported as a closed peer.
    EXPECT_EQ(transferIoError, transceiver->writeMessage(m, other[0])) << "not open for writing";
    close(other[0]);
    close(other[1]);

    int sockets[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
    close(sockets[1]);
    EXPECT_EQ(transferClosed, transceiver->writeMessage(m, sockets[0])) << "peer gone";
    close(sockets[0]);
}

// Short writes and retries: a small pipe drained slowly by a child process
// that checks what it receives with a transceiver of its own.
TEST_F(Link, ShortWritesAreContinued)
{
    struct Case {
        const char* name;
        bool nonBlocking; // EAGAIN, retried at once
        bool signals;     // EINTR and writes cut short by signals
    };
    const Case cases[] = {{"non-blocking writer", true, false}, {"blocking writer under signals", false, true}};
    IgnoreSigpipe ignore; // a reader that gives up shows as a failed send
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        // The message is about 250 KB and the pipe holds only 4096 bytes, so the writer finds it
        // full many times over and must go on from the middle of items and headers.
        makePipe(fds, 4096);
        Bytes payload = pattern(250000, 9);
        pluginMessage m;
        m.mType = msgNpnWrite;
        m.mId = 321;
        for (size_t at = 0; at < payload.size(); at += 5000)
            ASSERT_TRUE(m.appendDataPtr(&payload[at], 5000));

        pid_t reader = fork();
        if (reader == 0) {
            // With its own copy of the write end open, the child would never see the end of the
            // stream if the parent stopped early.
            close(fds[1]);
            // Start late, so that the writer first finds the pipe full.
            usleep(20000);
            messageTransceiver in(fds[0], -1);
            pluginMessage* got = nullptr;
            // The exit status tells the faults apart: 2 means the message could not be read, 3
            // that it arrived but differs.
            if (in.readMessage(&got, 10) != transferOk)
                _exit(2);
            _exit(got->mId == 321 && got->mType == msgNpnWrite && payloadOf(*got) == payload ? 0 : 3);
        }
        // Once the parent's copy is closed, a reader that exits early makes the next write fail
        // instead of blocking for good.
        close(fds[0]);
        if (c.nonBlocking)
            fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        int result;
        {
            // The storm starts after the fork, and a child does not inherit the timer, so only the
            // writer is interrupted. It ends with this block, before the child is awaited.
            std::unique_ptr<SignalStorm> storm(c.signals ? new SignalStorm(200) : nullptr);
            result = transceiver->writeMessage(m, fds[1]);
            if (c.signals) {
                EXPECT_GT(SignalStorm::hits(), 0);
            }
        }
        EXPECT_EQ(transferOk, result);
        EXPECT_EQ(0, childStatus(reader));
        close(fds[1]);
    }
}

// ---- receiving ----

TEST_F(Link, RoundTripGivesOneContiguousItem)
{
    const size_t sizes[] = {0, 1, 3, 65500, 65501, 140000};
    unsigned id = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes payload = pattern(size, static_cast<uint32_t>(size) + 1);
        pluginMessage out;
        out.mType = msgNppWrite;
        out.mId = static_cast<int>(++id * 1000);
        // Several items are sent where the size allows: 140000 bytes go out as four items in three
        // chunks and must come back as one item. For size 0 the loop adds none, and the received
        // message has none either.
        for (size_t at = 0; at < size; at += 40000)
            ASSERT_TRUE(out.appendDataPtr(&payload[at], static_cast<int>(std::min<size_t>(40000, size - at))));
        // The test writes to the pipe its own transceiver reads from, so sender and reader meet in
        // one object.
        ASSERT_EQ(transferOk, transceiver->writeMessage(out, toHost));

        pluginMessage* in = nullptr;
        ASSERT_EQ(transferOk, transceiver->readMessage(&in, -3));
        ASSERT_NE(nullptr, in);
        EXPECT_EQ(static_cast<int>(id * 1000), in->mId);
        EXPECT_EQ(msgNppWrite, in->mType);
        EXPECT_EQ(static_cast<int>(size), in->getDataLength());
        EXPECT_EQ(payload, payloadOf(*in));
        EXPECT_EQ(size == 0 ? 0 : 1, itemCount(*in));
        if (size > 0) {
            EXPECT_TRUE(in->isDataContiguous(0, static_cast<int>(size)));
            unsigned char* data = in->getDataPtrOffset(0, nullptr);
            // The reader puts two zero bytes behind the payload, which the data length does not
            // count.
            EXPECT_EQ(0, data[size]);
            EXPECT_EQ(0, data[size + 1]);
        }
        EXPECT_EQ(in, transceiver->getMessageFiltered(msgNppWrite, static_cast<int>(id * 1000)))
            << "a received message is queued";
        EXPECT_TRUE(drain(hostRead).empty()) << "the whole message was consumed";
        delete in;
    }
}

TEST_F(Link, ThreeChunksLandInOneBuffer)
{
    // The first header says 9 bytes follow its 3, so one buffer of 12 can take the whole message;
    // the later chunks bring 4 and 5 bytes.
    Bytes wire = chunkOf(9, 9, msgNppWrite, bytesOf("abc")) + chunkOf(9, 5, msgContinuation, bytesOf("defg")) +
                 chunkOf(9, 0, msgContinuation, bytesOf("hijkl"));
    ASSERT_TRUE(writeAll(toHost, wire));
    pluginMessage* in = nullptr;
    ASSERT_EQ(transferOk, transceiver->readMessage(&in, -3));
    EXPECT_EQ(9, in->mId);
    EXPECT_EQ(msgNppWrite, in->mType);
    EXPECT_EQ(1, itemCount(*in));
    EXPECT_EQ(bytesOf("abcdefghijkl"), payloadOf(*in));
    EXPECT_TRUE(in->isDataContiguous(0, 12));
    delete in;
}

TEST_F(Link, BadHeadersQueueNothing)
{
    struct Case {
        const char* name;
        Bytes wire;
    };
    Bytes bad = chunkOf(1, 0, msgNppNew, bytesOf("x"));
    bad[3] = 'W';
    // Each wire breaks one rule. The pair of ids 5 and 0x105 has equal low bytes, so it catches a
    // reader that compares only those.
    const Case cases[] = {
        {"wrong magic", bad},
        {"lower-case magic",
         [] {
             Bytes b = chunkOf(1, 0, msgNppNew, {});
             b[0] = 'k';
             return b;
         }()},
        {"continuation of type 1",
         chunkOf(5, 2, msgNppNew, bytesOf("ab")) + chunkOf(5, 0, msgReturnValue, bytesOf("cd"))},
        {"continuation of the first chunk's type",
         chunkOf(5, 2, msgNppNew, bytesOf("ab")) + chunkOf(5, 0, msgNppNew, bytesOf("cd"))},
        {"continuation with another id",
         chunkOf(5, 2, msgNppNew, bytesOf("ab")) + chunkOf(6, 0, msgContinuation, bytesOf("cd"))},
        {"continuation id differing in the high byte",
         chunkOf(5, 2, msgNppNew, bytesOf("ab")) + chunkOf(0x105, 0, msgContinuation, bytesOf("cd"))},
        {"bad magic in a continuation",
         [] {
             Bytes second = chunkOf(5, 0, msgContinuation, bytesOf("cd"));
             second[1] = 'X';
             return chunkOf(5, 2, msgNppNew, bytesOf("ab")) + second;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused message may leave bytes unread in the pipe; they would spoil the next case.
        drain(hostRead);
        ASSERT_TRUE(writeAll(toHost, c.wire));
        // A pointer value that is never followed. If it is still there afterwards, readMessage()
        // did not touch the caller's pointer when it failed, not even to set it to null.
        pluginMessage* in = reinterpret_cast<pluginMessage*>(1);
        EXPECT_EQ(transferBadHeader, transceiver->readMessage(&in, -3));
        EXPECT_EQ(reinterpret_cast<pluginMessage*>(1), in) << "nothing stored";
        EXPECT_TRUE(queueIsEmpty());
    }
}

TEST_F(Link, EndOfFileInsideAMessage)
{
    struct Case {
        const char* name;
        Bytes wire;
    };
    // The first chunk takes 19 bytes (14 + 5) and the second 18 (14 + 4). The cut at 19 + 13
    // therefore stops one byte short of the second header.
    Bytes full = chunkOf(3, 4, msgNppNew, bytesOf("abcde")) + chunkOf(3, 0, msgContinuation, bytesOf("fghi"));
    const Case cases[] = {
        {"nothing at all", {}},
        {"inside the first header", Bytes(full.begin(), full.begin() + 5)},
        {"header without payload", Bytes(full.begin(), full.begin() + 14)},
        {"inside the first payload", Bytes(full.begin(), full.begin() + 16)},
        {"inside the second header", Bytes(full.begin(), full.begin() + 19 + 13)},
        {"inside the last payload", Bytes(full.begin(), full.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        makePipe(fds);
        ASSERT_TRUE(writeAll(fds[1], c.wire));
        // With the last write end closed the reader meets the end of the stream after the bytes
        // written. If it stayed open, the result would be a time-out.
        close(fds[1]);
        messageTransceiver reader(fds[0], -1);
        pluginMessage* in = nullptr;
        EXPECT_EQ(transferClosed, reader.readMessage(&in, -3));
        EXPECT_EQ(nullptr, in);
        EXPECT_EQ(nullptr, reader.getAndRemoveFirstMessage());
    }
}

TEST_F(Link, ReaderStopsAtTheEndOfEachMessage)
{
    Bytes payload = pattern(70000, 21);
    pluginMessage first;
    first.mType = msgNppWrite;
    first.mId = 40;
    ASSERT_TRUE(first.appendDataPtr(payload.data(), 70000));
    ASSERT_EQ(transferOk, transceiver->writeMessage(first, toHost));
    Bytes third = chunkOf(42, 0, msgNppWriteReady, bytesOf("yy"));
    // Two things follow the long message: a whole short one and only the first three bytes of the
    // header of message 42.
    Bytes tail = chunkOf(41, 0, msgNppDestroy, bytesOf("z")) + Bytes(third.begin(), third.begin() + 3);
    ASSERT_TRUE(writeAll(toHost, tail));

    pluginMessage* a = nullptr;
    pluginMessage* b = nullptr;
    pluginMessage* c = nullptr;
    ASSERT_EQ(transferOk, transceiver->readMessage(&a, -3));
    EXPECT_EQ(payload, payloadOf(*a));
    ASSERT_EQ(transferOk, transceiver->readMessage(&b, -3));
    EXPECT_EQ(41, b->mId);
    EXPECT_EQ(bytesOf("z"), payloadOf(*b));
    // The start of the next header may have been read with this message: it
    // is kept, counts as input, and the message is whole once the rest comes.
    EXPECT_EQ(1, transceiver->timeoutRead(hostRead, -3));
    ASSERT_TRUE(writeAll(toHost, Bytes(third.begin() + 3, third.end())));
    ASSERT_EQ(transferOk, transceiver->readMessage(&c, -3));
    EXPECT_EQ(42, c->mId);
    EXPECT_EQ(msgNppWriteReady, c->mType);
    EXPECT_EQ(bytesOf("yy"), payloadOf(*c));
    // Everything read ahead has been used: no byte beyond the third message is kept.
    EXPECT_FALSE(transceiver->hasBufferedInput());
    EXPECT_EQ(a, transceiver->getAndRemoveFirstMessage()) << "queued in arrival order";
    EXPECT_EQ(b, transceiver->getAndRemoveFirstMessage());
    EXPECT_EQ(c, transceiver->getAndRemoveFirstMessage());
    delete a;
    delete b;
    delete c;
}

// Headers whose counts disagree with each other: the reader trusts every
// header and never runs past what the current one announces.
TEST_F(Link, HeadersThatDisagree)
{
    struct Case {
        const char* name;
        Bytes wire;
        std::vector<Bytes> items;
    };
    // A buffer is sized from the current header as payload plus remaining, and a chunk that does
    // not fit opens a new one. In the second case the first buffer holds 3 + 2 bytes, so the 5
    // bytes "defgh" do not fit; the new one holds 5 + 4, and "ijkl" fills it.
    const Case cases[] = {
        {"continuation larger than promised: a second item",
         chunkOf(2, 2, msgNppWrite, bytesOf("abc")) + chunkOf(2, 0, msgContinuation, bytesOf("defgh")),
         {bytesOf("abc"), bytesOf("defgh")}},
        {"overflow, then a chunk that fits the new buffer",
         chunkOf(2, 2, msgNppWrite, bytesOf("abc")) + chunkOf(2, 4, msgContinuation, bytesOf("defgh")) +
             chunkOf(2, 0, msgContinuation, bytesOf("ijkl")),
         {bytesOf("abc"), bytesOf("defghijkl")}},
        {"first chunk without payload, then more than promised",
         chunkOf(2, 1, msgNppWrite, {}) + chunkOf(2, 0, msgContinuation, bytesOf("xyz")),
         {bytesOf("xyz")}},
        {"remaining 0 in a later chunk ends the message early",
         chunkOf(2, 100, msgNppWrite, bytesOf("ab")) + chunkOf(2, 0, msgContinuation, bytesOf("cde")),
         {bytesOf("abcde")}},
        {"length field 0 carries no payload", rawChunk(2, 0, 0, msgNppWrite, {}), {}},
        {"length field 1 carries no payload", rawChunk(2, 0, 1, msgNppWrite, {}), {}},
        {"empty continuation",
         chunkOf(2, 3, msgNppWrite, bytesOf("ab")) + chunkOf(2, 0, msgContinuation, {}),
         {bytesOf("ab")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sound message right behind the odd one shows whether the reader took a byte too many
        // or too few.
        Bytes follower = chunkOf(77, 0, msgQuit, bytesOf("q"));
        ASSERT_TRUE(writeAll(toHost, c.wire + follower));
        pluginMessage* in = nullptr;
        ASSERT_EQ(transferOk, transceiver->readMessage(&in, -3));
        EXPECT_EQ(2, in->mId);
        std::vector<Bytes> items;
        void* data = nullptr;
        int length = 0;
        for (int i = 0; in->getDataIndexed(i, &data, &length); ++i) {
            unsigned char* p = static_cast<unsigned char*>(data);
            items.emplace_back(p, p + length);
            EXPECT_EQ(0, p[length]) << "guard bytes after item " << i;
            EXPECT_EQ(0, p[length + 1]);
        }
        EXPECT_EQ(c.items, items);
        // Each item has its own buffer, so a range over both cannot be contiguous.
        if (c.items.size() > 1) {
            EXPECT_FALSE(in->isDataContiguous(0, in->getDataLength()));
        }
        delete in;

        pluginMessage* next = nullptr;
        ASSERT_EQ(transferOk, transceiver->readMessage(&next, -3)) << "the next message is intact";
        EXPECT_EQ(77, next->mId);
        EXPECT_EQ(bytesOf("q"), payloadOf(*next));
        delete next;
    }
}

TEST_F(Link, SizesBeyondOneBufferAreRefused)
{
    struct Case {
        const char* name;
        uint32_t remaining;
        unsigned length;
    };
    // The sum must be checked in more than 32 bits: 0xffffffff + 65533 would wrap to the
    // harmless-looking 65532. In the second case payload and remaining make 0x7ffffffe, and only
    // the two guard bytes push the buffer past the largest int.
    const Case cases[] = {
        {"4 GiB announced", 0xffffffffu, 65535},
        {"just past a 32-bit buffer", 0x7fffffffu - 2 - 65533 + 1, 65535},
        {"2 GiB in remaining alone", 0x80000000u, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No payload follows the header, so the refusal has to come from the header alone, before
        // anything is allocated or awaited.
        ASSERT_TRUE(writeAll(toHost, rawChunk(1, c.remaining, c.length, msgNppWrite, {})));
        pluginMessage* in = nullptr;
        EXPECT_EQ(transferNoMemory, transceiver->readMessage(&in, -3));
        EXPECT_EQ(nullptr, in);
        EXPECT_TRUE(queueIsEmpty());
        EXPECT_TRUE(drain(hostRead).empty());
    }
}

TEST_F(Link, UnterminatedStringEndsInsideTheBuffer)
{
    // Received payloads are followed by zero bytes, so a string reader that
    // relies on a NUL stops inside the buffer even when the sender left it out.
    const Bytes wires[] = {
        chunkOf(1, 0, msgNpnStatus, bytesOf("abc")),
        chunkOf(1, 2, msgNpnStatus, bytesOf("a")) + chunkOf(1, 0, msgContinuation, bytesOf("bc")),
    };
    for (const Bytes& wire : wires) {
        ASSERT_TRUE(writeAll(toHost, wire));
        pluginMessage* in = nullptr;
        ASSERT_EQ(transferOk, transceiver->readMessage(&in, -3));
        ASSERT_EQ(3, in->getDataLength());
        const char* text = reinterpret_cast<const char*>(in->getDataPtrOffset(0, nullptr));
        EXPECT_EQ(3u, strlen(text));
        // strlen() has already found a zero at text[3]; this is the second guard byte.
        EXPECT_EQ(0, text[4]);
        delete in;
    }
}

TEST_F(Link, SocketpairCarriesBothDirections)
{
    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s));
    // Each side gives its one descriptor for both reading and writing.
    messageTransceiver host(s[0], s[0]);
    messageTransceiver browser(s[1], s[1]);

    Bytes payload = pattern(70000, 2);
    pluginMessage request;
    request.mType = msgNpnGetUrl;
    ASSERT_TRUE(request.appendDataPtr(payload.data(), 70000));
    // Nobody reads yet while this is written, so the two chunks, 70028 bytes with their headers,
    // have to fit into the socket's buffer.
    ASSERT_EQ(transferOk, host.writeMessage(request, host.writeFd()));
    pluginMessage* got = nullptr;
    ASSERT_EQ(transferOk, browser.readMessage(&got, -3));
    EXPECT_EQ(payload, payloadOf(*got));
    EXPECT_EQ(1, itemCount(*got));

    pluginMessage reply;
    // A reply carries the id of its request, which is how the asking side can match the two.
    reply.mId = got->mId;
    reply.mType = msgReturnValue;
    ASSERT_TRUE(reply.appendUint16(0));
    ASSERT_EQ(transferOk, browser.writeMessage(reply, browser.writeFd()));
    pluginMessage* answer = nullptr;
    ASSERT_EQ(transferOk, host.readMessage(&answer, -3));
    EXPECT_EQ(request.mId, answer->mId);
    EXPECT_EQ(msgReturnValue, answer->mType);
    EXPECT_EQ(2, answer->getDataLength());
}

// A terminal refuses reads that must not block, so every read waits first;
// the message still arrives whole when its second half comes later.
TEST_F(Link, DescriptorWithoutNonBlockingReadsWaitsFirst)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    struct termios raw;
    ASSERT_EQ(0, tcgetattr(terminal, &raw));
    // In its normal mode a terminal collects lines, echoes and changes some bytes, which would
    // damage binary chunks.
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(terminal, TCSANOW, &raw));

    messageTransceiver host(terminal, -1);
    Bytes payload = pattern(300, 5);
    Bytes wire = chunkOf(21, 0, msgNppWrite, payload);
    // The first 20 bytes are the header and 6 of the 300 payload bytes; the child brings the other
    // 294 after 150 ms, so the reader must wait in the middle of the payload.
    ASSERT_TRUE(writeAll(master, Bytes(wire.begin(), wire.begin() + 20)));
    pid_t writer = writeLater(master, Bytes(wire.begin() + 20, wire.end()), 150);
    pluginMessage* in = nullptr;
    ASSERT_EQ(transferOk, host.readMessage(&in, 30));
    EXPECT_EQ(0, childStatus(writer));
    EXPECT_EQ(21, in->mId);
    EXPECT_EQ(payload, payloadOf(*in));
    EXPECT_EQ(0, host.timeoutRead(terminal, -3)) << "nothing beyond the message was taken";
    close(master);
}

// ---- waiting ----

TEST_F(Link, NoWaitTimesOutAtOnceAndDiscardsThePartialMessage)
{
    pluginMessage* in = nullptr;
    EXPECT_EQ(0, transceiver->timeoutRead(hostRead, -3));
    EXPECT_EQ(transferTimeout, transceiver->readMessage(&in, -3));

    Bytes whole = chunkOf(8, 0, msgNppNew, bytesOf("abcdef"));
    // The cuts fall inside the header, right after it, and two bytes into the payload of six.
    const size_t cuts[] = {7, 14, 16};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(writeAll(toHost, Bytes(whole.begin(), whole.begin() + cut)));
        EXPECT_EQ(transferTimeout, transceiver->readMessage(&in, -3));
        EXPECT_EQ(nullptr, in);
        EXPECT_TRUE(queueIsEmpty());
        // Takes out whatever the failed read left in the pipe, so that the next case starts with
        // its own header.
        drain(hostRead);
    }
    ASSERT_TRUE(writeAll(toHost, whole));
    EXPECT_GT(transceiver->timeoutRead(hostRead, -3), 0) << "readable needs no wait";
}

// Which time-out each code selects, on a clock the test drives: data comes
// 150 ms into every wait. A code that waits sees it, after those 150 ms; one
// that does not wait returns at once with nothing.
TEST_F(Link, TimeoutCodes)
{
    struct Case {
        const char* name;
        int code;
        int startup;
        int response;
        bool seesData;
    };
    const int kLong = 30; // seconds
    // Each case sets one time-out to 30 seconds and the other to 0, so a code that picks the wrong
    // one gives the opposite result.
    const Case cases[] = {
        {"-2 is the response time-out", -2, 0, kLong, true},
        {"-2 is not the start-up time-out", -2, kLong, 0, false},
        {"-1 is the start-up time-out", -1, kLong, 0, true},
        {"-1 is not the response time-out", -1, 0, kLong, false},
        {"-3 does not wait", -3, kLong, kLong, false},
        {"other negative codes do not wait", -100, kLong, kLong, false},
        {"seconds", kLong, 0, 0, true},
        {"zero seconds", 0, kLong, kLong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        makePipe(fds);
        gStartupTimeout = c.startup;
        gResponseTimeout = c.response;
        drivenClock clock;
        transceiver->setClock(&clock);
        // The data comes when the driven clock reaches 150 ms, which happens only if the call
        // waits; no real time has to pass.
        clock.after(150, [&] { ASSERT_TRUE(writeAll(fds[1], bytesOf("x"))); });
        const long long start = clock.nowMs();
        const int ready = transceiver->timeoutRead(fds[0], c.code);
        const long long took = clock.nowMs() - start;
        EXPECT_EQ(c.seesData, ready > 0) << "returned " << ready;
        EXPECT_GE(ready, 0);
        // The clock moves only in steps, so the time can be compared exactly and needs no
        // tolerance.
        EXPECT_EQ(took, c.seesData ? 150 : 0) << "it waited";
        // The transceiver must let go of the clock before the clock is destroyed at the end of
        // this round.
        transceiver->setClock(nullptr);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST_F(Link, ResponseTimeoutEndsARead)
{
    // The two time-outs are far apart, so exactly 1000 ms on the clock shows that code -2 chose
    // the response one.
    gResponseTimeout = 1;
    gStartupTimeout = 600;
    drivenClock clock;
    transceiver->setClock(&clock);
    const long long start = clock.nowMs();
    pluginMessage* in = nullptr;
    EXPECT_EQ(transferTimeout, transceiver->readMessage(&in, -2));
    EXPECT_EQ(nullptr, in);
    EXPECT_EQ(clock.nowMs() - start, 1000) << "not the response time-out";
    transceiver->setClock(nullptr);
}

// Signals cut a wait short twice (at the clock's steps the wait really
// blocks, until the stream of signals interrupts it); it goes on with the
// time that is left and takes the message that comes after them.
TEST_F(Link, InterruptedWaitContinuesWithTheTimeLeft)
{
    Bytes wire = chunkOf(12, 3, msgNppNew, bytesOf("ab")) + chunkOf(12, 0, msgContinuation, bytesOf("cde"));
    drivenClock clock;
    transceiver->setClock(&clock);
    clock.after(
        100, [] {}, 10000);
    clock.after(
        200, [] {}, 10000);
    clock.after(300, [&] { ASSERT_TRUE(writeAll(toHost, wire)); });
    int result;
    pluginMessage* in = nullptr;
    {
        // The storm runs in real time, every 5 ms, while the deadline runs on the driven clock.
        SignalStorm storm(5000);
        result = transceiver->readMessage(&in, 10);
        EXPECT_GT(SignalStorm::hits(), 0) << "the wait was interrupted";
    }
    transceiver->setClock(nullptr);
    // All three steps have run, so the message was taken at 300 ms and not by a wait that ended
    // before.
    EXPECT_EQ(0u, clock.pending());
    ASSERT_EQ(transferOk, result);
    EXPECT_EQ(bytesOf("abcde"), payloadOf(*in));
    delete in;
}

// Interrupted waits end at the deadline all the same, not a time-out after
// the last signal. In a child process, so that a wait that never ends fails
// instead of stalling the suite.
TEST_F(Link, InterruptedWaitEndsAtTheDeadline)
{
    gResponseTimeout = 1;
    // The child gets copies of the pointer and the number and uses its own copy of the fixture's
    // transceiver; the parent's is left unchanged.
    messageTransceiver* t = transceiver.get();
    int fd = hostRead;
    int status = inChild(
        [t, fd] {
            drivenClock clock;
            t->setClock(&clock);
            SignalStorm storm(5000);
            // The last interruption comes at 600 ms. A wait that began its full second anew after
            // each signal would end at 1600 and not at 1000.
            clock.after(
                300, [] {}, 10000);
            clock.after(
                600, [] {}, 10000);
            long long start = clock.nowMs();
            if (t->timeoutRead(fd, -2) != 0)
                return 1;
            if (clock.nowMs() - start != 1000)
                return 4;
            // The same through readMessage(): starting over after this step would end at 1300 ms.
            clock.after(
                300, [] {}, 10000);
            start = clock.nowMs();
            pluginMessage* in = nullptr;
            if (t->readMessage(&in, -2) != transferTimeout)
                return 2;
            if (clock.nowMs() - start != 1000)
                return 5;
            // Without a single signal the test would have shown nothing, so that counts as a fault
            // of its own. The clock is not taken back from the transceiver, as the child ends by
            // _exit and never uses it again.
            return SignalStorm::hits() > 0 ? 0 : 3;
        },
        20);
    EXPECT_EQ(0, status) << "-1: the wait did not end; 4, 5: not at the deadline";
}

// A message written in small pieces with pauses, under a stream of signals:
// waits and reads that are cut short are resumed and the message is whole.
TEST_F(Link, SlowSenderUnderSignals)
{
    Bytes payload = pattern(150000, 17);
    pluginMessage out;
    out.mType = msgNppWrite;
    out.mId = 99;
    ASSERT_TRUE(out.appendDataPtr(payload.data(), 150000));
    // The message goes through a separate pipe first, only to get its framed bytes: 150000 of
    // payload and three headers, 150042 in all.
    int staging[2];
    makePipe(staging);
    ASSERT_EQ(transferOk, transceiver->writeMessage(out, staging[1]));
    Bytes wire = drain(staging[0]);
    close(staging[0]);
    close(staging[1]);

    pid_t writer = fork();
    if (writer == 0) {
        // The pieces of 7001 bytes take no heed of chunks; 22 of them with 2 ms pauses keep the
        // reader waiting again and again inside the message.
        for (size_t at = 0; at < wire.size(); at += 7001) {
            Bytes piece(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 7001));
            if (!writeAll(toHost, piece))
                _exit(1);
            usleep(2000);
        }
        _exit(0);
    }
    pluginMessage* in = nullptr;
    int result;
    {
        // Started after the fork, so the writer runs undisturbed and only the reader's waits and
        // reads are interrupted.
        SignalStorm storm(500);
        result = transceiver->readMessage(&in, 10);
    }
    EXPECT_EQ(0, childStatus(writer));
    ASSERT_EQ(transferOk, result);
    EXPECT_EQ(payload, payloadOf(*in));
    EXPECT_EQ(1, itemCount(*in));
    delete in;
}

// ---- descriptors ----

TEST_F(Link, HighDescriptorNumbersWork)
{
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The limit is one above the highest number allowed, so descriptor 1500 needs at least 1501.
    // That number lies beyond the 1024 that select() can handle with glibc.
    if (limit.rlim_cur <= 1500) {
        if (limit.rlim_max <= 1500)
            GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = 1501;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    int fds[2];
    makePipe(fds);
    ASSERT_EQ(1500, dup2(fds[0], 1500));
    close(fds[0]);
    // The transceiver owns descriptor 1500 and closes it at the end of the test; only the write
    // end is closed by hand.
    messageTransceiver high(1500, -1);
    EXPECT_EQ(0, high.timeoutRead(1500, -3));
    ASSERT_TRUE(writeAll(fds[1], chunkOf(3, 0, msgNppNew, bytesOf("hi"))));
    pluginMessage* in = nullptr;
    ASSERT_EQ(transferOk, high.readMessage(&in, 5));
    EXPECT_EQ(bytesOf("hi"), payloadOf(*in));
    close(fds[1]);
}

TEST_F(Link, ReadFailures)
{
    // A descriptor that is not open: the wait fails.
    pluginMessage* in = nullptr;
    {
        int fds[2];
        makePipe(fds);
        close(fds[0]);
        close(fds[1]);
        messageTransceiver closed(fds[0], -1);
        EXPECT_EQ(-1, closed.timeoutRead(fds[0], 1));
        EXPECT_EQ(transferIoError, closed.readMessage(&in, 1));
        // A negative number has to fail too. poll() by itself ignores such an entry and would just
        // run into the time-out.
        EXPECT_EQ(-1, closed.timeoutRead(-1, 1));
    }

    // Readable, but read refuses: a directory.
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Waiting on a directory does not block, but read() on it fails, so this error comes from the
    // read and not from the wait as above.
    ASSERT_GE(dir, 0);
    messageTransceiver directory(dir, -1);
    EXPECT_EQ(transferIoError, directory.readMessage(&in, 1));
    EXPECT_EQ(nullptr, in);
}

TEST_F(Link, DestructionClosesBothDescriptorsAndFreesTheQueue)
{
    ASSERT_TRUE(
        writeAll(toHost, chunkOf(1, 0, msgNppNew, bytesOf("one")) + chunkOf(2, 0, msgNppNew, bytesOf("two"))));
    pluginMessage* a = nullptr;
    pluginMessage* b = nullptr;
    ASSERT_EQ(transferOk, transceiver->readMessage(&a, -3));
    ASSERT_EQ(transferOk, transceiver->readMessage(&b, -3));
    // One of the two queued messages is also held, so the destructor has to deal with a hold as
    // well as with the plain queue.
    ASSERT_TRUE(transceiver->holdMessageFiltered(msgNppNew, 1));
    ASSERT_TRUE(isOpen(hostRead));
    ASSERT_TRUE(isOpen(hostWrite));
    // The messages are not deleted by the test: what is still queued belongs to the transceiver.
    // TearDown() later resets an empty pointer, which does nothing.
    transceiver.reset(); // the leak checker watches a, b and the hold
    EXPECT_FALSE(isOpen(hostRead));
    EXPECT_FALSE(isOpen(hostWrite));
}
