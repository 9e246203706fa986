// kelvobridgebench: the bridge in a real QtWebKit browser, timed. On an X
// server of its own it installs the bridge for the sample plugin and the
// animator test plugin (into a scratch home, as a user would) and measures
//
//   - the time from asking the browser to load a page with the sample
//     plugin to the plugin's first pixels on the screen (the page's area
//     filled with the plugin's background), over several loads;
//   - frames per second of the animator drawing as fast as its timer lets
//     it: the frames it drew (its status line), and the frames that reached
//     the screen (damage to the browser's window, seen by this program);
//   - the same animator in pluginviewer, where its window is on the screen
//     itself (damage to the viewer's window);
//   - both again for the animator's drawing done by a windowless plugin in
//     the browser's own process, which is what QtWebKit shows by itself.
//
//   kelvobridgebench [--loads N] [--seconds S] [--interval MS]
//
// Prints one table. The exit status is 0 when every figure was measured,
// never because of a timing.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/privatexserver.h"
#include "testing/scratchdirectory.h"
#include "testing/webkitbrowser.h"

using namespace kelvo;

namespace {

double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

bool install(const std::string& plugin, const std::string& home)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        execl(KELVO_BRIDGE_TOOL, KELVO_BRIDGE_TOOL, "install", plugin.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct box {
    int x = 0, y = 0, width = 0, height = 0;
};

double share(Display* d, const box& b, unsigned long rgb)
{
    if (b.width <= 0 || b.height <= 0)
        return 0;
    XImage* image =
        XGetImage(d, DefaultRootWindow(d), b.x, b.y, unsigned(b.width), unsigned(b.height), AllPlanes, ZPixmap);
    if (!image)
        return 0;
    long same = 0;
    for (int y = 0; y < b.height; y += 2)
        for (int x = 0; x < b.width; x += 2)
            same += (XGetPixel(image, x, y) & 0xffffff) == rgb;
    XDestroyImage(image);
    return double(same) / (double((b.width + 1) / 2) * ((b.height + 1) / 2));
}

// Damage events on `window` over `seconds`: the frames that reached it.
long framesOn(Display* d, Window window, double seconds)
{
    int event = 0, error = 0;
    if (!XDamageQueryExtension(d, &event, &error))
        return -1;
    Damage damage = XDamageCreate(d, window, XDamageReportNonEmpty);
    XSync(d, False);
    long frames = 0;
    const double end = nowMs() + seconds * 1000;
    while (nowMs() < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == event + XDamageNotify) {
                ++frames;
                XDamageSubtract(d, damage, None, None);
            }
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
    }
    XDamageDestroy(d, damage);
    XSync(d, False);
    return frames;
}

long statusFrame(webkitBrowser& b)
{
    const std::string s = b.ask("status");
    const size_t at = s.find("frame ");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 6);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int loads = 10, intervalMs = 5;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--loads"))
            loads = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--interval"))
            intervalMs = atoi(argv[i + 1]);
    }
    privateXServer x;
    scratchDirectory home("kelvo-bridgebench");
    if (!x.start() || !home.made())
        return fprintf(stderr, "kelvobridgebench: no X server\n"), 1;
    mkdir(home.path("run").c_str(), 0700);
    if (!install(KELVO_BENCH_SAMPLE_PLUGIN, home.path()) || !install(KELVO_BENCH_ANIMATOR_PLUGIN, home.path()))
        return fprintf(stderr, "kelvobridgebench: kelvo-bridge install failed\n"), 1;
    std::ofstream(home.path("doc.ksample")) << "a document\n";
    std::ofstream(home.path("sample.html"))
        << "<html><body style=\"margin:0\"><embed id=e type=\"application/x-kelvo-sample\" src=\"doc.ksample\" "
           "width=300 height=200 bgcolor=\"#30a050\"></body></html>\n";
    std::ofstream(home.path("blank.html")) << "<html><body>blank</body></html>\n";
    auto embed = [&](const std::string& file, const std::string& type, int interval) {
        std::ofstream(home.path(file))
            << "<html><body style=\"margin:0\"><embed type=\"" << type
            << "\" width=300 height=200 interval_ms=" << interval << " status_every=10></body></html>\n";
    };
    // The animators: drawing as fast as their timer lets them, or still
    // (their first frame) for the first pixels.
    embed("anim.html", "application/x-kelvo-animator", intervalMs);
    embed("still.html", "application/x-kelvo-animator", 1000000);
    embed("windowless-anim.html", "application/x-kelvo-windowless-animator", intervalMs);
    embed("windowless-still.html", "application/x-kelvo-windowless-animator", 1000000);
    // The windowless one is a plugin the browser runs itself.
    mkdir(home.path(".mozilla").c_str(), 0755);
    mkdir(home.path(".mozilla/plugins").c_str(), 0755);
    {
        std::ifstream in(KELVO_BENCH_WINDOWLESS_PLUGIN, std::ios::binary);
        std::ofstream out(home.path(".mozilla/plugins/libwindowlessanimator.so"), std::ios::binary);
        out << in.rdbuf();
    }

    webkitBrowser browser;
    std::string why;
    if (!browser.start({"DISPLAY=" + x.name(), "HOME=" + home.path(), "XDG_CACHE_HOME=" + home.path("cache"),
                        "XDG_DATA_HOME=" + home.path("data"), "XDG_RUNTIME_DIR=" + home.path("run")},
                       &why))
        return fprintf(stderr, "kelvobridgebench: %s\n", why.c_str()), 1;
    Display* d = x.display();
    const box area{0, 0, 300, 200};

    // 1. Page load to the plugin's first pixels, from a blank page each
    // time (so a bridge's host starts anew each time: the last one ended
    // with the page before).
    auto firstPixels = [&](const std::string& page, unsigned long rgb, std::vector<double>* times) {
        for (int i = 0; i < loads; ++i) {
            browser.ask("load file://" + home.path("blank.html"));
            for (double until = nowMs() + 5000; share(d, area, rgb) > 0.01;) {
                if (nowMs() > until)
                    return false;
                usleep(1000);
            }
            const double start = nowMs();
            if (browser.ask("load file://" + home.path(page)) != "loaded ok")
                return false;
            double seen = -1;
            while (seen < 0 && nowMs() - start < 20000) {
                if (share(d, area, rgb) > 0.6)
                    seen = nowMs() - start;
                else
                    usleep(1000);
            }
            if (seen < 0) {
                fprintf(stderr, "kelvobridgebench: %s: nothing on the screen\n", page.c_str());
                return false;
            }
            times->push_back(seen);
        }
        return true;
    };
    std::vector<double> sampleFirst, animatorFirst, windowlessFirst;
    if (!firstPixels("sample.html", 0x30a050, &sampleFirst) ||
        !firstPixels("still.html", 0xff4040, &animatorFirst) ||
        !firstPixels("windowless-still.html", 0xff4040, &windowlessFirst))
        return fprintf(stderr, "kelvobridgebench: a plugin never showed\n"), 1;

    // 2. The animators in the page: frames drawn (the plugin's count on the
    // status line) and frames that reached the browser's window.
    auto pageRates = [&](const std::string& page, double* drawn, double* shown) {
        browser.ask("load file://" + home.path("blank.html"));
        browser.ask("load file://" + home.path(page));
        for (double until = nowMs() + 10000; statusFrame(browser) < 0 && nowMs() < until;)
            usleep(10000);
        const long before = statusFrame(browser);
        const double t0 = nowMs();
        const long frames = framesOn(d, Window(browser.window()), seconds);
        const long after = statusFrame(browser);
        const double elapsed = (nowMs() - t0) / 1000;
        *drawn = (after - before) / elapsed;
        *shown = frames / elapsed;
        return before >= 0 && after >= 0 && frames >= 0;
    };
    double drawn = 0, shown = 0, windowlessDrawn = 0, windowlessShown = 0;
    if (!pageRates("anim.html", &drawn, &shown) ||
        !pageRates("windowless-anim.html", &windowlessDrawn, &windowlessShown))
        return fprintf(stderr, "kelvobridgebench: no frames\n"), 1;
    browser.ask("load file://" + home.path("blank.html"));

    // 3. The same animator in pluginviewer, its window on the screen.
    Window root = DefaultRootWindow(d), r, p, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, root, &r, &p, &kids, &n);
    std::vector<Window> old(kids, kids + n);
    if (kids)
        XFree(kids);
    const pid_t viewer = fork();
    if (viewer == 0) {
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
        const std::string interval = "interval_ms=" + std::to_string(intervalMs);
        execl(KELVO_BENCH_VIEWER, KELVO_BENCH_VIEWER, "--type", "application/x-kelvo-animator", "--param",
              interval.c_str(), "--size", "300x200", KELVO_BENCH_ANIMATOR_PLUGIN,
              home.path("doc.ksample").c_str(), (char*)nullptr);
        _exit(127);
    }
    Window viewerWindow = None;
    for (double until = nowMs() + 10000; !viewerWindow && nowMs() < until; usleep(20000)) {
        XQueryTree(d, root, &r, &p, &kids, &n);
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (std::find(old.begin(), old.end(), kids[i]) == old.end() &&
                XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width >= 300)
                viewerWindow = kids[i];
        }
        if (kids)
            XFree(kids);
    }
    long viewerFrames = -1;
    double viewerSeconds = 0;
    if (viewerWindow) {
        usleep(500000);
        const double v0 = nowMs();
        viewerFrames = framesOn(d, viewerWindow, seconds);
        viewerSeconds = (nowMs() - v0) / 1000;
    }
    kill(viewer, SIGTERM);
    waitpid(viewer, nullptr, 0);
    if (viewerFrames < 0)
        return fprintf(stderr, "kelvobridgebench: no viewer window\n"), 1;

    auto figure = [](const std::vector<double>& v) {
        char text[96];
        snprintf(text, sizeof text, "%.1f (min %.1f, max %.1f)", median(v),
                 *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    printf("| measurement | figure |\n|---|---|\n");
    printf("| first pixels after load (ms, median of %d): sample plugin through the bridge | %s |\n", loads,
           figure(sampleFirst).c_str());
    printf("| first pixels after load (ms): animator through the bridge | %s |\n",
           figure(animatorFirst).c_str());
    printf("| first pixels after load (ms): windowless animator in the browser's process | %s |\n",
           figure(windowlessFirst).c_str());
    printf(
        "| animator (timer %d ms) through the bridge: frames drawn / in the page per second | %.1f / %.1f |\n",
        intervalMs, drawn, shown);
    printf("| animator in pluginviewer: frames on the screen per second | %.1f |\n",
           viewerFrames / viewerSeconds);
    printf("| windowless animator in the browser's process: frames drawn / in the page per second | %.1f / "
           "%.1f |\n",
           windowlessDrawn, windowlessShown);
    return 0;
}
