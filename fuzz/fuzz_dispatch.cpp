// Runs the host's whole request path in this process: framing, the inbound
// queue, dispatch, the instance, stream and window records and the plugin's
// calls back to the browser, with the recording test plugin loaded.
//
// An input is a run of messages, each
//   u16 type selector, u16 id, u16 payload length, payload
// (little-endian; the length is cut to what is left). A selector that is a
// browser request code or 1 (a reply) is taken as it is; one with the top
// bit set is any code (its low 15 bits; 3, the quit request, becomes 128);
// any other picks one of the request codes. The messages are framed with
// valid chunk headers and all written into the host's read pipe before the
// host runs, so the plugin's calls to the browser take their replies from
// later messages of the same input.
//
// Ids and notify tokens the host hands out depend on everything run before,
// so the input gives them relative to this input's start: the id of a reply
// (type 1) is the host's next request id plus (id % 64), and a non-zero
// notify value in msgNppNewStream or msgNppUrlNotify is the next token plus
// ((value - 1) % 64). A thread reads what the host writes and follows both
// counters.
//
// The recording plugin is scripted by the embed parameters of msgNppNew. The
// actions that would end or stall the fuzzer (crash, hang, spawn a program,
// write gigabytes) are defused in the payload before it is sent; every other
// action runs as scripted. The plugin is loaded as the host loads it and
// sees the host's own records: the host must keep every record a plugin call
// uses alive until that call has returned, whatever the browser destroys
// meanwhile.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "wire/framing.h"
#include "wire/littleendian.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// Far from anything the fuzzer's own descriptors use.
const int kHostReadFd = 200;
const int kHostWriteFd = 201;

// What one input may put into the host's read pipe; the pipe is made larger.
const size_t kMaxInputBytes = 512 * 1024;
const int kReplyIdSpan = 64;
const uint32_t kTokenSpan = 64;

int gToHost = -1;   // our end of the host's read pipe
int gFromHost = -1; // our end of the host's write pipe

// --- following the host's output -------------------------------------------

std::mutex gMutex;
std::condition_variable gSynced;
unsigned gSyncsSeen = 0;
int gNextHostId = 0;     // the id the host gives its next request
uint32_t gLastToken = 0; // the last notify token the host sent

bool readFully(int fd, unsigned char* to, size_t count)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, to + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads the host's chunks and our sync markers, which we write into the same
// pipe after the host's writes of an input are done.
void drainHostOutput()
{
    static unsigned char payload[65536];
    bool inMessage = false;
    for (;;) {
        unsigned char header[kFrameHeaderBytes];
        if (!readFully(gFromHost, header, kFrameHeaderBytes))
            return;
        if (memcmp(header, "SYNC", 4) == 0) {
            std::lock_guard<std::mutex> lock(gMutex);
            ++gSyncsSeen;
            gSynced.notify_all();
            continue;
        }
        chunkHeader chunk;
        if (!readChunkHeader(header, &chunk)) {
            fprintf(stderr, "fuzz_dispatch: the host wrote a chunk without the magic\n");
            abort();
        }
        const int id = chunk.id;
        const uint32_t remaining = chunk.remaining;
        const uint32_t length = chunk.length;
        const int type = chunk.type;
        const size_t size = length > 2 ? length - 2 : 0;
        if (!readFully(gFromHost, payload, size))
            return;
        if (!inMessage && type != msgReturnValue) {
            std::lock_guard<std::mutex> lock(gMutex);
            gNextHostId = id + 1 > messageTransceiver::kMaxId ? id + 1 - messageTransceiver::kMaxId : id + 1;
            if ((type == msgNpnGetUrlNotify || type == msgNpnPostUrlNotify) && size >= 6) {
                const uint32_t token = loadLe32(payload + 2);
                if (token)
                    gLastToken = token;
            }
        }
        inMessage = remaining != 0;
    }
}

// Waits until the drain thread has read everything the host wrote so far.
void syncWithHostOutput()
{
    unsigned char marker[kFrameHeaderBytes] = {'S', 'Y', 'N', 'C'};
    std::unique_lock<std::mutex> lock(gMutex);
    const unsigned target = gSyncsSeen + 1;
    lock.unlock();
    if (write(kHostWriteFd, marker, sizeof marker) != static_cast<ssize_t>(sizeof marker))
        abort();
    lock.lock();
    gSynced.wait(lock, [&] { return gSyncsSeen >= target; });
}

// --- the queue's service ----------------------------------------------------
// A wait that took its reply has timerHandlePendingMessages run by the
// toolkit, as a timer of no delay. No toolkit loop runs here, so those are kept and run after each
// input instead of piling up in the application context.

std::vector<std::pair<XtTimerCallbackProc, XtPointer>> gHostQueueServices;

void runHostQueueServices()
{
    while (!gHostQueueServices.empty()) {
        std::vector<std::pair<XtTimerCallbackProc, XtPointer>> due;
        due.swap(gHostQueueServices);
        for (auto& w : due) {
            XtIntervalId id = 0;
            w.first(w.second, &id);
        }
    }
}

// --- building an input -----------------------------------------------------

bool isBrowserRequest(int type)
{
    switch (type) {
    case msgReturnValue:
    case msgNppDestroy:
    case msgNppDestroyStream:
    case msgNppNew:
    case msgNppNewStream:
    case msgNppSetWindow:
    case msgNppStreamAsFile:
    case msgNppUrlNotify:
    case msgNppWrite:
    case msgNppWriteReady: return true;
    default: return false;
    }
}

int messageTypeOf(uint32_t selector)
{
    static const int kTypes[] = {msgReturnValue,  msgNppDestroy,   msgNppDestroyStream, msgNppNew,
                                 msgNppNewStream, msgNppSetWindow, msgNppStreamAsFile,  msgNppUrlNotify,
                                 msgNppWrite,     msgNppWriteReady};
    if (isBrowserRequest(static_cast<int>(selector)))
        return static_cast<int>(selector);
    if (selector & 0x8000) {
        const int type = static_cast<int>(selector & 0x7fff);
        return type == msgQuit ? msgUnset : type;
    }
    return kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];
}

void replaceAll(std::vector<unsigned char>& bytes, const char* word, size_t at, char with)
{
    const size_t n = strlen(word);
    for (size_t i = 0; i + n <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], word, n) == 0)
            bytes[i + at] = static_cast<unsigned char>(with);
    }
}

// Keeps the recording plugin's script from ending or stalling the fuzzer:
// no crash, hang or spawn, and every write action's size field at most four
// characters (9999 bytes).
void defuseScript(std::vector<unsigned char>& payload)
{
    replaceAll(payload, "crash", 4, '_');
    replaceAll(payload, "hang", 3, '_');
    replaceAll(payload, "spawn", 4, '_');
    static const char kWrite[] = "write:";
    const size_t n = sizeof kWrite - 1;
    for (size_t i = 0; i + n <= payload.size(); ++i) {
        if (memcmp(&payload[i], kWrite, n) != 0)
            continue;
        size_t field = 0;
        size_t at = i + n;
        while (at < payload.size() && payload[at] != ':' && payload[at] != ';' && payload[at] != 0) {
            if (++field > 4) {
                payload[at] = ';';
                break;
            }
            ++at;
        }
    }
}

uint32_t relativeToken(uint32_t value, uint32_t nextToken)
{
    if (value == 0)
        return 0;
    uint32_t token = nextToken + (value - 1) % kTokenSpan;
    return token == 0 ? 1 : token;
}

void frame(std::vector<unsigned char>& out, int id, int type, const std::vector<unsigned char>& payload)
{
    // One chunk whatever the size, unlike encodeMessage: a payload of more
    // than 65533 bytes gives a length field that has wrapped, which the
    // host has to cope with.
    chunkHeader chunk;
    chunk.id = static_cast<uint16_t>(id);
    chunk.length = static_cast<uint16_t>(payload.size() + 2);
    chunk.type = static_cast<uint16_t>(type);
    unsigned char header[kFrameHeaderBytes];
    writeChunkHeader(header, chunk);
    out.insert(out.end(), header, header + kFrameHeaderBytes);
    out.insert(out.end(), payload.begin(), payload.end());
}

// --- set-up ---------------------------------------------------------------------

int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

void quietXtWarning(String, String, String, String, String*, Cardinal*) {}

void makePipe(int hostEnd, bool hostReads, int* ourEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const int host = hostReads ? fds[0] : fds[1];
    *ourEnd = hostReads ? fds[1] : fds[0];
    if (dup2(host, hostEnd) != hostEnd)
        abort();
    close(host);
}

} // namespace

extern "C" XtIntervalId XtAppAddTimeOut(XtAppContext app, unsigned long interval, XtTimerCallbackProc proc,
                                        XtPointer client)
{
    if (proc == timerHandlePendingMessages) {
        gHostQueueServices.emplace_back(proc, client);
        return static_cast<XtIntervalId>(gHostQueueServices.size());
    }
    using realFn = XtIntervalId (*)(XtAppContext, unsigned long, XtTimerCallbackProc, XtPointer);
    static realFn real = reinterpret_cast<realFn>(dlsym(RTLD_NEXT, "XtAppAddTimeOut"));
    return real(app, interval, proc, client);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "fuzz_dispatch: needs an X server (DISPLAY)\n");
        exit(1);
    }
    // Browsers start their hosts with SIGPIPE ignored (hostLaunch does), and
    // the host keeps what it inherits; so does this process. A plugin's write
    // to a helper that has gone then fails with EPIPE, as in a real host.
    signal(SIGPIPE, SIG_IGN);
    XSetErrorHandler(ignoreXError);
    static int argc = 1;
    static char name[] = "fuzz_dispatch";
    static char* argv[] = {name, nullptr};
    initMotif(&argc, argv);
    XtAppSetWarningMsgHandler(appContext, quietXtWarning);

    makePipe(kHostReadFd, true, &gToHost);
    makePipe(kHostWriteFd, false, &gFromHost);
    fcntl(gToHost, F_SETFL, O_NONBLOCK);
    plugin.setSockets(kHostReadFd, kHostWriteFd);
    // A wait with nothing left to read ends at once.
    gResponseTimeout = 0;
    if (!plugin.open(KELVO_RECORDING_PLUGIN)) {
        fprintf(stderr, "fuzz_dispatch: cannot load %s\n", KELVO_RECORDING_PLUGIN);
        exit(1);
    }
    std::thread(drainHostOutput).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int nextHostId;
    uint32_t nextToken;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        nextHostId = gNextHostId;
        nextToken = gLastToken + 1;
    }

    struct request {
        int type;
        int id;
        std::vector<unsigned char> payload;
    };
    std::vector<request> requests;
    std::set<int> instanceIds;
    size_t at = 0;
    while (at + 6 <= size) {
        const uint32_t selector = loadLe16(data + at);
        const uint32_t rawId = loadLe16(data + at + 2);
        size_t length = loadLe16(data + at + 4);
        at += 6;
        if (length > size - at)
            length = size - at;
        request r{messageTypeOf(selector), static_cast<int>(rawId),
                  std::vector<unsigned char>(data + at, data + at + length)};
        at += length;
        std::vector<unsigned char>& payload = r.payload;
        if (r.type == msgReturnValue) {
            r.id = nextHostId + static_cast<int>(rawId % kReplyIdSpan);
            if (r.id > messageTransceiver::kMaxId)
                r.id -= messageTransceiver::kMaxId;
        } else if (r.type == msgNppNew) {
            defuseScript(payload);
            const int instanceId = payload.size() >= 4 ? static_cast<int>(loadLe16(&payload[2])) : 0;
            instanceIds.insert(instanceId);
        } else if (r.type == msgNppUrlNotify && payload.size() >= 8) {
            storeLe32(&payload[4], relativeToken(loadLe32(&payload[4]), nextToken));
        } else if (r.type == msgNppNewStream && payload.size() >= 17) {
            storeLe32(&payload[13], relativeToken(loadLe32(&payload[13]), nextToken));
        }
        requests.push_back(std::move(r));
    }

    std::vector<unsigned char> wire;
    for (request& r : requests) {
        if (wire.size() + kFrameHeaderBytes + r.payload.size() > kMaxInputBytes)
            break;
        frame(wire, r.id, r.type, r.payload);
    }

    size_t written = 0;
    while (written < wire.size()) {
        ssize_t n = write(gToHost, wire.data() + written, wire.size() - written);
        if (n <= 0)
            abort(); // the pipe holds more than any input
        written += static_cast<size_t>(n);
    }

    // As the toolkit's input callback would, until the pipe is empty; the
    // plugin's waits inside take what they need from it themselves.
    for (;;) {
        int pending = 0;
        if (!plugin.transceiver()->hasBufferedInput() &&
            (ioctl(kHostReadFd, FIONREAD, &pending) != 0 || pending <= 0))
            break;
        plugin.readMessage();
        plugin.handlePendingMessages();
        runHostQueueServices();
    }

    // Nothing of this input may outlive it.
    for (int id : instanceIds) {
        while (plugin.findInstanceById(id))
            plugin.destroyInstance(id, nullptr);
    }
    runHostQueueServices();
    plugin.handlePendingMessages();

    Display* display = XtDisplay(shellWidget);
    XSync(display, False);
    while (XtAppPending(appContext) & XtIMXEvent)
        XtAppProcessEvent(appContext, XtIMXEvent);

    syncWithHostOutput();
    return 0;
}
