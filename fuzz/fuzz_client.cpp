// Feeds arbitrary host-to-browser bytes to the browser's client library. The
// bytes are written into a pipe, or into a socket pair, that a
// browserConnection reads (what it writes goes to /dev/null); the connection
// makes a fixed series of calls, each waiting for its reply out of the
// input, with handlers that call the host again from inside a wait; then it
// serves whatever is left until the input is drained. Every input runs four
// times: on a pipe and on a socket (whose reads take their own path), each
// with strict checks of the host's requests and without them.
//
// The calls and their message ids, for seeds: 0 msgNppNew (instance 1),
// 1 msgNppSetWindow, 2 msgNppNewStream (stream 1), 3 msgNppWriteReady,
// 4 msgNppWrite, 5 msgNppDestroyStream, 6 a round trip (msgNppWriteReady),
// 7 msgNppDestroy, 8 msgQuit. A request served inside a wait that makes a
// call of its own shifts the ids after it by one.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvo/browserconnection.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

// The whole input must fit the pipe, so that writing it never blocks; the
// pipe grows only for the inputs that need it.
size_t pipeCapacity(int writeFd, size_t need)
{
    int size = fcntl(writeFd, F_GETPIPE_SZ);
    if (size >= 0 && static_cast<size_t>(size) < need) {
        const int grown = fcntl(writeFd, F_SETPIPE_SZ, 1 << 20);
        if (grown > 0)
            size = grown;
    }
    return size > 0 ? static_cast<size_t>(size) : 0;
}

void setHandlers(browserConnection& c, int* depth)
{
    hostRequestHandlers& h = c.handlers();
    // A request served inside a wait calls the host again, as a browser's
    // handler may.
    h.getUrl = [&c, depth](const npnGetUrl& r) {
        if (*depth < 3) {
            ++*depth;
            int32_t ready = 0;
            c.nppWriteReady(r.instanceId, 1, &ready);
            --*depth;
        }
        return static_cast<NPError>(r.url.size() & 1);
    };
    h.postUrl = [](const npnPostUrl& r) { return static_cast<NPError>(r.data.size() & 1); };
    h.newStream = [](const npnNewStream& r) {
        return newStreamAnswer{NPERR_NO_ERROR, static_cast<uint16_t>(r.mimeType.size() + 2)};
    };
    h.write = [](const npnWrite& r) { return static_cast<int32_t>(r.data.size() / 2); };
    h.destroyStream = [](const npnDestroyStream& r) { return static_cast<NPError>(r.reason & 1); };
    h.requestRead = [](const npnRequestRead& r) { return static_cast<NPError>(r.ranges.size() & 1); };
    h.userAgent = [](const npnUserAgent&) { return std::string("fuzz/1"); };
    h.getValue = [](const npnGetValue& r) {
        return getValueAnswer{NPERR_NO_ERROR, byteVector(r.variable & 3, 1)};
    };
    h.status = [](const npnStatus& r) { (void)r.message.size(); };
}

// The same for a socket: what the writing end may have on the way.
size_t socketCapacity(int writeFd, size_t need)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(writeFd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    if (size >= 0 && static_cast<size_t>(size) / 2 < need) {
        const int asked = 1 << 20;
        setsockopt(writeFd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
        getsockopt(writeFd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    }
    // Less than the buffer: the system counts its bookkeeping in it too.
    return size > 0 ? static_cast<size_t>(size) / 4 : 0;
}

void runOnce(const uint8_t* data, size_t size, bool strict, bool onSocket)
{
    int fds[2];
    if (onSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 : pipe2(fds, O_CLOEXEC) != 0)
        return;
    const size_t capacity = onSocket ? socketCapacity(fds[1], size) : pipeCapacity(fds[1], size);
    if (size > capacity)
        size = capacity;
    // The writing end must not wait for the reader, which is this thread.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    for (size_t at = 0; at < size;) {
        const ssize_t n = write(fds[1], data + at, size - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    close(fds[1]);
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
        close(fds[0]);
        return;
    }

    browserConnection c(fds[0], sink);
    c.setTimeout(50);
    c.setStrictChecks(strict);
    c.setMessageLimit(1 << 20);
    c.startRecording("/dev/null");
    int depth = 0;
    setHandlers(c, &depth);
    int ends = 0;
    c.setEndObserver([&ends](const hostEndReport& r) { ends += r.describe().empty() ? 0 : 1; });

    uint16_t made = 0;
    c.nppNew(nppNewRequest{NP_EMBED, 1, "application/x-fuzz", {{"a", "b"}, {"c", std::nullopt}}, {}}, &made);
    NPError error = 0;
    c.nppSetWindow({1, 0x1234, 20, 10}, &error);
    nppNewStreamReply offered;
    c.nppNewStream({1, 1, 3, 0, true, 0, "text/plain", "http://f/"}, &offered);
    int32_t value = 0;
    c.nppWriteReady(1, 1, &value);
    nppWriteRequest w;
    w.instanceId = 1;
    w.streamId = 1;
    w.data = {'a', 'b', 'c'};
    c.nppWrite(w, &value);
    uint16_t destroyed = 0;
    c.nppDestroyStream(1, 1, 0, &destroyed);
    c.roundTrip();
    byteVector saved;
    c.nppDestroy(1, &saved);
    c.quit();
    for (int i = 0; i < 100000 && c.servePending() == callStatus::ok; ++i) {}
    if (ends > 1)
        __builtin_trap(); // an end is reported once
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (bool onSocket : {false, true}) {
        runOnce(data, size, true, onSocket);
        runOnce(data, size, false, onSocket);
    }
    return 0;
}
