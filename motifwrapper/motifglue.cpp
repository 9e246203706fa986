// The toolkit layer: application context and invisible shell, main loop and
// quit path, the form/drawing-area pairs that carry plugin windows inside
// browser windows, and the forwarding of key and button events to the browser.
#include "motifwrapper/motifglue.h"

#include <stdlib.h>

#include <new>

// XtConfigureWidget and XtResizeWidget are declared with the widget internals.
#include <X11/IntrinsicP.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <Xm/DrawingA.h>
#include <Xm/Form.h>
#include <Xm/Xm.h>

#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginwindow.h"

namespace kelvo {

XtAppContext appContext = nullptr;
Widget shellWidget = nullptr;
widgetListEntry widgetList;

// The events passed on to the browser's window.
static const EventMask kTunnelMask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;

bool initMotif(int* argc, char** argv)
{
    widgetList.mNext = nullptr;
    shellWidget =
        XtVaOpenApplication(&appContext, "pane", nullptr, 0, argc, argv, nullptr, topLevelShellWidgetClass,
                            XtNtitle, "KeMotifWrapper", XtNiconName, "KeMotifWrapper", XtNwidth,
                            static_cast<XtArgVal>(40), XtNheight, static_cast<XtArgVal>(40), nullptr);
    // Never shown: the host's windows appear only inside the browser's.
    XtSetMappedWhenManaged(shellWidget, False);
    XtRealizeWidget(shellWidget);
    return true;
}

bool motifMainLoop()
{
    // What XtAppMainLoop does, one source at a time: its own loop asks the
    // toolkit several times per message whether anything is pending, each
    // time with failed reads on the X connection.
    while (!XtAppGetExitFlag(appContext))
        XtAppProcessEvent(appContext, XtIMAll);
    return true;
}

bool cleanUpMotif()
{
    // Takes every form and drawing area still below the shell with it. The
    // display and the application context are left to the process exit.
    XtDestroyWidget(shellWidget);
    shellWidget = nullptr;
    return true;
}

void quitMotifWrapper()
{
    if (readSelectIdValid)
        XtRemoveInput(readSelectId);
    // Cleared before the library is closed, so that a quit entered again from
    // inside the plugin's shutdown does not remove the input a second time.
    readSelectIdValid = false;
    plugin.close();
    cleanUpMotif();
    exit(0);
}

bool createDrawingArea(pluginInstance* instance, Widget* form, Widget* drawingArea)
{
    *form = XtVaCreateWidget("form", xmFormWidgetClass, shellWidget, nullptr);
    *drawingArea = XtVaCreateWidget(
        "_form", xmDrawingAreaWidgetClass, *form, XmNtopAttachment, static_cast<XtArgVal>(XmATTACH_FORM),
        XmNrightAttachment, static_cast<XtArgVal>(XmATTACH_FORM), XmNbottomAttachment,
        static_cast<XtArgVal>(XmATTACH_FORM), XmNleftAttachment, static_cast<XtArgVal>(XmATTACH_FORM), XtNwidth,
        static_cast<XtArgVal>(40), XtNheight, static_cast<XtArgVal>(40), XtNbackground,
        static_cast<XtArgVal>(0), XtNforeground, static_cast<XtArgVal>(0xFFFFFF), nullptr);

    // The entry and the handler exist together or not at all: the handler
    // finds the instance only through the entry.
    widgetListEntry* entry = new (std::nothrow) widgetListEntry;
    if (entry) {
        entry->mWidget = *drawingArea;
        entry->mInstance = instance;
        entry->mNext = widgetList.mNext;
        widgetList.mNext = entry;
        XtAddEventHandler(*drawingArea, kTunnelMask, False, tunnelEventHandler, nullptr);
    }

    // Neither widget is managed; their windows are mapped directly once they
    // sit inside the browser's window.
    XtSetMappedWhenManaged(*form, False);
    XtSetMappedWhenManaged(*drawingArea, False);
    XtRealizeWidget(*form);
    XtRealizeWidget(*drawingArea);
    return true;
}

bool reparentDrawingArea(unsigned long window, Widget form, Widget drawingArea, int x, int y, int width,
                         int height)
{
    Display* display = XtDisplay(form);
    Window formWindow = XtWindow(form);

    // Keeps a window manager from taking the form over once it is mapped.
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    XChangeWindowAttributes(display, formWindow, CWOverrideRedirect, &attributes);

    XReparentWindow(display, formWindow, window, 0, 0);
    XtConfigureWidget(form, static_cast<Position>(x), static_cast<Position>(y), static_cast<Dimension>(width),
                      static_cast<Dimension>(height), 0);
    XtConfigureWidget(drawingArea, static_cast<Position>(x), static_cast<Position>(y),
                      static_cast<Dimension>(width), static_cast<Dimension>(height), 0);
    // The drawing area first: it becomes viewable with the form, and the
    // server paints each of them once, the form only where the drawing area
    // leaves it uncovered, instead of the whole form and then the drawing
    // area over it.
    XMapWindow(display, XtWindow(drawingArea));
    XMapWindow(display, formWindow);
    // The server carries out one client's requests in the order they were
    // made, so the attribute change and the reparenting are done before the
    // windows are configured and mapped without a wait in between. One round
    // trip at the end: once the browser has the answer to its request, the
    // form is in its window, placed and mapped.
    XSync(display, False);
    return true;
}

bool formEventMask(Widget form, bool fresh, unsigned long* mask)
{
    // A form made for this very call has only the toolkit's selection on
    // its window; once the plugin has had its window, it may have selected
    // input on the form as well, and only the server knows. The same round
    // trip says whether the window is still there: a window that is gone
    // is an error, which the process-wide handler swallows.
    if (fresh) {
        *mask = XtBuildEventMask(form);
        return true;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(XtDisplay(form), XtWindow(form), &attributes))
        return false;
    *mask = static_cast<unsigned long>(attributes.your_event_mask);
    return true;
}

void resizeDrawingArea(Widget form, Widget drawingArea, int x, int y, int width, int height, unsigned long mask)
{
    Display* display = XtDisplay(form);
    Window formWindow = XtWindow(form);

    // The form's own resize must not come back to the host as a structure
    // notification. Without structure notifications selected there is
    // nothing to hold back.
    const bool hold = (mask & StructureNotifyMask) != 0;
    if (hold)
        XSelectInput(display, formWindow, static_cast<long>(mask & ~StructureNotifyMask));
    XtResizeWidget(form, static_cast<Dimension>(width), static_cast<Dimension>(height), 0);
    if (hold)
        XSelectInput(display, formWindow, static_cast<long>(mask));
    XtResizeWidget(drawingArea, static_cast<Dimension>(width), static_cast<Dimension>(height), 0);
}

bool destroyDrawingArea(Widget form, Widget drawingArea)
{
    XtRemoveEventHandler(drawingArea, kTunnelMask, False, tunnelEventHandler, nullptr);

    widgetListEntry* prev = &widgetList;
    while (widgetListEntry* entry = prev->mNext) {
        if (entry->mWidget == drawingArea) {
            prev->mNext = entry->mNext;
            delete entry;
        } else {
            prev = entry;
        }
    }

    // The form takes the drawing area with it (its destroy callbacks run
    // first, as they would on its own). Its window goes in one request:
    // destroyed on its own first, the drawing area would uncover the form,
    // which the server would paint only to take it away at once.
    XtDestroyWidget(form);

    // The toolkit frees the translation bindings of destroyed widgets only
    // when an event dispatch ends. A host whose plugin windows receive no X
    // events (a browser window that is never viewable) would pile them up
    // with every window; an empty dispatch lets the toolkit release them.
    XEvent nothing = {};
    nothing.xany.type = ClientMessage;
    nothing.xany.display = XtDisplay(shellWidget);
    nothing.xany.window = None;
    XtDispatchEvent(&nothing);
    return true;
}

void tunnelEventHandler(Widget widget, XtPointer clientData, XEvent* event, Boolean* cont)
{
    // The plugin's own handlers and translations get the event in any case.
    *cont = True;

    widgetListEntry* entry = widgetList.mNext;
    while (entry && entry->mWidget != widget)
        entry = entry->mNext;
    if (!entry)
        return;

    pluginWindow* window = entry->mInstance->mWindow;
    if (!window || window->mParentWindow == 0)
        return;
    Display* display = XtDisplay(window->mDrawingArea);
    Window target = window->mParentWindow;
    // An event on the browser's own window (an XEmbed socket watches it for
    // keys the browser forwards there) is the browser's already.
    if (event->xany.window == target)
        return;

    // The browser gets a copy with its own window in it. The event that the
    // toolkit goes on dispatching stays as it came: plugins compare
    // xany.window with their own window, and draw into the window it names.
    long mask;
    switch (event->type) {
    case KeyPress: mask = KeyPressMask; break;
    case KeyRelease: mask = KeyReleaseMask; break;
    case ButtonPress: mask = ButtonPressMask; break;
    case ButtonRelease: mask = ButtonReleaseMask; break;
    default: return;
    }
    if ((event->type == KeyPress || event->type == KeyRelease) && masked_key_event(&event->xkey))
        return;
    XEvent copy = *event;
    copy.xany.window = target;
    XSendEvent(display, target, True, mask, &copy);
}

// True: the key stays with the plugin. The browser gets every key pressed with
// Control or Mod1, and the navigation, function and modifier keys, judged by
// the first keysym of the keycode whatever Shift or the lock keys say.
bool masked_key_event(XKeyEvent* event)
{
    if (event->state & (ControlMask | Mod1Mask))
        return false;

    struct keysymRange {
        KeySym first;
        KeySym last;
    };
    static const keysymRange forwarded[] = {
        {XK_Escape, XK_Escape}, {XK_Home, XK_Begin},      {XK_KP_F1, XK_KP_Begin},
        {XK_F1, XK_F35},        {XK_Shift_L, XK_Hyper_R},
    };

    KeySym keysym = XLookupKeysym(event, 0);
    for (const keysymRange& range : forwarded) {
        if (keysym >= range.first && keysym <= range.last)
            return false;
    }
    return true;
}

} // namespace kelvo
