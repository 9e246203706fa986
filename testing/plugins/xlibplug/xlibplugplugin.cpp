// Plain Xlib XEmbed client test plugin: asks for XEmbed in NPP_New (refuses
// with NPERR_INCOMPATIBLE_VERSION_ERROR without it), answers
// NPPVpluginNeedsXEmbed true, and in NPP_SetWindow makes a window of its own
// on a connection of its own, sets its _XEMBED_INFO to mapped and reparents
// it into the socket it is given. It paints itself on Expose, asks the
// embedder for the focus when clicked, and logs the protocol's messages, the
// clicks and the keys it gets. The connection is watched as an input of the
// browser's Xt application context (NPNVxtAppContext).
//
// Embed parameters
//   colour=RRGGBB   the colour painted (default c04020)
//   name=TEXT       written as `name` in its xembed, click and key lines
//                   (default ""), for pages with several instances
// Log (KELVO_RECORD_LOG): negotiate, NPP_New, xembed, paint, click, key,
// size, NPP_Destroy. MIME type application/x-kelvo-xlibplug.
#include <X11/Intrinsic.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <new>

#include "testing/plugins/pluginlog/pluginlogline.h"
#include "testing/plugins/skeleton/testpluginskeleton.h"

namespace {

// XEmbed message codes, which sendToEmbedder puts in data.l[1].
const long kRequestFocus = 3;
const long kFocusNext = 6;
const long kFocusPrev = 7;

// Owned through npp->pdata from a successful newInstance until destroyInstance. The display and
// its input are opened by the first setWindow that gets a usable socket and then kept across
// socket changes, while window, socket and embedder are reset together by dropWindow.
struct plugInstance {
    NPP npp = nullptr;
    unsigned long rgb = 0xc04020;
    char name[32] = "";
    XtAppContext app = nullptr;
    Display* display = nullptr;
    XtInputId input = 0;
    Window socket = 0;
    // Zero until the embedder's first XEmbed message names its window; until then sendToEmbedder
    // sends nothing.
    Window embedder = 0;
    Window window = 0;
    Atom xembed = None;
    unsigned width = 0;
    unsigned height = 0;
    long clicks = 0;
    long keys = 0;
};

plugInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<plugInstance*>(npp->pdata) : nullptr;
}

void paint(plugInstance* p)
{
    XColor c;
    // Multiplying by 257 spreads 8 bits over X's 16-bit range: 0xC0 becomes 0xC0C0 and 0xFF
    // becomes 0xFFFF.
    c.red = static_cast<unsigned short>(((p->rgb >> 16) & 0xFF) * 257);
    c.green = static_cast<unsigned short>(((p->rgb >> 8) & 0xFF) * 257);
    c.blue = static_cast<unsigned short>((p->rgb & 0xFF) * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    Colormap colormap = DefaultColormap(p->display, DefaultScreen(p->display));
    // If no colour cell can be had, the raw RRGGBB value serves as the pixel, which matches the
    // colour only on visuals with that same bit layout.
    const unsigned long pixel = XAllocColor(p->display, colormap, &c) ? c.pixel : p->rgb;
    GC gc = XCreateGC(p->display, p->window, 0, nullptr);
    XSetForeground(p->display, gc, pixel);
    XFillRectangle(p->display, p->window, gc, 0, 0, p->width, p->height);
    XFreeGC(p->display, gc);
    XFlush(p->display);
    pluginLogLine("paint").num("width", p->width).num("height", p->height);
}

void sendToEmbedder(plugInstance* p, long message)
{
    if (!p->embedder)
        return;
    // Zeroing the event leaves the detail and both data fields, l[2] to l[4], at 0.
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = p->embedder;
    e.xclient.message_type = p->xembed;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = message;
    XSendEvent(p->display, p->embedder, False, NoEventMask, &e);
    XFlush(p->display);
}

void handle(plugInstance* p, XEvent& e)
{
    switch (e.type) {
    case Expose:
        // The count tells how many Expose events still follow, so the whole window is filled once,
        // at the last of a series.
        if (e.xexpose.count == 0)
            paint(p);
        break;
    case ConfigureNotify:
        // Only the size is recorded here; the next Expose paints with it.
        if (e.xconfigure.window == p->window) {
            p->width = static_cast<unsigned>(e.xconfigure.width);
            p->height = static_cast<unsigned>(e.xconfigure.height);
            pluginLogLine("size").num("width", p->width).num("height", p->height);
        }
        break;
    case ClientMessage:
        if (e.xclient.message_type == p->xembed) {
            // Message 0 is XEMBED_EMBEDDED_NOTIFY, which carries the embedder's window in data1,
            // that is l[3].
            if (e.xclient.data.l[1] == 0)
                p->embedder = static_cast<Window>(e.xclient.data.l[3]);
            pluginLogLine("xembed")
                .str("name", p->name)
                .num("message", e.xclient.data.l[1])
                .num("detail", e.xclient.data.l[2])
                .hex("data1", static_cast<unsigned long>(e.xclient.data.l[3]));
        }
        break;
    case ButtonPress:
        ++p->clicks;
        pluginLogLine("click")
            .str("name", p->name)
            .num("count", p->clicks)
            .num("button", e.xbutton.button)
            .num("x", e.xbutton.x)
            .num("y", e.xbutton.y);
        sendToEmbedder(p, kRequestFocus);
        break;
    // Keysym column 0 ignores Shift, so Shift+Tab still reads as XK_Tab, and the Shift bit in the
    // state then picks kFocusPrev over kFocusNext.
    case KeyPress:
        ++p->keys;
        pluginLogLine("key")
            .str("name", p->name)
            .num("count", p->keys)
            .num("keycode", e.xkey.keycode)
            .num("sent", e.xkey.send_event);
        // Its one field ends with Tab either way.
        if (XLookupKeysym(&e.xkey, 0) == XK_Tab)
            sendToEmbedder(p, (e.xkey.state & ShiftMask) ? kFocusPrev : kFocusNext);
        break;
    default: break;
    }
}

// Xt calls this when the connection becomes readable. It must drain the queue: Xlib may read
// several events in one go, and those left queued would not make the descriptor readable again.
void onConnection(XtPointer data, int*, XtInputId*)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    while (XPending(p->display)) {
        XEvent e;
        XNextEvent(p->display, &e);
        handle(p, e);
    }
}

// Detaches from the current socket but leaves the connection and its input in place for the next
// one. A nonzero window implies an open display, so the first test is enough for XDestroyWindow.
void dropWindow(plugInstance* p)
{
    if (p->window)
        XDestroyWindow(p->display, p->window);
    p->window = 0;
    p->socket = 0;
    p->embedder = 0;
    if (p->display)
        XFlush(p->display);
}

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPBool xembed = 0;
    int toolkit = 0;
    XtAppContext app = nullptr;
    // Only the XEmbed and application context answers decide whether the instance is accepted; the
    // toolkit answer is just logged.
    const NPError xembedError = gBrowser.getvalue(npp, NPNVSupportsXEmbedBool, &xembed);
    const NPError toolkitError = gBrowser.getvalue(npp, NPNVToolkit, &toolkit);
    const NPError appError = gBrowser.getvalue(npp, NPNVxtAppContext, &app);
    pluginLogLine("negotiate")
        .num("xembed", xembed)
        .num("xembed_error", xembedError)
        .num("toolkit", toolkit)
        .num("toolkit_error", toolkitError)
        .num("app", app != nullptr);
    if (xembedError != NPERR_NO_ERROR || !xembed || appError != NPERR_NO_ERROR || !app)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // A plain new would throw through the browser's C call; this way exhaustion becomes an
    // NPError.
    plugInstance* p = new (std::nothrow) plugInstance;
    if (!p)
        return NPERR_OUT_OF_MEMORY_ERROR;
    // Parameter names match in any case, and a repeated one takes its last value. A colour without
    // leading hex digits parses as 0, black, and a name is cut to 31 characters.
    for (int i = 0; i < argc; ++i) {
        if (!argn[i] || !argv[i])
            continue;
        if (strcasecmp(argn[i], "colour") == 0)
            p->rgb = strtoul(argv[i], nullptr, 16);
        else if (strcasecmp(argn[i], "name") == 0)
            snprintf(p->name, sizeof p->name, "%s", argv[i]);
    }
    p->npp = npp;
    p->app = app;
    // Set only once nothing more can fail, so a refused instance leaves no allocation behind.
    npp->pdata = p;
    pluginLogLine("NPP_New");
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**)
{
    plugInstance* p = instanceOf(npp);
    // Counts of -1 mark a destroy call that found no instance data.
    pluginLogLine("NPP_Destroy").num("clicks", p ? p->clicks : -1).num("keys", p ? p->keys : -1);
    if (!p)
        return NPERR_NO_ERROR;
    npp->pdata = nullptr;
    dropWindow(p);
    // The input goes before the connection closes, because onConnection uses both the display and
    // its descriptor.
    if (p->input)
        XtRemoveInput(p->input);
    if (p->display)
        XCloseDisplay(p->display);
    delete p;
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* window)
{
    plugInstance* p = instanceOf(npp);
    if (!p)
        return NPERR_INVALID_INSTANCE_ERROR;
    const Window socket = window ? static_cast<Window>(reinterpret_cast<uintptr_t>(window->window)) : 0;
    pluginLogLine("NPP_SetWindow").hex("window", socket);
    // A repeated call for the same socket keeps the existing window, even if the size given
    // differs; later sizes come from ConfigureNotify. A null window before any socket also ends
    // here, since both values are 0.
    if (socket == p->socket)
        return NPERR_NO_ERROR;
    dropWindow(p);
    // A null NPWindow gives socket 0, so the first test keeps ws_info from being read through a
    // null pointer.
    if (!socket || !window->ws_info)
        return NPERR_NO_ERROR;
    if (!p->display) {
        const NPSetWindowCallbackStruct* ws = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
        // Opens a separate connection to the same server the browser's display names.
        p->display = XOpenDisplay(DisplayString(ws->display));
        if (!p->display)
            return NPERR_GENERIC_ERROR;
        p->xembed = XInternAtom(p->display, "_XEMBED", False);
        p->input = XtAppAddInput(p->app, ConnectionNumber(p->display),
                                 reinterpret_cast<XtPointer>(XtInputReadMask), onConnection, p);
    }
    // Recorded only after the display is open, so a failed XOpenDisplay leaves socket at 0 and the
    // next call with the same window tries again.
    p->socket = socket;
    p->width = window->width;
    p->height = window->height;
    XSetWindowAttributes attributes;
    // XEmbed's client messages need no bit here: sent with an empty mask, they go to the client
    // that created the window.
    attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | KeyPressMask;
    attributes.background_pixel = 0;
    // Starts as an unmapped child of the root, placed off screen, and is moved into the socket
    // below.
    p->window =
        XCreateWindow(p->display, DefaultRootWindow(p->display), -1000, -1000, p->width, p->height, 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
    Atom info = XInternAtom(p->display, "_XEMBED_INFO", False);
    // Protocol version 0, then flags with the XEMBED_MAPPED bit set, which asks the embedder to
    // map the window; this code never maps it itself. The elements are long because Xlib takes
    // format 32 data as longs, even where those have 64 bits.
    const long flags[2] = {0, 1};
    // Written before the reparenting so that the property is already there when the embedder sees
    // the window arrive.
    XChangeProperty(p->display, p->window, info, info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(flags), 2);
    XReparentWindow(p->display, p->window, socket, 0, 0);
    // Requests are buffered on this private connection, so without a flush the socket could stay
    // empty until something else pushed them out.
    XFlush(p->display);
    return NPERR_NO_ERROR;
}

NPError getValue(NPP, NPPVariable variable, void* value)
{
    // With a null value this falls through to testPluginValue, which answers NPERR_INVALID_PARAM.
    if (variable == NPPVpluginNeedsXEmbed && value) {
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    }
    return testPluginValue(variable, value);
}

// The skeleton's stream calls stay in the table, while its getvalue is replaced by one that still
// falls back to testPluginValue.
void initialize(NPPluginFuncs* funcs)
{
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
    funcs->getvalue = getValue;
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo Xlib plug", "A plain Xlib XEmbed client.",
                                "application/x-kelvo-xlibplug:kxlibplug:Xlib plug", initialize};
