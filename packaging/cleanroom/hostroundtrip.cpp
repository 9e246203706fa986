// hostroundtrip: what a browser does with the installed client library, in
// the fewest calls that show it works: start the installed host for a
// plugin, make an instance in a window of ours, stream a small document to
// it, see the plugin paint, destroy the instance and quit.
//
//   hostroundtrip HOST PLUGIN
//
// Built outside the tree against the installed packages only, once through
// find_package(KelvoPluginHost) (CMakeLists.txt beside it) and once through
// pkg-config (tools/cleanroom.sh). Prints one line per step; exit status 0
// when every step worked, 1 at the first that did not.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include <string>

#include <kelvo/kelvo.h>

namespace {

const uint16_t kInstance = 1;
const uint16_t kStream = 1;
const unsigned kWidth = 200, kHeight = 120;
// The sample plugin paints its background in the colour of its bgcolor
// parameter.
const unsigned long kBackground = 0x40a040;

long long nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int fail(const std::string& what)
{
    fprintf(stderr, "hostroundtrip: %s\n", what.c_str());
    return 1;
}

// How many of the window's pixels, the plugin's window in it included, are
// in the plugin's background colour.
unsigned long backgroundPixels(Display* dpy, Window win)
{
    XImage* image = XGetImage(dpy, win, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    unsigned long count = 0;
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x)
            count += (XGetPixel(image, x, y) & 0xffffff) == kBackground;
    }
    XDestroyImage(image);
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: hostroundtrip HOST PLUGIN\n");
        return 1;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return fail("no X display");
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, 0, 0,
                                           WhitePixel(dpy, DefaultScreen(dpy)));
    XMapWindow(dpy, win);
    XSync(dpy, False);

    kelvo::pluginHost host;
    host.launch().hostPath = argv[1];
    host.launch().pluginPath = argv[2];
    std::string why;
    if (!host.start(&why))
        return fail("the host did not start: " + why);
    printf("started %s for %s\n", argv[1], argv[2]);
    kelvo::browserConnection& c = host.connection();
    c.setStrictChecks(true);

    kelvo::nppNewRequest instance;
    instance.instanceId = kInstance;
    instance.mimeType = "text/plain";
    instance.parameters = {{"type", "text/plain"},
                           {"bgcolor", "#40a040"},
                           {"width", std::to_string(kWidth)},
                           {"height", std::to_string(kHeight)}};
    uint16_t made = 1;
    kelvo::callStatus status = c.nppNew(instance, &made);
    if (status != kelvo::callStatus::ok || made != kelvo::kNpErrNoError)
        return fail(std::string("no instance: ") + kelvo::callStatusName(status) + ", error " +
                    std::to_string(made));
    kelvo::npErrorCode error = kelvo::kNpErrGenericError;
    status = c.nppSetWindow({kInstance, uint32_t(win), kWidth, kHeight}, &error);
    if (status != kelvo::callStatus::ok || error != kelvo::kNpErrNoError)
        return fail(std::string("the plugin took no window: ") + kelvo::callStatusName(status));
    printf("instance made in window 0x%lx\n", win);

    const std::string text = "A small document, streamed from outside the tree.\n";
    kelvo::nppNewStreamRequest stream;
    stream.instanceId = kInstance;
    stream.streamId = kStream;
    stream.end = text.size();
    stream.mimeType = "text/plain";
    stream.url = "file:///cleanroom/document.txt";
    kelvo::nppNewStreamReply opened;
    status = c.nppNewStream(stream, &opened);
    if (status != kelvo::callStatus::ok || opened.error != kelvo::kNpErrNoError)
        return fail(std::string("no stream: ") + kelvo::callStatusName(status));
    int32_t ready = 0, taken = 0;
    status = c.nppWriteReady(kInstance, kStream, &ready);
    if (status != kelvo::callStatus::ok || ready < int32_t(text.size()))
        return fail("the plugin is not ready for " + std::to_string(text.size()) +
                    " bytes: " + std::to_string(ready));
    status = c.nppWrite({kInstance, kStream, 0, kelvo::byteVector(text.begin(), text.end()), {}}, &taken);
    if (status != kelvo::callStatus::ok || taken != int32_t(text.size()))
        return fail("the plugin took " + std::to_string(taken) + " of " + std::to_string(text.size()) +
                    " bytes");
    uint16_t streamError = 1;
    status = c.nppDestroyStream(kInstance, kStream, kelvo::kNpResDone, &streamError);
    if (status != kelvo::callStatus::ok || streamError != kelvo::kNpErrNoError)
        return fail(std::string("the stream did not end: ") + kelvo::callStatusName(status));
    printf("streamed %zu bytes\n", text.size());

    // The host paints into our window on the same display, which tells us
    // nothing: look at the window, serving the host's requests meanwhile,
    // until it shows the plugin's colour or the deadline has passed.
    // Most of it: the plugin writes what it was given over its background.
    const unsigned long most = kWidth * kHeight / 2;
    unsigned long painted = backgroundPixels(dpy, win);
    for (const long long deadline = nowMs() + 10000; painted < most && nowMs() < deadline;) {
        pollfd fd = {c.fromHostFd(), POLLIN, 0};
        if (c.hasBufferedMessage() || poll(&fd, 1, 20) > 0) {
            if (c.servePending() != kelvo::callStatus::ok)
                return fail("the host ended: " + host.endReport().describe());
        }
        painted = backgroundPixels(dpy, win);
    }
    if (painted < most)
        return fail("the plugin did not paint its window: " + std::to_string(painted) + " of " +
                    std::to_string(kWidth * kHeight) + " pixels in its background colour");
    printf("the plugin painted its window\n");

    kelvo::byteVector saved;
    status = c.nppDestroy(kInstance, &saved);
    if (status != kelvo::callStatus::ok)
        return fail(std::string("the instance was not destroyed: ") + kelvo::callStatusName(status));
    printf("instance destroyed\n");
    if (!host.stop(5000))
        return fail("the host did not quit by itself: " + host.endReport().describe());
    printf("the host quit: %s\n", host.endReport().describe().c_str());
    XCloseDisplay(dpy);
    return 0;
}
