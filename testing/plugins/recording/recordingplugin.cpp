// Recording test plugin: logs every call it receives, with its arguments, and
// behaves as each instance's embed parameters tell it to.
//
// Log
//   KELVO_RECORD_LOG=PATH   lines are appended to PATH, one per event, each
//                           written out whole before the plugin goes on, so
//                           that nothing is lost when the process dies. No
//                           variable, no log.
//   A line is `EVENT key=value key=value ...`. In values every byte outside
//   '!'..'~' and the bytes '%', '=' and '~' are written %XX; an empty value
//   is `key=`, a null string `key=~`. Instances are `inst=N`, numbered from
//   1 in the order NPP_New saw them; streams are `stream=N`, numbered from 1
//   over every stream the plugin saw or made. Browser calls are logged after
//   they return, with `result=`. NP_Initialize logs the browser table's
//   size, version, count of non-null classic slots (of 21) and of all the
//   slots its size covers (`all_slots`), and the size field of the plugin
//   table as it came. NPP_Write logs `fnv=` (32-bit FNV-1a of the
//   bytes offered) and `data=` (at most 256 bytes) or `head=` (the first 64).
//   NPN_GetValue logs `value=`, its 8-byte buffer (filled with EE before the
//   call) in hex, or `nonnull=` for variables 1 and 2. Every NPP_* line ends
//   with `within=`: the calls of this plugin still running when it began,
//   outermost first, joined by '>', each NAME:INST or NAME:INST:STREAM,
//   where NAME is the NPP_* function or the verb of a browser call (below).
//
// Process-wide behaviour (environment)
//   KELVO_RECORD_INIT=error:N      NP_Initialize returns N
//   KELVO_RECORD_INIT_GATE=FIFO    NP_Initialize first waits until a byte
//                                  (or end of file) can be read from FIFO
//
// Per-instance behaviour (embed parameters; unknown names are only logged)
//   newp=error:N, destroy=error:N, setwindow=error:N, newstream=error:N,
//   destroystream=error:N     the NPError that call returns (default 0)
//   destroy_saved=TEXT        NPP_Destroy returns TEXT (no NUL) as saved
//                             data, record and bytes from NPN_MemAlloc
//   newstream_stype=N         NPP_NewStream stores stream type N
//   writeready=N              NPP_WriteReady returns N (default 65536)
//   write_max=N               NPP_Write consumes at most N bytes per call
//   write_ret=N               NPP_Write returns N whatever it is offered
//   draw=RRGGBB               NPP_SetWindow paints the window it gets in
//                             that colour (background and a fill)
//   crash_in=EVENT            SIGSEGV in that call, after it is logged
//   hang_in=EVENT             that call sleeps for an hour, after logging
//   crash_mark=PATH           crash_in and hang_in act only while PATH does
//                             not exist, and create it first: a host that
//                             is started again for the instance survives
//   on_EVENT=ACTIONS          browser calls made inside that call
// EVENT is one of new, destroy, setwindow, newstream, writeready, write,
// asfile, destroystream, urlnotify.
//
// ACTIONS is a ';'-separated list of VERB:FIELD:FIELD...; fields are split on
// ':' and then percent-decoded (%3A is a colon, %3B a semicolon); a field
// written `~`, or left off at the end, is a null string. A VERB prefixed
// with '!' passes a null NPP.
//   geturl:URL:TARGET
//   geturlnotify:URL:TARGET:NOTIFY        NOTIFY: the pointer value, in hex
//   posturl:URL:TARGET:DATA:FILE          FILE: the NPBool, decimal
//   posturlnotify:URL:TARGET:DATA:FILE:NOTIFY
//   newstream:MIME:TARGET                 the instance's own stream is the
//                                         last one made this way
//   write:N                               N bytes 'a'..'z' repeating, to
//                                         the own stream (null when none)
//   destroystream:REASON                  the own stream (null when none)
//   requestread:OFF:LEN:OFF:LEN...        on the stream of the current call,
//                                         else the last one offered; no
//                                         pairs: a null range list
//   uagent, status:TEXT, getvalue:VAR, setvalue:VAR, reload:FLAG,
//   memflush:N, javaenv, javapeer, invalidaterect, invalidateregion,
//   forceredraw
//   crash                                 SIGSEGV
//   hang:SECONDS
//   spawn:PATH                            forks a child that writes to PATH
//                                         one line `FD TARGET` for each
//                                         descriptor a program started from
//                                         the host would inherit (those
//                                         without close-on-exec), then waits
//                                         for it
//   writegonehelper                       forks a helper on a pipe that
//                                         exits at once, then writes to it
//                                         as a plugin tells its player to
//                                         stop; logs the write's result
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <string>
#include <utility>
#include <vector>

#include "npapi/npapi.h"
#include "testing/plugins/pluginlog/pluginlogline.h"

namespace {

NPNetscapeFuncs* gBrowser = nullptr;
int gInstanceCount = 0;
int gStreamCount = 0;
// The calls running now, outermost first (see `within=`).
std::vector<std::string> gFrames;

std::string framesText()
{
    std::string out;
    for (const std::string& f : gFrames) {
        if (!out.empty())
            out += '>';
        out += f;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Log lines

// Every NPP_* line ends with the calls of ours still running.
class logLine : public pluginLogLine {
public:
    explicit logLine(const char* event) : pluginLogLine(event) {}
    ~logLine()
    {
        if (text().compare(0, 4, "NPP_") == 0)
            raw("within", framesText());
    }
};

uint32_t fnv1a(const void* data, size_t n)
{
    uint32_t h = 2166136261u;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// ---------------------------------------------------------------------------
// Instance state and its script

struct instanceState {
    int number = 0;
    // Calls on this instance still running, and whether NPP_Destroy came
    // meanwhile (a browser request served inside a call of ours): the state
    // goes only when the outermost call returns.
    int busy = 0;
    bool dead = false;
    std::vector<std::pair<std::string, std::string>> params;
    NPStream* ownStream = nullptr;
    NPStream* lastOffered = nullptr;

    const char* param(const char* name) const
    {
        for (const auto& p : params) {
            if (p.first == name)
                return p.second.c_str();
        }
        return nullptr;
    }
    long long number_of(const char* name, long long fallback) const
    {
        const char* v = param(name);
        return v ? strtoll(v, nullptr, 0) : fallback;
    }
    // `error:N` of a parameter: N, else 0.
    NPError error(const char* name) const
    {
        const char* v = param(name);
        if (v && strncmp(v, "error:", 6) == 0)
            return static_cast<NPError>(atoi(v + 6));
        return NPERR_NO_ERROR;
    }
};

instanceState* stateOf(NPP npp)
{
    return npp ? static_cast<instanceState*>(npp->pdata) : nullptr;
}

// Keeps an instance's state alive for the length of one call.
class stateHold {
public:
    explicit stateHold(instanceState* s) : mState(s)
    {
        if (mState)
            ++mState->busy;
    }
    ~stateHold()
    {
        if (mState && --mState->busy == 0 && mState->dead)
            delete mState;
    }
    stateHold(const stateHold&) = delete;
    stateHold& operator=(const stateHold&) = delete;

private:
    instanceState* mState;
};

int instanceNumber(NPP npp)
{
    const instanceState* s = stateOf(npp);
    return s ? s->number : 0;
}

long long streamNumber(NPStream* stream)
{
    return stream ? reinterpret_cast<intptr_t>(stream->pdata) : 0;
}

// One entry of gFrames for the length of a call.
class callFrame {
public:
    callFrame(const std::string& name, long long inst, long long stream = 0)
    {
        std::string text = name + ':' + std::to_string(inst);
        if (stream)
            text += ':' + std::to_string(stream);
        gFrames.push_back(text);
    }
    ~callFrame() { gFrames.pop_back(); }
    callFrame(const callFrame&) = delete;
    callFrame& operator=(const callFrame&) = delete;
};

void numberStream(NPStream* stream)
{
    if (stream && !stream->pdata)
        stream->pdata = reinterpret_cast<void*>(static_cast<intptr_t>(++gStreamCount));
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Fields of one action; null where `~` or left off.
struct actionFields {
    std::vector<std::string> values;
    std::vector<bool> present;
    const char* at(size_t i) const { return i < values.size() && present[i] ? values[i].c_str() : nullptr; }
    long long num(size_t i, long long fallback = 0) const
    {
        const char* v = at(i);
        return v ? strtoll(v, nullptr, 0) : fallback;
    }
    void* pointer(size_t i) const
    {
        const char* v = at(i);
        return v ? reinterpret_cast<void*>(static_cast<uintptr_t>(strtoull(v, nullptr, 16))) : nullptr;
    }
};

[[noreturn]] void crash()
{
    raise(SIGSEGV);
    abort();
}

void hang(long long seconds)
{
    for (long long i = 0; i < seconds; ++i)
        sleep(1);
}

void spawnDescriptorLister(const char* path)
{
    if (!path)
        return;
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        DIR* dir = opendir("/proc/self/fd");
        if (out < 0 || !dir)
            _exit(1);
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = atoi(entry->d_name);
            const int flags = fcntl(fd, F_GETFD);
            if (fd == out || fd == dirfd(dir) || flags < 0 || (flags & FD_CLOEXEC))
                continue;
            char link[256];
            char target[512];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            target[n > 0 ? n : 0] = 0;
            dprintf(out, "%d %s\n", fd, target);
        }
        _exit(0);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    logLine("spawn").str("path", path).num("result", child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void writeToGoneHelper()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    // The helper's end of the pipe is closed in every process now.
    const ssize_t n = write(fds[1], "q", 1);
    const int error = n < 0 ? errno : 0;
    close(fds[1]);
    logLine("helper_write").num("result", n).str("errno", error == EPIPE ? "EPIPE" : strerror(error));
}

void runAction(NPP npp, instanceState* s, const std::string& text, NPStream* current)
{
    std::vector<std::string> parts = split(text, ':');
    std::string verb = parts[0];
    NPP target = npp;
    if (!verb.empty() && verb[0] == '!') {
        verb.erase(0, 1);
        target = nullptr;
    }
    actionFields f;
    for (size_t i = 1; i < parts.size(); ++i) {
        f.present.push_back(parts[i] != "~");
        f.values.push_back(percentDecode(parts[i]));
    }
    const long long inst = target ? instanceNumber(target) : 0;
    NPNetscapeFuncs* b = gBrowser;
    NPStream* own = s ? s->ownStream : nullptr;
    callFrame frame(verb, inst);

    if (verb == "geturl") {
        const NPError r = b->geturl(target, f.at(0), f.at(1));
        logLine("NPN_GetUrl").num("inst", inst).str("url", f.at(0)).str("target", f.at(1)).num("result", r);
    } else if (verb == "geturlnotify") {
        const NPError r = b->geturlnotify(target, f.at(0), f.at(1), f.pointer(2));
        logLine("NPN_GetUrlNotify")
            .num("inst", inst)
            .str("url", f.at(0))
            .str("target", f.at(1))
            .hex("notify", reinterpret_cast<uintptr_t>(f.pointer(2)))
            .num("result", r);
    } else if (verb == "posturl" || verb == "posturlnotify") {
        const char* data = f.at(2);
        const uint32_t len = data ? static_cast<uint32_t>(strlen(data)) : 0;
        const NPBool file = static_cast<NPBool>(f.num(3));
        const bool notify = verb == "posturlnotify";
        const NPError r = notify ? b->posturlnotify(target, f.at(0), f.at(1), len, data, file, f.pointer(4))
                                 : b->posturl(target, f.at(0), f.at(1), len, data, file);
        logLine(notify ? "NPN_PostUrlNotify" : "NPN_PostUrl")
            .num("inst", inst)
            .str("url", f.at(0))
            .str("target", f.at(1))
            .num("len", len)
            .num("file", file)
            .hex("notify", reinterpret_cast<uintptr_t>(f.pointer(4)))
            .num("result", r);
    } else if (verb == "newstream") {
        NPStream* stream = nullptr;
        const NPError r = b->newstream(target, const_cast<char*>(f.at(0)), f.at(1), &stream);
        if (r == NPERR_NO_ERROR && stream) {
            numberStream(stream);
            if (s)
                s->ownStream = stream;
        }
        logLine line("NPN_NewStream");
        line.num("inst", inst).str("mime", f.at(0)).str("target", f.at(1)).num("result", r);
        if (r == NPERR_NO_ERROR && stream)
            line.num("stream", streamNumber(stream))
                .str("url", stream->url)
                .num("end", stream->end)
                .num("lastmodified", stream->lastmodified)
                .hex("notify", reinterpret_cast<uintptr_t>(stream->notifyData));
        else
            line.str("stream", nullptr);
    } else if (verb == "write") {
        const long long n = f.num(0);
        std::vector<char> data(n > 0 ? static_cast<size_t>(n) : 0);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        const int32_t r = b->write(target, own, static_cast<int32_t>(n), data.data());
        logLine("NPN_Write")
            .num("inst", inst)
            .num("stream", streamNumber(own))
            .num("len", n)
            .num("fnv", fnv1a(data.data(), data.size()))
            .num("result", r);
    } else if (verb == "destroystream") {
        // The stream record may be gone once the call returns.
        const long long number = streamNumber(own);
        const NPError r = b->destroystream(target, own, static_cast<NPReason>(f.num(0)));
        logLine("NPN_DestroyStream")
            .num("inst", inst)
            .num("stream", number)
            .num("reason", f.num(0))
            .num("result", r);
        if (s && own)
            s->ownStream = nullptr;
    } else if (verb == "requestread") {
        NPStream* stream = current ? current : (s ? s->lastOffered : nullptr);
        std::vector<NPByteRange> ranges(f.values.size() / 2);
        for (size_t k = 0; k < ranges.size(); ++k) {
            ranges[k].offset = static_cast<int32_t>(f.num(2 * k));
            ranges[k].length = static_cast<uint32_t>(f.num(2 * k + 1));
            ranges[k].next = k + 1 < ranges.size() ? &ranges[k + 1] : nullptr;
        }
        const NPError r = b->requestread(stream, ranges.empty() ? nullptr : ranges.data());
        logLine("NPN_RequestRead")
            .num("inst", inst)
            .num("stream", streamNumber(stream))
            .num("ranges", static_cast<long long>(ranges.size()))
            .num("result", r);
    } else if (verb == "uagent") {
        const char* r = b->uagent(target);
        logLine("NPN_UAgent").num("inst", inst).str("result", r);
    } else if (verb == "status") {
        b->status(target, f.at(0));
        logLine("NPN_Status").num("inst", inst).str("text", f.at(0));
    } else if (verb == "getvalue") {
        unsigned char value[8];
        memset(value, 0xEE, sizeof value);
        const long long variable = f.num(0);
        const NPError r = b->getvalue(target, static_cast<NPNVariable>(variable), value);
        logLine line("NPN_GetValue");
        line.num("inst", inst).num("var", variable).num("result", r);
        if (variable == NPNVxDisplay || variable == NPNVxtAppContext) {
            void* p = nullptr;
            memcpy(&p, value, sizeof p);
            line.num("nonnull", p != nullptr);
        } else {
            char hex[17];
            for (int i = 0; i < 8; ++i)
                snprintf(hex + 2 * i, 3, "%02x", value[i]);
            line.raw("value", hex);
        }
    } else if (verb == "setvalue") {
        const NPError r = b->setvalue(target, static_cast<NPPVariable>(f.num(0)), nullptr);
        logLine("NPN_SetValue").num("inst", inst).num("var", f.num(0)).num("result", r);
    } else if (verb == "reload") {
        b->reloadplugins(static_cast<NPBool>(f.num(0)));
        logLine("NPN_ReloadPlugins").num("flag", f.num(0));
    } else if (verb == "memflush") {
        logLine("NPN_MemFlush")
            .num("size", f.num(0))
            .num("result", b->memflush(static_cast<uint32_t>(f.num(0))));
    } else if (verb == "javaenv") {
        logLine("NPN_GetJavaEnv").num("nonnull", b->getJavaEnv() != nullptr);
    } else if (verb == "javapeer") {
        logLine("NPN_GetJavaPeer").num("inst", inst).num("nonnull", b->getJavaPeer(target) != nullptr);
    } else if (verb == "invalidaterect") {
        NPRect rect = {0, 0, 10, 10};
        b->invalidaterect(target, &rect);
        logLine("NPN_InvalidateRect").num("inst", inst);
    } else if (verb == "invalidateregion") {
        b->invalidateregion(target, nullptr);
        logLine("NPN_InvalidateRegion").num("inst", inst);
    } else if (verb == "forceredraw") {
        b->forceredraw(target);
        logLine("NPN_ForceRedraw").num("inst", inst);
    } else if (verb == "crash") {
        crash();
    } else if (verb == "hang") {
        hang(f.num(0, 3600));
    } else if (verb == "spawn") {
        spawnDescriptorLister(f.at(0));
    } else if (verb == "writegonehelper") {
        writeToGoneHelper();
    } else {
        logLine("unknown_action").str("action", text.c_str());
    }
}

// Whether crash_in and hang_in still act; their first act leaves the mark.
bool armed(const instanceState* s)
{
    const char* mark = s->param("crash_mark");
    if (!mark)
        return true;
    if (access(mark, F_OK) == 0)
        return false;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    return true;
}

// The part of a call common to all: crash or hang when told, then the
// event's actions.
void script(NPP npp, const char* event, NPStream* current = nullptr)
{
    instanceState* s = stateOf(npp);
    if (!s)
        return;
    stateHold hold(s);
    const char* crashIn = s->param("crash_in");
    if (crashIn && strcmp(crashIn, event) == 0 && armed(s))
        crash();
    const char* hangIn = s->param("hang_in");
    if (hangIn && strcmp(hangIn, event) == 0 && armed(s))
        hang(3600);
    const std::string key = std::string("on_") + event;
    const char* actions = s->param(key.c_str());
    if (!actions || !gBrowser)
        return;
    for (const std::string& action : split(actions, ';')) {
        if (!action.empty())
            runAction(npp, s, action, current);
    }
}

void paint(const NPWindow* window, const char* colour)
{
    if (!window || !window->window || !window->ws_info || !colour)
        return;
    const NPSetWindowCallbackStruct* ws = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    Display* display = ws->display;
    if (!display)
        return;
    const unsigned long rgb = strtoul(colour, nullptr, 16);
    XColor c;
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const unsigned long pixel = XAllocColor(display, ws->colormap, &c) ? c.pixel : rgb;
    const Window w = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));
    XSetWindowBackground(display, w, pixel);
    XClearWindow(display, w);
    GC gc = XCreateGC(display, w, 0, nullptr);
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, w, gc, 0, 0, window->width, window->height);
    XFreeGC(display, gc);
    XSync(display, False);
}

// ---------------------------------------------------------------------------
// Plugin functions

NPError pluginNew(NPMIMEType mime, NPP npp, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                  NPSavedData* saved)
{
    instanceState* s = new instanceState;
    s->number = ++gInstanceCount;
    {
        logLine line("NPP_New");
        line.num("inst", s->number).str("mime", mime).num("mode", mode).num("argc", argc);
        for (int i = 0; i < argc; ++i) {
            const std::string n = std::to_string(i);
            line.str(("argn" + n).c_str(), argn ? argn[i] : nullptr);
            line.str(("argv" + n).c_str(), argv ? argv[i] : nullptr);
            if (argn && argn[i])
                s->params.emplace_back(argn[i], argv && argv[i] ? argv[i] : "");
        }
        line.num("saved_rec", saved != nullptr);
        if (saved)
            line.num("saved_len", saved->len)
                .bytes("saved", saved->buf, saved->buf && saved->len > 0 ? saved->len : 0);
    }
    npp->pdata = s;
    stateHold hold(s);
    callFrame frame("NPP_New", s->number);
    script(npp, "new");
    const NPError r = s->error("newp");
    if (r != NPERR_NO_ERROR) {
        npp->pdata = nullptr;
        s->dead = true;
    }
    return r;
}

NPError pluginDestroy(NPP npp, NPSavedData** save)
{
    logLine("NPP_Destroy").num("inst", instanceNumber(npp)).num("save_arg", save != nullptr);
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    stateHold hold(s);
    callFrame frame("NPP_Destroy", s->number);
    script(npp, "destroy");
    const char* text = s->param("destroy_saved");
    if (text && save && gBrowser) {
        NPSavedData* record = static_cast<NPSavedData*>(gBrowser->memalloc(sizeof(NPSavedData)));
        const size_t n = strlen(text);
        void* buf = gBrowser->memalloc(static_cast<uint32_t>(n ? n : 1));
        if (record && buf) {
            memcpy(buf, text, n);
            record->len = static_cast<int32_t>(n);
            record->buf = buf;
            *save = record;
        }
    }
    const NPError r = s->error("destroy");
    npp->pdata = nullptr;
    s->dead = true;
    return r;
}

NPError pluginSetWindow(NPP npp, NPWindow* window)
{
    {
        logLine line("NPP_SetWindow");
        line.num("inst", instanceNumber(npp));
        if (!window) {
            line.str("npwindow", nullptr);
        } else {
            line.hex("window", reinterpret_cast<uintptr_t>(window->window))
                .num("x", window->x)
                .num("y", window->y)
                .num("width", window->width)
                .num("height", window->height)
                .raw("clip",
                     std::to_string(window->clipRect.top) + "," + std::to_string(window->clipRect.left) + "," +
                         std::to_string(window->clipRect.bottom) + "," + std::to_string(window->clipRect.right))
                .num("type", window->type);
            const NPSetWindowCallbackStruct* ws =
                static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
            line.num("ws", ws != nullptr);
            if (ws)
                line.num("ws_type", ws->type)
                    .num("display", ws->display != nullptr)
                    .num("visual", ws->visual != nullptr)
                    .hex("colormap", ws->colormap)
                    .num("depth", ws->depth);
        }
    }
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    stateHold hold(s);
    callFrame frame("NPP_SetWindow", s->number);
    script(npp, "setwindow");
    paint(window, s->param("draw"));
    return s->error("setwindow");
}

NPError pluginNewStream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    numberStream(stream);
    {
        logLine line("NPP_NewStream");
        line.num("inst", instanceNumber(npp)).num("stream", streamNumber(stream)).str("mime", type);
        if (stream)
            line.str("url", stream->url)
                .num("end", stream->end)
                .num("lastmodified", stream->lastmodified)
                .hex("notify", reinterpret_cast<uintptr_t>(stream->notifyData))
                .str("headers", stream->headers);
        line.num("seekable", seekable).num("stype", stype ? *stype : -1);
    }
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    stateHold hold(s);
    callFrame frame("NPP_NewStream", s->number, streamNumber(stream));
    const NPError r = s->error("newstream");
    if (r == NPERR_NO_ERROR) {
        s->lastOffered = stream;
        if (stype && s->param("newstream_stype"))
            *stype = static_cast<uint16_t>(s->number_of("newstream_stype", NP_NORMAL));
    }
    script(npp, "newstream", stream);
    return r;
}

NPError pluginDestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    logLine("NPP_DestroyStream")
        .num("inst", instanceNumber(npp))
        .num("stream", streamNumber(stream))
        .str("url", stream ? stream->url : nullptr)
        .num("reason", reason);
    instanceState* s = stateOf(npp);
    if (!s)
        return NPERR_INVALID_INSTANCE_ERROR;
    stateHold hold(s);
    callFrame frame("NPP_DestroyStream", s->number, streamNumber(stream));
    script(npp, "destroystream", stream);
    if (s->lastOffered == stream)
        s->lastOffered = nullptr;
    if (s->ownStream == stream)
        s->ownStream = nullptr;
    return s->error("destroystream");
}

void pluginStreamAsFile(NPP npp, NPStream* stream, const char* fname)
{
    logLine("NPP_StreamAsFile")
        .num("inst", instanceNumber(npp))
        .num("stream", streamNumber(stream))
        .str("fname", fname);
    callFrame frame("NPP_StreamAsFile", instanceNumber(npp), streamNumber(stream));
    script(npp, "asfile", stream);
}

int32_t pluginWriteReady(NPP npp, NPStream* stream)
{
    logLine("NPP_WriteReady").num("inst", instanceNumber(npp)).num("stream", streamNumber(stream));
    instanceState* s = stateOf(npp);
    if (!s)
        return 0;
    stateHold hold(s);
    callFrame frame("NPP_WriteReady", s->number, streamNumber(stream));
    script(npp, "writeready", stream);
    return static_cast<int32_t>(s->number_of("writeready", 65536));
}

int32_t pluginWrite(NPP npp, NPStream* stream, int32_t offset, int32_t len, void* buffer)
{
    {
        const size_t n = buffer && len > 0 ? static_cast<size_t>(len) : 0;
        logLine line("NPP_Write");
        line.num("inst", instanceNumber(npp))
            .num("stream", streamNumber(stream))
            .num("offset", offset)
            .num("len", len)
            .num("fnv", fnv1a(buffer, n));
        if (n <= 256)
            line.bytes("data", buffer, n);
        else
            line.bytes("head", buffer, 64);
    }
    instanceState* s = stateOf(npp);
    if (!s)
        return -1;
    stateHold hold(s);
    callFrame frame("NPP_Write", s->number, streamNumber(stream));
    script(npp, "write", stream);
    if (s->param("write_ret"))
        return static_cast<int32_t>(s->number_of("write_ret", 0));
    const long long most = s->number_of("write_max", len);
    return static_cast<int32_t>(len < most ? len : most);
}

void pluginPrint(NPP npp, void* platformPrint)
{
    logLine("NPP_Print").num("inst", instanceNumber(npp));
}

int16_t pluginHandleEvent(NPP npp, void* event)
{
    logLine("NPP_HandleEvent")
        .num("inst", instanceNumber(npp))
        .num("type", event ? static_cast<XEvent*>(event)->type : -1);
    return 0;
}

void pluginUrlNotify(NPP npp, const char* url, NPReason reason, void* notifyData)
{
    logLine("NPP_URLNotify")
        .num("inst", instanceNumber(npp))
        .str("url", url)
        .num("reason", reason)
        .hex("notify", reinterpret_cast<uintptr_t>(notifyData));
    callFrame frame("NPP_URLNotify", instanceNumber(npp));
    script(npp, "urlnotify");
}

NPError pluginGetValue(NPP npp, NPPVariable variable, void* value)
{
    logLine("NPP_GetValue").num("inst", instanceNumber(npp)).num("var", variable);
    return NPERR_GENERIC_ERROR;
}

NPError pluginSetValue(NPP npp, NPNVariable variable, void* value)
{
    logLine("NPP_SetValue").num("inst", instanceNumber(npp)).num("var", variable);
    return NPERR_GENERIC_ERROR;
}

void waitAtGate()
{
    const char* gate = getenv("KELVO_RECORD_INIT_GATE");
    if (!gate)
        return;
    const int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char byte;
    while (read(fd, &byte, 1) < 0) {}
    close(fd);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    waitAtGate();
    {
        logLine line("NP_Initialize");
        if (browser) {
            int slots = 0;
            void* const* first = reinterpret_cast<void* const*>(&browser->geturl);
            for (int i = 0; i < 21; ++i)
                slots += first[i] != nullptr;
            // Every slot the announced size covers, as far as our table goes.
            size_t covered = browser->size < sizeof *browser ? browser->size : sizeof *browser;
            int all = 0;
            for (size_t i = 0; offsetof(NPNetscapeFuncs, geturl) + (i + 1) * sizeof(void*) <= covered; ++i)
                all += first[i] != nullptr;
            line.num("size", browser->size)
                .num("version", browser->version)
                .num("slots", slots)
                .num("all_slots", all);
        } else {
            line.str("browser", nullptr);
        }
        line.num("plugin_size", funcs ? funcs->size : -1);
    }
    const char* init = getenv("KELVO_RECORD_INIT");
    if (init && strncmp(init, "error:", 6) == 0)
        return static_cast<NPError>(atoi(init + 6));
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    gBrowser = browser;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = pluginNew;
    funcs->destroy = pluginDestroy;
    funcs->setwindow = pluginSetWindow;
    funcs->newstream = pluginNewStream;
    funcs->destroystream = pluginDestroyStream;
    funcs->asfile = pluginStreamAsFile;
    funcs->writeready = pluginWriteReady;
    funcs->write = pluginWrite;
    funcs->print = pluginPrint;
    funcs->event = pluginHandleEvent;
    funcs->urlnotify = pluginUrlNotify;
    funcs->javaClass = nullptr;
    funcs->getvalue = pluginGetValue;
    funcs->setvalue = pluginSetValue;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_Shutdown(void)
{
    logLine("NP_Shutdown");
    gBrowser = nullptr;
    pluginLogLine::closeLog();
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription(void)
{
    // It takes whatever it is given, and says so.
    return "application/x-kelvo-test::Kelvo recording plugin;*:*:Any type";
}

} // extern "C"
