// The animator test plugin's drawing as a windowless plugin that runs in
// the browser's own process: a thread asks the main thread, through
// NPN_PluginThreadAsyncCall, for a new frame every interval (the browser
// has no NPN_ScheduleTimer); each frame invalidates the area, and the
// GraphicsExpose that follows fills the browser's drawable with the next
// colour of the same palette of four. It reports "animator: frame N" every
// `status_every` frames.
//
// Embed parameters: interval_ms=N (default 100), status_every=N (default 0).
// MIME type application/x-kelvo-windowless-animator.
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>

#include "testing/plugins/skeleton/testpluginskeleton.h"

namespace {

const unsigned long kPalette[4] = {0xff4040, 0x40c040, 0x4040ff, 0xe0e040};

struct animator {
    NPP npp = nullptr;
    unsigned long intervalMs = 100;
    unsigned long statusEvery = 0;
    unsigned long frame = 0;
    unsigned width = 0;
    unsigned height = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> pending{false};
    std::thread ticker;
};

void nextFrame(void* data)
{
    animator* a = static_cast<animator*>(data);
    a->pending = false;
    ++a->frame;
    if (a->statusEvery && a->frame % a->statusEvery == 0 && gBrowser.status) {
        char text[64];
        snprintf(text, sizeof text, "animator: frame %lu", a->frame);
        gBrowser.status(a->npp, text);
    }
    NPRect all{0, 0, static_cast<uint16_t>(a->height), static_cast<uint16_t>(a->width)};
    if (gBrowser.invalidaterect)
        gBrowser.invalidaterect(a->npp, &all);
}

void tick(animator* a)
{
    while (a->running) {
        // Short sleeps, so that a destroy does not wait for a long interval.
        for (unsigned long slept = 0; a->running && slept < a->intervalMs; slept += 10)
            usleep(static_cast<useconds_t>(1000 * (a->intervalMs - slept < 10 ? a->intervalMs - slept : 10)));
        // One frame asked for at a time: a browser that paints slower than
        // the timer shows fewer frames, as a timer in its loop would.
        if (a->running && !a->pending.exchange(true) && gBrowser.pluginthreadasynccall)
            gBrowser.pluginthreadasynccall(a->npp, nextFrame, a);
    }
}

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    animator* a = new (std::nothrow) animator;
    if (!a)
        return NPERR_OUT_OF_MEMORY_ERROR;
    for (int i = 0; i < argc; ++i) {
        if (!argn[i] || !argv[i])
            continue;
        if (strcasecmp(argn[i], "interval_ms") == 0)
            a->intervalMs = strtoul(argv[i], nullptr, 10);
        else if (strcasecmp(argn[i], "status_every") == 0)
            a->statusEvery = strtoul(argv[i], nullptr, 10);
    }
    a->npp = npp;
    npp->pdata = a;
    if (gBrowser.setvalue)
        gBrowser.setvalue(npp, NPPVpluginWindowBool, nullptr);
    a->ticker = std::thread(tick, a);
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**)
{
    animator* a = npp ? static_cast<animator*>(npp->pdata) : nullptr;
    if (a) {
        a->running = false;
        a->ticker.join();
        delete a;
        npp->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* window)
{
    animator* a = npp ? static_cast<animator*>(npp->pdata) : nullptr;
    if (a && window) {
        a->width = window->width;
        a->height = window->height;
    }
    return NPERR_NO_ERROR;
}

int16_t handleEvent(NPP npp, void* event)
{
    animator* a = npp ? static_cast<animator*>(npp->pdata) : nullptr;
    XEvent* e = static_cast<XEvent*>(event);
    if (!a || !e || e->type != GraphicsExpose)
        return 0;
    Display* d = e->xgraphicsexpose.display;
    if (!d && gBrowser.getvalue)
        gBrowser.getvalue(npp, NPNVxDisplay, &d);
    if (!d)
        return 0;
    const unsigned long rgb = kPalette[a->frame % 4];
    XColor c;
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const unsigned long pixel = XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c) ? c.pixel : rgb;
    GC gc = XCreateGC(d, e->xgraphicsexpose.drawable, 0, nullptr);
    XSetForeground(d, gc, pixel);
    XFillRectangle(d, e->xgraphicsexpose.drawable, gc, 0, 0, a->width, a->height);
    XFreeGC(d, gc);
    return 1;
}

void initialize(NPPluginFuncs* funcs)
{
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
    funcs->event = handleEvent;
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo windowless animator", "Draws frames in the browser.",
                                "application/x-kelvo-windowless-animator:kwanim:Windowless animator",
                                initialize};
