// Expose painter test plugin: paints its whole window in one colour each
// time the toolkit dispatches an Expose of it, and at no other time. It
// leaves flushing the drawing to the toolkit's loop, as Xt plugins do.
// Before each paint it asks the browser for its user agent, a call during
// which the host goes on answering the browser.
//
// Embed parameters
//   colour=RRGGBB   the colour (default 00a0ff)
//   paint_ms=N      each paint first works N ms, a slow painter (default 0);
//                   busy, not asleep
// Streams are taken whole and dropped. MIME type application/x-kelvo-expose.
#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <new>

#include "testing/plugins/skeleton/testpluginskeleton.h"

namespace {

struct painter {
    NPP npp = nullptr;
    unsigned long rgb = 0x00a0ff;
    long paintMs = 0;
    Display* display = nullptr;
    Window window = 0;
    Widget widget = nullptr;
    Colormap colormap = 0;
    unsigned width = 0;
    unsigned height = 0;
};

painter* painterOf(NPP npp)
{
    return npp ? static_cast<painter*>(npp->pdata) : nullptr;
}

long long nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void paint(painter* p)
{
    if (gBrowser.uagent)
        gBrowser.uagent(p->npp);
    const long long until = nowMs() + p->paintMs;
    while (nowMs() < until) {}
    XColor c;
    c.red = static_cast<unsigned short>(((p->rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((p->rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((p->rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    const unsigned long pixel = XAllocColor(p->display, p->colormap, &c) ? c.pixel : p->rgb;
    GC gc = XCreateGC(p->display, p->window, 0, nullptr);
    XSetForeground(p->display, gc, pixel);
    XFillRectangle(p->display, p->window, gc, 0, 0, p->width, p->height);
    XFreeGC(p->display, gc);
}

void onExpose(Widget, XtPointer data, XEvent* event, Boolean*)
{
    painter* p = static_cast<painter*>(data);
    if (event->type == Expose && event->xexpose.window == p->window && event->xexpose.count == 0)
        paint(p);
}

void detach(painter* p)
{
    if (p->widget)
        XtRemoveEventHandler(p->widget, ExposureMask, False, onExpose, p);
    p->widget = nullptr;
    p->window = 0;
}

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    painter* p = new (std::nothrow) painter;
    if (!p)
        return NPERR_OUT_OF_MEMORY_ERROR;
    for (int i = 0; i < argc; ++i) {
        if (!argn[i] || !argv[i])
            continue;
        if (strcasecmp(argn[i], "colour") == 0)
            p->rgb = strtoul(argv[i], nullptr, 16);
        else if (strcasecmp(argn[i], "paint_ms") == 0)
            p->paintMs = strtol(argv[i], nullptr, 10);
    }
    p->npp = npp;
    npp->pdata = p;
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**)
{
    painter* p = painterOf(npp);
    if (p) {
        detach(p);
        delete p;
        npp->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* window)
{
    painter* p = painterOf(npp);
    if (!p)
        return NPERR_INVALID_INSTANCE_ERROR;
    const Window w = window ? static_cast<Window>(reinterpret_cast<uintptr_t>(window->window)) : 0;
    if (w != p->window)
        detach(p);
    if (!w || !window->ws_info)
        return NPERR_NO_ERROR;
    const NPSetWindowCallbackStruct* ws = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    p->display = ws->display;
    p->colormap = ws->colormap;
    p->width = window->width;
    p->height = window->height;
    if (p->window == w)
        return NPERR_NO_ERROR;
    p->window = w;
    // The host's widget for the window is ours to listen on: the Expose
    // comes through the toolkit's loop.
    p->widget = p->display ? XtWindowToWidget(p->display, w) : nullptr;
    if (p->widget)
        XtAddEventHandler(p->widget, ExposureMask, False, onExpose, p);
    return NPERR_NO_ERROR;
}

void initialize(NPPluginFuncs* funcs)
{
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo expose painter", "Paints its window on each Expose.",
                                "application/x-kelvo-expose:kexpose:Expose painter", initialize};
