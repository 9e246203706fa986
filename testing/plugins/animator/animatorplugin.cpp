// Animator test plugin: fills its window with the next colour of a palette
// of four on each tick of an Xt timer, so that the window changes without
// anything from the browser. The frame number goes to the status line
// every `status_every` frames (0, the default: never).
//
// Embed parameters
//   interval_ms=N    the time between frames (default 100)
//   status_every=N   report "animator: frame N" every N frames
// Palette: ff4040, 40c040, 4040ff, e0e040. MIME type application/x-kelvo-animator.
#include <X11/Intrinsic.h>
#include <X11/Xlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <new>

#include "testing/plugins/skeleton/testpluginskeleton.h"

namespace {

const unsigned long kPalette[4] = {0xff4040, 0x40c040, 0x4040ff, 0xe0e040};

// State of one instance, allocated in newInstance(), reached through npp->pdata and freed in
// destroyInstance(). A non-zero `timer` is a pending timeout that carries this object as its data,
// so it must be removed before the object is deleted.
struct animator {
    NPP npp = nullptr;
    unsigned long intervalMs = 100;
    unsigned long statusEvery = 0;
    unsigned long frame = 0;
    Display* display = nullptr;
    Window window = 0;
    Colormap colormap = 0;
    unsigned width = 0;
    unsigned height = 0;
    XtAppContext context = nullptr;
    XtIntervalId timer = 0;
};

animator* animatorOf(NPP npp)
{
    return npp ? static_cast<animator*>(npp->pdata) : nullptr;
}

void paint(animator* a)
{
    const unsigned long rgb = kPalette[a->frame % 4];
    XColor c;
    // X colours have 16 bits a channel; times 257 repeats the byte, so 0x40 becomes 0x4040 and
    // 0xFF becomes 0xFFFF.
    c.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    // When no colour can be allocated, the RGB value itself serves as the pixel, which fits
    // visuals laid out as 0xRRGGBB.
    const unsigned long pixel = XAllocColor(a->display, a->colormap, &c) ? c.pixel : rgb;
    GC gc = XCreateGC(a->display, a->window, 0, nullptr);
    XSetForeground(a->display, gc, pixel);
    XFillRectangle(a->display, a->window, gc, 0, 0, a->width, a->height);
    XFreeGC(a->display, gc);
    // Sends the drawing now; otherwise it could sit in Xlib's output buffer until something else
    // flushes it.
    XFlush(a->display);
}

void tick(XtPointer data, XtIntervalId*)
{
    animator* a = static_cast<animator*>(data);
    // An Xt timeout fires once, so its id is spent here and stop() must not remove it any more.
    a->timer = 0;
    ++a->frame;
    paint(a);
    // The test for 0 comes first because a remainder by 0 is undefined. With status_every=25,
    // frames 25, 50 and 75 are reported.
    if (a->statusEvery && a->frame % a->statusEvery == 0 && gBrowser.status) {
        char text[64];
        snprintf(text, sizeof text, "animator: frame %lu", a->frame);
        gBrowser.status(a->npp, text);
    }
    a->timer = XtAppAddTimeOut(a->context, a->intervalMs, tick, a);
}

// Clearing the window as well makes the next setWindow() with a valid window treat it as new and
// arm a timer again.
void stop(animator* a)
{
    if (a->timer)
        XtRemoveTimeOut(a->timer);
    a->timer = 0;
    a->window = 0;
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
        // Names match in any case, and a later duplicate wins. A value without a leading number
        // becomes 0, which for status_every means no reports.
        if (strcasecmp(argn[i], "interval_ms") == 0)
            a->intervalMs = strtoul(argv[i], nullptr, 10);
        else if (strcasecmp(argn[i], "status_every") == 0)
            a->statusEvery = strtoul(argv[i], nullptr, 10);
    }
    a->npp = npp;
    npp->pdata = a;
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**)
{
    animator* a = animatorOf(npp);
    if (a) {
        stop(a);
        delete a;
        npp->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* window)
{
    animator* a = animatorOf(npp);
    if (!a)
        return NPERR_INVALID_INSTANCE_ERROR;
    const Window w = window ? static_cast<Window>(reinterpret_cast<uintptr_t>(window->window)) : 0;
    // A changed or withdrawn window ends the old timer first, so that no tick paints into a window
    // the browser has taken back.
    if (w != a->window)
        stop(a);
    // A null `window` gives w = 0, so testing w first keeps ws_info from being read through a null
    // pointer.
    if (!w || !window->ws_info)
        return NPERR_NO_ERROR;
    const NPSetWindowCallbackStruct* ws = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    a->display = ws->display;
    a->colormap = ws->colormap;
    a->width = window->width;
    a->height = window->height;
    // The same window again counts as a resize: the next tick paints with the size stored above.
    // Arming another timer here would start a second chain of ticks.
    if (a->window == w)
        return NPERR_NO_ERROR;
    a->window = w;
    if (!gBrowser.getvalue || gBrowser.getvalue(npp, NPNVxtAppContext, &a->context) != NPERR_NO_ERROR ||
        !a->context)
        return NPERR_GENERIC_ERROR;
    paint(a);
    a->timer = XtAppAddTimeOut(a->context, a->intervalMs, tick, a);
    return NPERR_NO_ERROR;
}

void initialize(NPPluginFuncs* funcs)
{
    // Sets just the entries implemented here and leaves the rest of the table untouched.
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo animator", "Draws a new frame on each timer tick.",
                                "application/x-kelvo-animator:kanim:Animator", initialize};
