// The embedder's side of XEmbed on a drawing area: plug arrival and
// departure from the socket's substructure notifications, the plug's
// _XEMBED_INFO from its property notifications, the plug's requests as
// client messages to the socket.
#include "xembedsocket.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kelvo {

namespace {

const EventMask kSocketMask = SubstructureNotifyMask | FocusChangeMask | KeyPressMask |
                              KeyReleaseMask;

// The focus changes that move the focus into or out of the socket and
// what it holds, not those within it or of the pointer.
bool crossesSocket(int detail)
{
    return detail == NotifyAncestor || detail == NotifyVirtual || detail == NotifyNonlinear ||
           detail == NotifyNonlinearVirtual;
}

} // namespace

xembedSocket::xembedSocket(Widget drawingArea)
    : mWidget(drawingArea),
      mDisplay(XtDisplay(drawingArea)),
      mSocket(XtWindow(drawingArea)),
      mPlug(0),
      mBrowser(0),
      mXembed(XInternAtom(mDisplay, "_XEMBED", False)),
      mXembedInfo(XInternAtom(mDisplay, "_XEMBED_INFO", False)),
      mFocused(false),
      mMapped(false),
      mWidth(0),
      mHeight(0)
{
    XtAddEventHandler(mWidget, kSocketMask, True, onSocketEvent, this);
    // The plug comes on a connection of its own as soon as the plugin has
    // the socket's id: the selection must be in force at the server first.
    XSync(mDisplay, False);
}

xembedSocket::~xembedSocket()
{
    XtRemoveEventHandler(mWidget, kSocketMask, True, onSocketEvent, this);
    dropBrowserWindow();
    if (mPlug)
        forget();
    // Every window in the socket, also a plug whose arrival is still on its
    // way to us: the socket holds nothing of the host's own.
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(mDisplay, mSocket, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XUnmapWindow(mDisplay, children[i]);
            XReparentWindow(mDisplay, children[i], root, 0, 0);
        }
        if (children)
            XFree(children);
    }
    XFlush(mDisplay);
}

void xembedSocket::setBrowserWindow(Window window)
{
    if (window == mBrowser)
        return;
    dropBrowserWindow();
    if (!window || XtWindowToWidget(mDisplay, window))
        return;
    // The host's connection selects nothing else on the browser's window.
    XSelectInput(mDisplay, window, FocusChangeMask);
    XtRegisterDrawable(mDisplay, window, mWidget);
    mBrowser = window;
}

void xembedSocket::dropBrowserWindow()
{
    if (!mBrowser)
        return;
    XSelectInput(mDisplay, mBrowser, NoEventMask);
    XtUnregisterDrawable(mDisplay, mBrowser);
    mBrowser = 0;
}

void xembedSocket::resize(int width, int height)
{
    mWidth = width;
    mHeight = height;
    if (mPlug)
        XMoveResizeWindow(mDisplay, mPlug, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

void xembedSocket::send(long message, long detail, long data1, long data2)
{
    if (!mPlug)
        return;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = mPlug;
    event.xclient.message_type = mXembed;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XtLastTimestampProcessed(mDisplay));
    event.xclient.data.l[1] = message;
    event.xclient.data.l[2] = detail;
    event.xclient.data.l[3] = data1;
    event.xclient.data.l[4] = data2;
    XSendEvent(mDisplay, mPlug, False, NoEventMask, &event);
}

void xembedSocket::embed(Window plug)
{
    if (plug == mPlug)
        return;
    if (mPlug)
        forget();
    mPlug = plug;
    mMapped = false;
    // Selected before the first read, so that no change of _XEMBED_INFO
    // falls between the two.
    XSelectInput(mDisplay, plug, PropertyChangeMask);
    XtRegisterDrawable(mDisplay, plug, mWidget);
    XtAddEventHandler(mWidget, PropertyChangeMask, False, onPlugEvent, this);
    if (mWidth > 0 && mHeight > 0)
        XMoveResizeWindow(mDisplay, plug, 0, 0, static_cast<unsigned>(mWidth), static_cast<unsigned>(mHeight));
    send(embeddedNotify, 0, static_cast<long>(mSocket), 0);
    applyInfo();
    if (mFocused) {
        send(windowActivate, 0, 0, 0);
        send(focusIn, 0, 0, 0);
    }
    XFlush(mDisplay);
}

void xembedSocket::forget()
{
    XtRemoveEventHandler(mWidget, PropertyChangeMask, False, onPlugEvent, this);
    XtUnregisterDrawable(mDisplay, mPlug);
    mPlug = 0;
    mMapped = false;
}

// Maps or unmaps the plug as its _XEMBED_INFO says. A plug without the
// property is shown, as a client that knows no XEmbed would want.
void xembedSocket::applyInfo()
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool mapped = true;
    if (XGetWindowProperty(mDisplay, mPlug, mXembedInfo, 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
        // The plug went: its departure is on its way.
        return;
    }
    if (type != None && format == 32 && count >= 2)
        mapped = (reinterpret_cast<unsigned long*>(data)[1] & kMapped) != 0;
    if (data)
        XFree(data);
    if (mapped == mMapped)
        return;
    mMapped = mapped;
    if (mapped)
        XMapWindow(mDisplay, mPlug);
    else
        XUnmapWindow(mDisplay, mPlug);
}

void xembedSocket::setFocused(bool focused)
{
    if (focused == mFocused)
        return;
    mFocused = focused;
    if (focused) {
        send(windowActivate, 0, 0, 0);
        send(focusIn, 0, 0, 0);
    } else {
        send(focusOut, 0, 0, 0);
        send(windowDeactivate, 0, 0, 0);
    }
}

void xembedSocket::onSocketEvent(Widget, XtPointer self, XEvent* event, Boolean* cont)
{
    *cont = True;
    xembedSocket* s = static_cast<xembedSocket*>(self);
    switch (event->type) {
    case CreateNotify:
        if (event->xcreatewindow.parent == s->mSocket && !event->xcreatewindow.override_redirect)
            s->embed(event->xcreatewindow.window);
        break;
    case ReparentNotify:
        if (event->xreparent.parent == s->mSocket)
            s->embed(event->xreparent.window);
        else if (event->xreparent.window == s->mPlug)
            s->forget();
        break;
    case DestroyNotify:
        if (event->xdestroywindow.window == s->mPlug)
            s->forget();
        break;
    case FocusIn:
        if (event->xfocus.window == s->mBrowser) {
            // The browser's window itself has become the focus window.
            if (event->xfocus.detail == NotifyAncestor || event->xfocus.detail == NotifyNonlinear)
                XSetInputFocus(s->mDisplay, s->mSocket, RevertToParent, CurrentTime);
        } else if (crossesSocket(event->xfocus.detail)) {
            s->setFocused(true);
        }
        break;
    case FocusOut:
        if (event->xfocus.window != s->mBrowser && crossesSocket(event->xfocus.detail))
            s->setFocused(false);
        break;
    case KeyPress:
    case KeyRelease:
        // What the socket gets as the focus window goes on to the plug; the
        // tunnel handler sends the browser its copy as for Xt plugins.
        if (s->mPlug && event->xkey.window == s->mSocket) {
            XEvent copy = *event;
            copy.xkey.window = s->mPlug;
            copy.xkey.subwindow = None;
            XSendEvent(s->mDisplay, s->mPlug, False, NoEventMask, &copy);
        }
        break;
    case ClientMessage:
        if (event->xclient.message_type != s->mXembed || event->xclient.format != 32)
            break;
        if (event->xclient.data.l[1] == requestFocus) {
            XSetInputFocus(s->mDisplay, s->mSocket, RevertToParent, CurrentTime);
            // A socket that has the focus already hears no FocusIn.
            if (s->mFocused)
                s->send(focusIn, 0, 0, 0);
        }
        break;
    default:
        break;
    }
}

void xembedSocket::onPlugEvent(Widget, XtPointer self, XEvent* event, Boolean* cont)
{
    *cont = True;
    xembedSocket* s = static_cast<xembedSocket*>(self);
    if (event->type == PropertyNotify && event->xproperty.window == s->mPlug &&
        event->xproperty.atom == s->mXembedInfo)
        s->applyInfo();
}

}  // namespace kelvo
