// embed: one plugin in one X window, as a browser embeds it through
// libkelvopluginhost. Read it top to bottom; the order of the calls is the
// order a browser makes them.
//
//   embed [--host PATH] [--seconds N] [--type MIME] [--param NAME=VALUE]... PLUGIN DOCUMENT
//
// Prints "window 0x..." and "host process N", then runs until its window is
// closed or N seconds have passed. Exit status: 0, 1 when it cannot start,
// 3 when the host ended on its own (its report is in the window and on
// standard error).
#include <X11/Xlib.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kelvo/kelvo.h>

#ifndef KELVO_HOST // the installed host, from the build (KelvoPluginHost_HOST)
#define KELVO_HOST "kelvomotifwrapper"
#endif

static const uint16_t kInstance = 1;

// A URL of the plugin's as a file: "file:" URLs and paths relative to the
// document's folder. Other schemes are not served here.
static std::string fileOf(const std::string& url, const std::string& document)
{
    std::string path = url.compare(0, 5, "file:") == 0 ? url.substr(5) : url;
    if (path.compare(0, 2, "//") == 0)
        path = path.substr(path.find('/', 2)); // file://host/path
    else if (url.find("://") != std::string::npos)
        return "";
    if (!path.empty() && path[0] != '/')
        path = document.substr(0, document.rfind('/') + 1) + path;
    return path;
}

// The host's report across the window, broken at spaces into lines that fit
// its width: the report is longer than one line of the window.
static void drawReport(Display* dpy, Window win, int width, const std::string& report)
{
    GC gc = DefaultGC(dpy, DefaultScreen(dpy));
    XFontStruct* font = XQueryFont(dpy, XGContextFromGC(gc));
    auto widthOf = [&](const std::string& s) {
        return font ? XTextWidth(font, s.c_str(), s.size()) : 6 * int(s.size());
    };
    const int lineHeight = font ? font->ascent + font->descent : 13;
    int y = 20;
    std::string line;
    for (size_t at = 0; at < report.size();) {
        const size_t end = std::min(report.find(' ', at), report.size());
        const std::string word = report.substr(at, end - at), longer = line.empty() ? word : line + " " + word;
        at = end + 1;
        if (!line.empty() && widthOf(longer) > width - 20) {
            XDrawString(dpy, win, gc, 10, y, line.c_str(), line.size());
            y += lineHeight;
            line = word;
        } else {
            line = longer;
        }
    }
    XDrawString(dpy, win, gc, 10, y, line.c_str(), line.size());
    if (font)
        XFreeFontInfo(nullptr, font, 1);
}

// Sends one file to the instance: a new stream, writes of what the plugin says
// it is ready for, the end of the stream. Every call serves the host's own
// requests while it waits for its answer.
static bool streamFile(kelvo::browserConnection& c, uint16_t streamId, const std::string& url,
                       const std::string& path, const std::string& type)
{
    std::ifstream in(path, std::ios::binary);
    const kelvo::byteVector data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    kelvo::nppNewStreamRequest stream;
    stream.instanceId = kInstance;
    stream.streamId = streamId;
    stream.end = data.size();
    stream.mimeType = type;
    stream.url = url;
    kelvo::nppNewStreamReply opened;
    if (!in || c.nppNewStream(stream, &opened) != kelvo::callStatus::ok || opened.error != kelvo::kNpErrNoError)
        return false;
    size_t done = 0;
    int idle = 0;
    while (done < data.size() && idle < 100) {
        int32_t ready = 0, taken = 0;
        if (c.nppWriteReady(kInstance, streamId, &ready) != kelvo::callStatus::ok)
            return false;
        kelvo::nppWriteRequest write{kInstance, streamId, int32_t(done), {}, {}};
        const size_t n = std::min<size_t>(std::max(ready, 0), std::min<size_t>(data.size() - done, 65536));
        write.data.assign(data.begin() + done, data.begin() + done + n);
        if (n == 0 || c.nppWrite(write, &taken) != kelvo::callStatus::ok || taken <= 0) {
            idle = n == 0 ? idle + 1 : 100; // not ready yet, or the plugin refuses more
            continue;
        }
        done += taken;
    }
    uint16_t error = 0;
    const uint16_t reason = done == data.size() ? kelvo::kNpResDone : kelvo::kNpResNetworkErr;
    c.nppDestroyStream(kInstance, streamId, reason, &error);
    printf("streamed %s: %zu bytes\n", url.c_str(), done);
    fflush(stdout);
    return reason == kelvo::kNpResDone;
}

int main(int argc, char** argv)
{
    std::string hostPath = KELVO_HOST, type = "text/plain";
    std::vector<kelvo::embedParameter> params;
    long seconds = -1;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--host")
            hostPath = value;
        else if (option == "--seconds")
            seconds = atol(value.c_str());
        else if (option == "--type")
            type = value;
        else if (option == "--param")
            params.push_back({value.substr(0, value.find('=')), value.substr(value.find('=') + 1)});
        else
            break;
    }
    if (argc - i != 2) {
        fprintf(
            stderr,
            "usage: embed [--host PATH] [--seconds N] [--type MIME] [--param NAME=VALUE]... PLUGIN DOCUMENT\n");
        return 1;
    }
    char* absolute = realpath(argv[i + 1], nullptr);
    if (!absolute)
        return fprintf(stderr, "embed: %s: %s\n", argv[i + 1], strerror(errno)), 1;
    const std::string plugin = argv[i], document = absolute;
    free(absolute);

    // 1. The browser's window: plain Xlib. The plugin's window goes inside it.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return fprintf(stderr, "embed: no X display\n"), 1;
    const unsigned width = 400, height = 300;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, width, height, 0, 0,
                                     WhitePixel(dpy, DefaultScreen(dpy)));
    Atom closeAtom = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, win, &closeAtom, 1);
    XSelectInput(dpy, win, ExposureMask);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    printf("window 0x%lx\n", win);

    // 2. The host for the plugin. The end observer hears of its end once.
    kelvo::pluginHost host;
    host.launch().hostPath = hostPath;
    host.launch().pluginPath = plugin;
    std::string report;
    host.setEndObserver([&](const kelvo::hostEndReport& r) {
        if (!r.quitRequested)
            report = r.describe();
    });
    std::string why;
    if (!host.start(&why))
        return fprintf(stderr, "embed: %s\n", why.c_str()), 1;
    printf("host process %d\n", int(host.process().pid()));
    fflush(stdout);
    kelvo::browserConnection& c = host.connection();
    c.setStrictChecks(true);
    c.setKeepSeen(false);

    // 3. The plugin's URL requests. The plugin waits in NPN_GetURL for the
    // answer, so the answer goes now and the stream after the handler.
    struct fetch {
        std::string url;
        bool notify;
        uint32_t notifyData;
    };
    std::vector<fetch> fetches;
    c.handlers().getUrl = [&](const kelvo::npnGetUrl& r) {
        fetches.push_back({r.url, false, 0});
        return kelvo::npErrorCode(kelvo::kNpErrNoError);
    };
    c.handlers().getUrlNotify = [&](const kelvo::npnGetUrlNotify& r) {
        fetches.push_back({r.url, true, r.notifyData});
        return kelvo::npErrorCode(kelvo::kNpErrNoError);
    };

    // 4. The instance, with the parameters of its <embed>, then its window.
    kelvo::nppNewRequest instance;
    instance.instanceId = kInstance;
    instance.mimeType = type;
    instance.parameters = {{"src", "file://" + document},
                           {"type", type},
                           {"width", std::to_string(width)},
                           {"height", std::to_string(height)}};
    instance.parameters.insert(instance.parameters.end(), params.begin(), params.end());
    // A host that ends inside these calls (the plugin paints, and may crash,
    // in NPP_SetWindow) is reported by the loop below like any other end.
    uint16_t made = 1;
    kelvo::npErrorCode error = kelvo::kNpErrNoError;
    if ((c.nppNew(instance, &made) != kelvo::callStatus::ok || made != 0) && !c.ended())
        return fprintf(stderr, "embed: no instance of %s\n", plugin.c_str()), 1;
    if (c.nppSetWindow({kInstance, uint32_t(win), width, height}, &error) != kelvo::callStatus::ok &&
        !c.ended())
        return fprintf(stderr, "embed: the plugin took no window\n"), 1;

    // 5. The document, then an event loop over both connections.
    uint16_t streams = 0;
    streamFile(c, ++streams, "file://" + document, document, type);
    const time_t end = seconds < 0 ? 0 : time(nullptr) + seconds;
    bool open = true;
    while (open && (!end || time(nullptr) < end)) {
        std::vector<fetch> now;
        now.swap(fetches);
        for (const fetch& f : now) {
            const std::string path = fileOf(f.url, document);
            const bool ok = !path.empty() && streamFile(c, ++streams, f.url, path, type);
            if (f.notify)
                c.nppUrlNotify({kInstance, uint16_t(ok ? kelvo::kNpResDone : kelvo::kNpResNetworkErr),
                                f.notifyData, f.url});
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {c.ended() ? -1 : c.fromHostFd(), POLLIN, 0}};
        XFlush(dpy);
        poll(fds, 2, XPending(dpy) || c.hasBufferedMessage() ? 0 : 100);
        if (!c.ended())
            c.servePending();
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ClientMessage && Atom(e.xclient.data.l[0]) == closeAtom)
                open = false;
            if (e.type == Expose && !report.empty()) {
                XClearWindow(dpy, win);
                drawReport(dpy, win, width, report);
            }
        }
        static bool told = false;
        if (!report.empty() && !told) {
            told = true;
            fprintf(stderr, "embed: the plugin host ended: %s\n", report.c_str());
            XClearArea(dpy, win, 0, 0, 0, 0, True); // an Expose draws the report
        }
    }
    // 6. An orderly end: the host quits and goes.
    const bool crashed = !report.empty();
    if (!host.ended())
        host.stop(2000);
    XCloseDisplay(dpy);
    return crashed ? 3 : 0;
}
