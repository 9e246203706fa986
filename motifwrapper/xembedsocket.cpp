// The embedder's side of XEmbed on a drawing area: plug arrival and
// departure from the socket's substructure notifications, the plug's
// _XEMBED_INFO from its property notifications, the plug's requests as
// client messages to the socket.
#include "motifwrapper/xembedsocket.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace kelvo {

namespace {

// Every socket of the process, for the browser's windows that hold several.
std::vector<xembedSocket*>& allSockets()
{
    static std::vector<xembedSocket*> sockets;
    return sockets;
}

// Counts the sockets' focus gains, so that the latest one is known.
unsigned long gFocusGains = 0;

const EventMask kSocketMask = SubstructureNotifyMask | FocusChangeMask | KeyPressMask | KeyReleaseMask;

// The focus changes that move the focus into or out of the socket and
// what it holds, not those within it or of the pointer.
bool crossesSocket(int detail)
{
    return detail == NotifyAncestor || detail == NotifyVirtual || detail == NotifyNonlinear ||
           detail == NotifyNonlinearVirtual;
}

} // namespace

xembedSocket::xembedSocket(Widget drawingArea)
    : mWidget(drawingArea), mDisplay(XtDisplay(drawingArea)), mSocket(XtWindow(drawingArea)), mPlug(0),
      mBrowser(0), mWatching(false), mForwardedFocus(false), mFocusOrder(0),
      mXembed(XInternAtom(mDisplay, "_XEMBED", False)),
      mXembedInfo(XInternAtom(mDisplay, "_XEMBED_INFO", False)), mFocused(false), mMapped(false), mWidth(0),
      mHeight(0)
{
    allSockets().push_back(this);
    XtAddEventHandler(mWidget, kSocketMask, True, onSocketEvent, this);
    // The plug comes on a connection of its own as soon as the plugin has
    // the socket's id: the selection must be in force at the server first.
    XSync(mDisplay, False);
}

xembedSocket::~xembedSocket()
{
    XtRemoveEventHandler(mWidget, kSocketMask, True, onSocketEvent, this);
    dropBrowserWindow();
    std::vector<xembedSocket*>& sockets = allSockets();
    sockets.erase(std::remove(sockets.begin(), sockets.end(), this), sockets.end());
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
    if (!window)
        return;
    for (xembedSocket* other : allSockets()) {
        if (other != this && other->mBrowser == window) {
            // Watched already, for all of its sockets.
            mBrowser = window;
            return;
        }
    }
    // A window of the host's own (a test's in-process browser) is not
    // watched: its events are its widget's.
    if (XtWindowToWidget(mDisplay, window))
        return;
    mBrowser = window;
    watchBrowserWindow();
}

void xembedSocket::watchBrowserWindow()
{
    // The host's connection selects nothing else on the browser's window.
    XSelectInput(mDisplay, mBrowser,
                 mForwardedFocus ? FocusChangeMask | KeyPressMask | KeyReleaseMask : FocusChangeMask);
    XtRegisterDrawable(mDisplay, mBrowser, mWidget);
    mWatching = true;
}

void xembedSocket::dropBrowserWindow()
{
    if (!mBrowser)
        return;
    const Window window = mBrowser;
    mBrowser = 0;
    if (!mWatching)
        return;
    mWatching = false;
    XtUnregisterDrawable(mDisplay, window);
    for (xembedSocket* other : allSockets()) {
        if (other != this && other->mBrowser == window) {
            other->watchBrowserWindow();
            return;
        }
    }
    XSelectInput(mDisplay, window, NoEventMask);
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
    if (XGetWindowProperty(mDisplay, mPlug, mXembedInfo, 0, 2, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success) {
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
        mFocusOrder = ++gFocusGains;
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
    case FocusOut:
        if (event->xfocus.window == s->mBrowser)
            s->onBrowserFocus(event->xfocus);
        else if (event->xfocus.window == s->mSocket && !s->mForwardedFocus &&
                 crossesSocket(event->xfocus.detail))
            s->setFocused(event->type == FocusIn);
        break;
    case KeyPress:
    case KeyRelease:
        // What the socket gets as the focus window goes on to the plug; the
        // tunnel handler sends the browser its copy as for Xt plugins.
        if (event->xkey.window == s->mSocket) {
            s->passKey(event->xkey);
        } else if (event->xkey.window == s->mBrowser && s->mForwardedFocus) {
            // A key the browser forwarded to its window beside the plug
            // (the pointer elsewhere) is the focused plug's.
            for (xembedSocket* other : allSockets())
                if (other->mBrowser == s->mBrowser && other->mFocused)
                    other->passKey(event->xkey);
        }
        break;
    case ClientMessage:
        if (event->xclient.message_type != s->mXembed || event->xclient.format != 32)
            break;
        switch (event->xclient.data.l[1]) {
        case requestFocus: s->onRequestFocus(); break;
        case focusNext: s->tabOut(false); break;
        case focusPrev: s->tabOut(true); break;
        default: break;
        }
        break;
    default: break;
    }
}

void xembedSocket::passKey(const XKeyEvent& key)
{
    if (!mPlug)
        return;
    XEvent copy;
    copy.xkey = key;
    copy.xkey.window = mPlug;
    copy.xkey.subwindow = None;
    XSendEvent(mDisplay, mPlug, False, NoEventMask, &copy);
}

// The browser's window gained or lost the focus. The X server's word moves
// the X focus on to the socket of the window's instance that had it last;
// the browser's own word (an event it sent) is followed as it stands.
void xembedSocket::onBrowserFocus(const XFocusChangeEvent& event)
{
    xembedSocket* latest = this;
    for (xembedSocket* other : allSockets())
        if (other->mBrowser == mBrowser && other->mFocusOrder > latest->mFocusOrder)
            latest = other;
    if (event.send_event) {
        // Such a browser forwards keys to its window too, beside the plug.
        if (!mForwardedFocus)
            XSelectInput(mDisplay, mBrowser, FocusChangeMask | KeyPressMask | KeyReleaseMask);
        for (xembedSocket* other : allSockets()) {
            if (other->mBrowser != mBrowser)
                continue;
            other->mForwardedFocus = true;
            if (event.type == FocusOut)
                other->setFocused(false);
        }
        if (event.type == FocusIn)
            latest->setFocused(true);
        return;
    }
    if (!mForwardedFocus && event.type == FocusIn &&
        (event.detail == NotifyAncestor || event.detail == NotifyNonlinear))
        XSetInputFocus(mDisplay, latest->mSocket, RevertToParent, CurrentTime);
}

void xembedSocket::onRequestFocus()
{
    // A browser that forwards the focus gives its window the focus itself.
    if (!mForwardedFocus)
        XSetInputFocus(mDisplay, mSocket, RevertToParent, CurrentTime);
    // A socket that has the focus already hears no FocusIn: the plug hears
    // again that it has it.
    if (mFocused)
        send(focusIn, 0, 0, 0);
}

// The plug's focus went past its last widget (or before its first): the
// focus goes back to the browser's window, with the Tab (Shift+Tab) that the
// browser would have had for its own next field, sent to that window as the
// keys that the plugin does not take are.
void xembedSocket::tabOut(bool backwards)
{
    if (!mFocused || !mBrowser)
        return;
    if (mForwardedFocus) {
        // The browser moves its own focus, from the keys it keeps.
        setFocused(false);
        return;
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(mDisplay, &focus, &revert);
    // The FocusOut that follows tells the plug.
    if (focus == mSocket)
        XSetInputFocus(mDisplay, mBrowser, RevertToParent, CurrentTime);
    XEvent key = {};
    key.xkey.type = KeyPress;
    key.xkey.display = mDisplay;
    key.xkey.window = mBrowser;
    key.xkey.root = DefaultRootWindow(mDisplay);
    key.xkey.time = XtLastTimestampProcessed(mDisplay);
    key.xkey.state = backwards ? ShiftMask : 0;
    key.xkey.keycode = XKeysymToKeycode(mDisplay, XK_Tab);
    key.xkey.same_screen = True;
    XSendEvent(mDisplay, mBrowser, True, KeyPressMask, &key);
    key.xkey.type = KeyRelease;
    XSendEvent(mDisplay, mBrowser, True, KeyReleaseMask, &key);
    XFlush(mDisplay);
}

void xembedSocket::onPlugEvent(Widget, XtPointer self, XEvent* event, Boolean* cont)
{
    *cont = True;
    xembedSocket* s = static_cast<xembedSocket*>(self);
    if (event->type == PropertyNotify && event->xproperty.window == s->mPlug &&
        event->xproperty.atom == s->mXembedInfo)
        s->applyInfo();
}

} // namespace kelvo
