// The embedder's side of the XEmbed protocol on an instance's drawing area,
// for plugins that answer NPPVpluginNeedsXEmbed: the drawing area's window is
// the socket the plugin's plug goes into. It tells the plug it is embedded,
// maps it as its _XEMBED_INFO says, sizes it to the socket, gives it focus
// and window activation as the socket gains and loses the X focus (taking
// the focus when the plug asks for it), passes on the keys the socket
// receives, and gives the focus back to the browser when the plug tabs out
// of its last (or first) widget.
//
// Plain Xlib on the host's toolkit connection: the socket is the widget the
// Xt path already has in the browser's window, so the form, the reparenting,
// the resizing and the key tunnelling to the browser stay the same code for
// both kinds of plugin, and no second toolkit is needed for an Xlib plug.
//
// A browser that passes its input to the plugin's window as events (one
// that shows the window off the screen and forwards clicks and keys into
// it) tells the focus of its window the same way, with focus events it
// sends: the socket then follows what it says and never moves the X focus,
// which stays with the browser.
#ifndef KELVO_XEMBEDSOCKET_H
#define KELVO_XEMBEDSOCKET_H

#include <X11/Intrinsic.h>

namespace kelvo {

class xembedSocket {
public:
    // The messages of the protocol's version 0.
    enum message {
        embeddedNotify = 0,
        windowActivate = 1,
        windowDeactivate = 2,
        requestFocus = 3,
        focusIn = 4,
        focusOut = 5,
        focusNext = 6,
        focusPrev = 7,
        modalityOn = 10,
        modalityOff = 11,
    };
    // _XEMBED_INFO flags.
    static const unsigned long kMapped = 1;

    explicit xembedSocket(Widget drawingArea);
    // Gives the plug back to the root window, unmapped, as the protocol
    // has it when a socket goes: the plug's toolkit hears that it has no
    // socket any more, while its window still exists (destroyed with the
    // socket, a window the plugin still uses would give its toolkit errors).
    ~xembedSocket();
    xembedSocket(const xembedSocket&) = delete;
    xembedSocket& operator=(const xembedSocket&) = delete;

    // Sizes the plug to the socket.
    void resize(int width, int height);
    // The browser's window the socket is in: when it gains the X focus
    // itself, the socket of its instances that had the focus last (the
    // first one's, before any had it) takes it, so that the plug is focused
    // and active as the browser's window is. One socket of the window
    // watches its focus for all of them; when it goes, another takes over.
    void setBrowserWindow(Window window);

private:
    static void onSocketEvent(Widget widget, XtPointer self, XEvent* event, Boolean* cont);
    static void onPlugEvent(Widget widget, XtPointer self, XEvent* event, Boolean* cont);
    void embed(Window plug);
    void forget();
    void applyInfo();
    void send(long message, long detail, long data1, long data2);
    void setFocused(bool focused);
    void watchBrowserWindow();
    void dropBrowserWindow();
    void onBrowserFocus(const XFocusChangeEvent& event);
    void onRequestFocus();
    void passKey(const XKeyEvent& key);
    void tabOut(bool backwards);

    Widget mWidget;
    Display* mDisplay;
    Window mSocket;
    Window mPlug;
    // The browser's window; whether this socket watches its focus.
    Window mBrowser;
    bool mWatching;
    // The browser tells its window's focus with events of its own.
    bool mForwardedFocus;
    // When the socket last gained the focus, in the order of all sockets'.
    unsigned long mFocusOrder;
    Atom mXembed;
    Atom mXembedInfo;
    bool mFocused;
    bool mMapped;
    int mWidth;
    int mHeight;
};

} // namespace kelvo

#endif
