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
// write gigabytes) are defused in the payload before it is sent.
//
// The host serves a destroy request for an instance even while a plugin call
// on it waits for the browser, and releases its NPP record then; a plugin
// must not touch the record once the browser call returns. The recording
// plugin does. So the plugin gets a stand-in NPP record of its own from a
// layer between the host's table and the plugin's: a destroy that arrives
// while a call on the instance runs reaches the plugin when the outermost
// call returns, and meanwhile the stand-in no longer leads to the host's
// instance. The host's own records are released as the host releases them,
// so a host that touches them after a plugin call still shows. The window
// record of NPP_SetWindow, which the host releases with the instance, is
// handed to the plugin as a copy for the same reason (see the report of
// that fault in tests/reentrantdestroy_test.cpp). A requestread action uses
// the stream of the running call, which a destroy served meanwhile may have
// released, so it is defused unless it is the first action of its script;
// so are write and destroystream, which use the instance's own stream.
#include <dlfcn.h>
#include <fcntl.h>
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

#include "motifwrapper/messagetransceiver.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"

namespace {

// Far from anything the fuzzer's own descriptors use.
const int kHostReadFd = 200;
const int kHostWriteFd = 201;

const int kHeaderSize = 14;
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
int gNextHostId = 0;       // the id the host gives its next request
uint32_t gLastToken = 0;   // the last notify token the host sent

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

uint32_t le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

uint32_t le32(const unsigned char* p)
{
    return le16(p) | (le16(p + 2) << 16);
}

// Reads the host's chunks and our sync markers, which we write into the same
// pipe after the host's writes of an input are done.
void drainHostOutput()
{
    static unsigned char payload[65536];
    bool inMessage = false;
    for (;;) {
        unsigned char header[kHeaderSize];
        if (!readFully(gFromHost, header, kHeaderSize))
            return;
        if (memcmp(header, "SYNC", 4) == 0) {
            std::lock_guard<std::mutex> lock(gMutex);
            ++gSyncsSeen;
            gSynced.notify_all();
            continue;
        }
        if (memcmp(header, "KELV", 4) != 0) {
            fprintf(stderr, "fuzz_dispatch: the host wrote a chunk without the magic\n");
            abort();
        }
        const int id = static_cast<int>(le16(header + 4));
        const uint32_t remaining = le32(header + 6);
        const uint32_t length = le16(header + 10);
        const int type = static_cast<int>(le16(header + 12));
        const size_t size = length > 2 ? length - 2 : 0;
        if (!readFully(gFromHost, payload, size))
            return;
        if (!inMessage && type != msgReturnValue) {
            std::lock_guard<std::mutex> lock(gMutex);
            gNextHostId = id + 1 > messageTransceiver::kMaxId ? id + 1 - messageTransceiver::kMaxId
                                                               : id + 1;
            if ((type == msgNpnGetUrlNotify || type == msgNpnPostUrlNotify) && size >= 6) {
                const uint32_t token = le32(payload + 2);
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
    unsigned char marker[kHeaderSize] = {'S', 'Y', 'N', 'C'};
    std::unique_lock<std::mutex> lock(gMutex);
    const unsigned target = gSyncsSeen + 1;
    lock.unlock();
    if (write(kHostWriteFd, marker, sizeof marker) != static_cast<ssize_t>(sizeof marker))
        abort();
    lock.lock();
    gSynced.wait(lock, [&] { return gSyncsSeen >= target; });
}

// --- work procedures --------------------------------------------------------
// A wait that took its reply registers workProcHandlePendingMessages with the
// toolkit. No toolkit loop runs here, so those are kept and run after each
// input instead of piling up in the application context.

std::vector<std::pair<XtWorkProc, XtPointer>> gHostWorkProcs;

void runHostWorkProcs()
{
    while (!gHostWorkProcs.empty()) {
        std::vector<std::pair<XtWorkProc, XtPointer>> due;
        due.swap(gHostWorkProcs);
        for (auto& w : due) {
            while (!w.first(w.second)) {
            }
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
    case msgNppWriteReady:
        return true;
    default:
        return false;
    }
}

int messageTypeOf(uint32_t selector)
{
    static const int kTypes[] = {msgReturnValue,  msgNppDestroy,      msgNppDestroyStream,
                                 msgNppNew,       msgNppNewStream,    msgNppSetWindow,
                                 msgNppStreamAsFile, msgNppUrlNotify, msgNppWrite,
                                 msgNppWriteReady};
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
// no crash, hang or spawn, every write action's size field at most four
// characters (9999 bytes), and requestread, write and destroystream only as
// the first action.
void defuseScript(std::vector<unsigned char>& payload)
{
    replaceAll(payload, "crash", 4, '_');
    replaceAll(payload, "hang", 3, '_');
    replaceAll(payload, "spawn", 4, '_');
    replaceAll(payload, ";requestread", 11, '_');
    replaceAll(payload, ";!requestread", 12, '_');
    // The instance's own stream goes with the instance too, so the actions
    // that use it come first or not at all.
    replaceAll(payload, ";write:", 5, '_');
    replaceAll(payload, ";!write:", 6, '_');
    replaceAll(payload, ";destroystream", 13, '_');
    replaceAll(payload, ";!destroystream", 14, '_');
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

void putLe16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char* p, uint32_t v)
{
    putLe16(p, v & 0xffff);
    putLe16(p + 2, v >> 16);
}

void frame(std::vector<unsigned char>& out, int id, int type, const std::vector<unsigned char>& payload)
{
    unsigned char header[kHeaderSize];
    memcpy(header, "KELV", 4);
    putLe16(header + 4, static_cast<uint32_t>(id));
    putLe32(header + 6, 0);
    putLe16(header + 10, static_cast<uint32_t>(payload.size() + 2));
    putLe16(header + 12, static_cast<uint32_t>(type));
    out.insert(out.end(), header, header + kHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
}

// --- the layer between the host and the plugin -----------------------------

NPPluginFuncs gPlugin; // the plugin's own table

struct standIn {
    NPP_t record;       // what the plugin sees
    NPWindow window;    // copies of the last window records
    NPSetWindowCallbackStruct wsInfo;
    int depth = 0;      // plugin calls on it now running
    bool destroying = false;
    bool destroyDue = false;
};

// The host's NPP record keeps the stand-in in pdata: it belongs to the
// plugin, and the plugin never sees the host's record.
standIn* standInOf(NPP npp)
{
    return npp ? static_cast<standIn*>(npp->pdata) : nullptr;
}

void releaseSaved(NPSavedData* saved)
{
    if (saved) {
        pluginController::NPN_MemFree(saved->buf);
        pluginController::NPN_MemFree(saved);
    }
}

void destroyNow(standIn* s)
{
    s->destroying = true;
    NPSavedData* saved = nullptr;
    ++s->depth;
    gPlugin.destroy(&s->record, &saved);
    --s->depth;
    releaseSaved(saved);
    delete s;
}

// Around every call: the stand-in stays until the outermost call is back.
template <typename F>
auto enter(NPP npp, F call) -> decltype(call(static_cast<NPP>(nullptr)))
{
    standIn* s = standInOf(npp);
    if (!s)
        return call(npp);
    ++s->depth;
    auto result = call(&s->record);
    if (--s->depth == 0 && s->destroyDue)
        destroyNow(s);
    return result;
}

NPError layerNew(NPMIMEType type, NPP npp, uint16_t mode, int16_t argc, char* argn[],
                 char* argv[], NPSavedData* saved)
{
    standIn* s = new standIn;
    s->record.ndata = npp->ndata;
    s->record.pdata = nullptr;
    npp->pdata = s;
    ++s->depth;
    NPError result = gPlugin.newp(type, &s->record, mode, argc, argn, argv, saved);
    --s->depth;
    if (result != NPERR_NO_ERROR) {
        // Refused: the plugin is not destroyed, and the host's record goes
        // unless a destroy has already taken it.
        if (!s->destroyDue)
            npp->pdata = nullptr;
        delete s;
    } else if (s->destroyDue) {
        destroyNow(s);
    }
    return result;
}

NPError layerDestroy(NPP npp, NPSavedData** save)
{
    standIn* s = standInOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    npp->pdata = nullptr; // the host releases its record after this call
    if (s->destroying || s->destroyDue)
        return NPERR_NO_ERROR;
    s->record.ndata = nullptr; // the instance is gone for the plugin's calls
    if (s->depth > 0) {
        s->destroyDue = true;
        return NPERR_NO_ERROR;
    }
    s->destroying = true;
    ++s->depth;
    NPError result = gPlugin.destroy(&s->record, save);
    --s->depth;
    delete s;
    return result;
}

NPError layerSetWindow(NPP npp, NPWindow* window)
{
    standIn* s = standInOf(npp);
    if (s && window) {
        s->window = *window;
        if (window->ws_info) {
            s->wsInfo = *static_cast<NPSetWindowCallbackStruct*>(window->ws_info);
            s->window.ws_info = &s->wsInfo;
        }
        window = &s->window;
    }
    return enter(npp, [&](NPP p) { return gPlugin.setwindow(p, window); });
}

NPError layerNewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    return enter(npp, [&](NPP p) { return gPlugin.newstream(p, type, stream, seekable, stype); });
}

NPError layerDestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    return enter(npp, [&](NPP p) { return gPlugin.destroystream(p, stream, reason); });
}

void layerStreamAsFile(NPP npp, NPStream* stream, const char* fname)
{
    enter(npp, [&](NPP p) {
        gPlugin.asfile(p, stream, fname);
        return 0;
    });
}

int32_t layerWriteReady(NPP npp, NPStream* stream)
{
    return enter(npp, [&](NPP p) { return gPlugin.writeready(p, stream); });
}

int32_t layerWrite(NPP npp, NPStream* stream, int32_t offset, int32_t len, void* buffer)
{
    return enter(npp, [&](NPP p) { return gPlugin.write(p, stream, offset, len, buffer); });
}

void layerUrlNotify(NPP npp, const char* url, NPReason reason, void* notifyData)
{
    enter(npp, [&](NPP p) {
        gPlugin.urlnotify(p, url, reason, notifyData);
        return 0;
    });
}

void installLayer()
{
    gPlugin = NPP_table;
    if (!gPlugin.newp || !gPlugin.destroy || !gPlugin.setwindow || !gPlugin.newstream ||
        !gPlugin.destroystream || !gPlugin.asfile || !gPlugin.writeready || !gPlugin.write ||
        !gPlugin.urlnotify)
        abort();
    NPP_table.newp = layerNew;
    NPP_table.destroy = layerDestroy;
    NPP_table.setwindow = layerSetWindow;
    NPP_table.newstream = layerNewStream;
    NPP_table.destroystream = layerDestroyStream;
    NPP_table.asfile = layerStreamAsFile;
    NPP_table.writeready = layerWriteReady;
    NPP_table.write = layerWrite;
    NPP_table.urlnotify = layerUrlNotify;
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

extern "C" XtWorkProcId XtAppAddWorkProc(XtAppContext app, XtWorkProc proc, XtPointer client)
{
    if (proc == workProcHandlePendingMessages) {
        gHostWorkProcs.emplace_back(proc, client);
        return static_cast<XtWorkProcId>(gHostWorkProcs.size());
    }
    using realFn = XtWorkProcId (*)(XtAppContext, XtWorkProc, XtPointer);
    static realFn real = reinterpret_cast<realFn>(dlsym(RTLD_NEXT, "XtAppAddWorkProc"));
    return real(app, proc, client);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "fuzz_dispatch: needs an X server (DISPLAY)\n");
        exit(1);
    }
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
    installLayer();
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
        const uint32_t selector = le16(data + at);
        const uint32_t rawId = le16(data + at + 2);
        size_t length = le16(data + at + 4);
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
            const int instanceId = payload.size() >= 4 ? static_cast<int>(le16(&payload[2])) : 0;
            instanceIds.insert(instanceId);
        } else if (r.type == msgNppUrlNotify && payload.size() >= 8) {
            putLe32(&payload[4], relativeToken(le32(&payload[4]), nextToken));
        } else if (r.type == msgNppNewStream && payload.size() >= 17) {
            putLe32(&payload[13], relativeToken(le32(&payload[13]), nextToken));
        }
        requests.push_back(std::move(r));
    }

    std::vector<unsigned char> wire;
    for (request& r : requests) {
        if (wire.size() + kHeaderSize + r.payload.size() > kMaxInputBytes)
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
        plugin.readMessage(kHostReadFd);
        plugin.handlePendingMessages();
        runHostWorkProcs();
    }

    // Nothing of this input may outlive it.
    for (int id : instanceIds) {
        while (plugin.findInstanceById(id))
            plugin.destroyInstance(id, nullptr);
    }
    runHostWorkProcs();
    plugin.handlePendingMessages();

    Display* display = XtDisplay(shellWidget);
    XSync(display, False);
    while (XtAppPending(appContext) & XtIMXEvent)
        XtAppProcessEvent(appContext, XtIMXEvent);

    syncWithHostOutput();
    return 0;
}
