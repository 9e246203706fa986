// GTK2 XEmbed test plugin: what a GTK plugin of the later years does. In
// NPP_New it asks the browser for XEmbed and the toolkit and refuses to run
// (NPERR_INCOMPATIBLE_VERSION_ERROR) without XEmbed and GTK2; it answers
// NPPVpluginNeedsXEmbed true; in NPP_SetWindow it puts a GtkPlug into the
// window it is given, with a drawing area that paints itself in one colour,
// counts the clicks and keys it gets and takes the focus when clicked; Tab
// moves the focus out of the plug, as in any GTK plug.
// A g_timeout_add animation moves a frame counter and redraws; the stream's
// bytes go through a pipe to a g_io_add_watch callback, which asks the
// browser for its user agent (a browser call from inside a GLib callback).
//
// Embed parameters
//   colour=RRGGBB   the colour painted (default 20c040)
//   colour2=RRGGBB  the colour of every odd frame, so that the animation
//                   shows (default: colour)
//   tick_ms=N       the animation's period (default 40)
//   wide_answer=1   answers NPPVpluginNeedsXEmbed with an int, not an NPBool
// Log (KELVO_RECORD_LOG): negotiate, NPP_New, embedded (the plug's window
// mapped), paint, tick,
// click, key, focus, io, io_agent, NPP_Destroy. MIME type
// application/x-kelvo-gtkplug.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "testing/plugins/pluginlog/pluginlogline.h"
#include "testing/plugins/skeleton/testpluginskeleton.h"

namespace {

struct plugInstance {
    NPP npp = nullptr;
    unsigned long rgb = 0x20c040;
    unsigned long oddRgb = 0x20c040;
    bool oddGiven = false;
    guint tickMs = 40;
    bool wideAnswer = false;
    GtkWidget* plug = nullptr;
    GtkWidget* area = nullptr;
    unsigned long window = 0;
    long frame = 0;
    long clicks = 0;
    long keys = 0;
    guint tick = 0;
    guint watch = 0;
    int pipeRead = -1;
    int pipeWrite = -1;
    // The pipe's callback is inside the browser's reply: NPP_Destroy then
    // leaves the instance's record to the callback, which frees it.
    bool inCallback = false;
    bool destroyed = false;
};

plugInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<plugInstance*>(npp->pdata) : nullptr;
}

gboolean onExpose(GtkWidget* widget, GdkEventExpose*, gpointer data)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    const unsigned long rgb = (p->frame & 1) ? p->oddRgb : p->rgb;
    GdkColor colour;
    colour.pixel = 0;
    colour.red = static_cast<guint16>(((rgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<guint16>(((rgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<guint16>((rgb & 0xFF) * 257);
    GdkGC* gc = gdk_gc_new(widget->window);
    gdk_gc_set_rgb_fg_color(gc, &colour);
    gdk_draw_rectangle(widget->window, gc, TRUE, 0, 0, widget->allocation.width, widget->allocation.height);
    g_object_unref(gc);
    pluginLogLine("paint")
        .num("frame", p->frame)
        .num("width", widget->allocation.width)
        .num("height", widget->allocation.height);
    return TRUE;
}

gboolean onButton(GtkWidget* widget, GdkEventButton* event, gpointer data)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    ++p->clicks;
    gtk_widget_grab_focus(widget);
    pluginLogLine("click")
        .num("count", p->clicks)
        .num("button", event->button)
        .num("x", static_cast<long long>(event->x))
        .num("y", static_cast<long long>(event->y));
    return TRUE;
}

// Tab and Shift+Tab are left to GTK, which moves the focus on: past the
// plug's one focusable widget, out of the plug to its embedder.
gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    ++p->keys;
    pluginLogLine("key").num("count", p->keys).hex("keyval", event->keyval).num("sent", event->send_event);
    return event->keyval != GDK_Tab && event->keyval != GDK_ISO_Left_Tab;
}

gboolean onFocusIn(GtkWidget*, GdkEventFocus*, gpointer)
{
    pluginLogLine("focus").num("in", 1);
    return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer)
{
    pluginLogLine("focus").num("in", 0);
    return FALSE;
}

// A plug maps itself only through its _XEMBED_INFO: its window is mapped
// by the embedder.
gboolean onMapped(GtkWidget* plug, GdkEvent*, gpointer)
{
    pluginLogLine("embedded").num("plug_embedded", gtk_plug_get_embedded(GTK_PLUG(plug)));
    return FALSE;
}

gboolean onTick(gpointer data)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    ++p->frame;
    pluginLogLine("tick").num("frame", p->frame);
    if (p->area)
        gtk_widget_queue_draw(p->area);
    return TRUE;
}

void release(plugInstance* p)
{
    if (p->watch)
        g_source_remove(p->watch);
    if (p->pipeRead >= 0)
        close(p->pipeRead);
    if (p->pipeWrite >= 0)
        close(p->pipeWrite);
    delete p;
}

gboolean onPipe(GIOChannel*, GIOCondition condition, gpointer data)
{
    plugInstance* p = static_cast<plugInstance*>(data);
    char bytes[4096];
    const ssize_t n = read(p->pipeRead, bytes, sizeof bytes);
    if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR))) {
        p->watch = 0;
        return FALSE;
    }
    pluginLogLine("io").num("bytes", n);
    // The browser may destroy the instance while it is asked.
    p->inCallback = true;
    const char* agent = gBrowser.uagent ? gBrowser.uagent(p->npp) : nullptr;
    p->inCallback = false;
    pluginLogLine("io_agent").str("agent", agent).num("destroyed", p->destroyed);
    if (p->destroyed) {
        p->watch = 0;
        release(p);
        return FALSE;
    }
    return TRUE;
}

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPBool xembed = 0;
    int toolkit = 0;
    const NPError xembedError = gBrowser.getvalue(npp, NPNVSupportsXEmbedBool, &xembed);
    const NPError toolkitError = gBrowser.getvalue(npp, NPNVToolkit, &toolkit);
    pluginLogLine("negotiate")
        .num("xembed", xembed)
        .num("xembed_error", xembedError)
        .num("toolkit", toolkit)
        .num("toolkit_error", toolkitError);
    if (xembedError != NPERR_NO_ERROR || !xembed || toolkitError != NPERR_NO_ERROR || toolkit != NPNVGtk2)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;

    plugInstance* p = new (std::nothrow) plugInstance;
    if (!p)
        return NPERR_OUT_OF_MEMORY_ERROR;
    for (int i = 0; i < argc; ++i) {
        if (!argn[i] || !argv[i])
            continue;
        if (strcasecmp(argn[i], "colour") == 0)
            p->rgb = strtoul(argv[i], nullptr, 16);
        else if (strcasecmp(argn[i], "colour2") == 0) {
            p->oddRgb = strtoul(argv[i], nullptr, 16);
            p->oddGiven = true;
        } else if (strcasecmp(argn[i], "tick_ms") == 0)
            p->tickMs = static_cast<guint>(strtoul(argv[i], nullptr, 10));
        else if (strcasecmp(argn[i], "wide_answer") == 0)
            p->wideAnswer = atoi(argv[i]) != 0;
    }
    if (!p->oddGiven)
        p->oddRgb = p->rgb;
    int ends[2];
    if (pipe(ends) != 0) {
        delete p;
        return NPERR_GENERIC_ERROR;
    }
    p->pipeRead = ends[0];
    p->pipeWrite = ends[1];
    fcntl(p->pipeRead, F_SETFL, O_NONBLOCK);
    GIOChannel* channel = g_io_channel_unix_new(p->pipeRead);
    p->watch = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onPipe, p);
    g_io_channel_unref(channel);
    p->tick = g_timeout_add(p->tickMs > 0 ? p->tickMs : 1, onTick, p);
    p->npp = npp;
    npp->pdata = p;
    pluginLogLine("NPP_New").num("gtk_major", gtk_major_version).num("gtk_minor", gtk_minor_version);
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData**)
{
    plugInstance* p = instanceOf(npp);
    pluginLogLine("NPP_Destroy")
        .num("frames", p ? p->frame : -1)
        .num("clicks", p ? p->clicks : -1)
        .num("keys", p ? p->keys : -1)
        .num("in_callback", p ? p->inCallback : 0);
    if (!p)
        return NPERR_NO_ERROR;
    npp->pdata = nullptr;
    if (p->tick)
        g_source_remove(p->tick);
    p->tick = 0;
    if (p->plug)
        gtk_widget_destroy(p->plug);
    p->plug = nullptr;
    p->area = nullptr;
    if (p->inCallback)
        p->destroyed = true;
    else
        release(p);
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* window)
{
    plugInstance* p = instanceOf(npp);
    if (!p)
        return NPERR_INVALID_INSTANCE_ERROR;
    const unsigned long w =
        window ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window->window)) : 0;
    pluginLogLine("NPP_SetWindow")
        .hex("window", w)
        .num("width", window ? window->width : 0)
        .num("height", window ? window->height : 0);
    if (w == p->window)
        return NPERR_NO_ERROR;
    if (p->plug)
        gtk_widget_destroy(p->plug);
    p->plug = nullptr;
    p->area = nullptr;
    p->window = w;
    if (!w)
        return NPERR_NO_ERROR;
    p->plug = gtk_plug_new(static_cast<GdkNativeWindow>(w));
    g_signal_connect(p->plug, "map-event", G_CALLBACK(onMapped), p);
    p->area = gtk_drawing_area_new();
    GTK_WIDGET_SET_FLAGS(p->area, GTK_CAN_FOCUS);
    gtk_widget_add_events(p->area, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(p->area, "expose-event", G_CALLBACK(onExpose), p);
    g_signal_connect(p->area, "button-press-event", G_CALLBACK(onButton), p);
    g_signal_connect(p->area, "key-press-event", G_CALLBACK(onKey), p);
    g_signal_connect(p->area, "focus-in-event", G_CALLBACK(onFocusIn), p);
    g_signal_connect(p->area, "focus-out-event", G_CALLBACK(onFocusOut), p);
    gtk_container_add(GTK_CONTAINER(p->plug), p->area);
    gtk_widget_show_all(p->plug);
    return NPERR_NO_ERROR;
}

int32_t writeReady(NPP, NPStream*)
{
    return 4096;
}

// The bytes go through the pipe to the GLib watch.
int32_t writeData(NPP npp, NPStream*, int32_t, int32_t len, void* buffer)
{
    plugInstance* p = instanceOf(npp);
    if (!p || len <= 0)
        return len;
    const ssize_t n = write(p->pipeWrite, buffer, static_cast<size_t>(len));
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

NPError getValue(NPP npp, NPPVariable variable, void* value)
{
    if (variable == NPPVpluginNeedsXEmbed && value) {
        plugInstance* p = instanceOf(npp);
        if (p && p->wideAnswer)
            *static_cast<int*>(value) = 1;
        else
            *static_cast<NPBool*>(value) = 1;
        pluginLogLine("NPP_GetValue").num("needs_xembed", 1);
        return NPERR_NO_ERROR;
    }
    return testPluginValue(variable, value);
}

void initialize(NPPluginFuncs* funcs)
{
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
    funcs->writeready = writeReady;
    funcs->write = writeData;
    funcs->getvalue = getValue;
    pluginLogLine("NP_Initialize").num("gdk_display", gdk_display_get_default() != nullptr);
}

} // namespace

const testPlugin gTestPlugin = {"Kelvo GTK2 plug", "A GTK2 plug in an XEmbed socket.",
                                "application/x-kelvo-gtkplug:kgtkplug:GTK2 plug", initialize};
