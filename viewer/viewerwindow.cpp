/*
 * Runs a two-level X window over one Xlib connection: a top-level window that paints the status
 * strip and takes the input, and a child area above the strip that another client can draw into.
 * create() has to succeed first, and map() then puts the window on screen. After that
 * handleEvents() drains the queue and turns events into flags and a list, which the take functions
 * hand out and reset. Status and message texts are kept so that Expose events can repaint them.
 * capture() relies on the mapped flag and window size that handleEvents() maintains.
 */
#include "viewer/viewerwindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <time.h>
#include <unistd.h>

#include <vector>

#include "viewer/pngimage.h"

namespace kelvo {

namespace {

const char kAreaBackground[] = "#505050";
// Pixels above and below the status text, so a font 13 pixels high gives a strip of 13 + 2 * 3 =
// 19.
const int kStatusPadding = 3;
const int kTextMargin = 6;

// Position of the lowest set bit and the width of a colour mask.
void maskShape(unsigned long mask, int* shift, int* bits)
{
    *shift = 0;
    *bits = 0;
    // Without this an empty mask would keep the first loop running for ever, as no set bit ever
    // arrives. A mask of 0xF800 gives shift 11 and 5 bits.
    if (!mask)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        ++*shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++*bits;
    }
}

// Scales one colour component of a pixel to 0..255. Wide components lose their low bits, so 10-bit
// 1023 becomes 1023 >> 2 = 255. Narrow ones are stretched, so 5-bit 16 becomes 16 * 255 / 31 = 131
// and 31 becomes exactly 255.
unsigned channel(unsigned long pixel, int shift, int bits)
{
    if (bits == 0)
        return 0;
    const unsigned long v = (pixel >> shift) & ((1UL << bits) - 1);
    return bits >= 8 ? static_cast<unsigned>(v >> (bits - 8))
                     : static_cast<unsigned>(v * 255 / ((1UL << bits) - 1));
}

bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh)
{
    // Strict comparisons: rectangles that merely share an edge do not intersect. One at x 0 with
    // width 10 and one at x 10 fail the second test, 10 < 10.
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

} // namespace

viewerWindow::viewerWindow()
    : mDisplay(nullptr), mWindow(0), mArea(0), mGc(nullptr), mFont(nullptr), mDeleteWindow(0), mProtocols(0),
      mWidth(0), mHeight(0), mAreaWidth(0), mAreaHeight(0), mStatusHeight(0), mResized(false), mMapped(false),
      mCloseRequested(false), mUserInput(false), mBackingStore(false), mStatusBackground(0),
      mStatusForeground(0), mMessageBackground(0), mMessageForeground(0)
{
}

viewerWindow::~viewerWindow()
{
    // Without a display nothing else was made either. The other resources are released through the
    // connection, so it is closed last; the plugin area goes with its parent window.
    if (!mDisplay)
        return;
    if (mFont)
        XFreeFont(mDisplay, mFont);
    if (mGc)
        XFreeGC(mDisplay, mGc);
    if (mWindow)
        XDestroyWindow(mDisplay, mWindow);
    XCloseDisplay(mDisplay);
}

// Returns the pixel value for a colour name in the default colormap, or the fallback when the name
// does not parse or no colour cell can be had.
unsigned long viewerWindow::colour(const char* colourName, unsigned long fallback)
{
    XColor c;
    const Colormap map = DefaultColormap(mDisplay, DefaultScreen(mDisplay));
    if (XParseColor(mDisplay, map, colourName, &c) && XAllocColor(mDisplay, map, &c))
        return c.pixel;
    return fallback;
}

bool viewerWindow::create(unsigned width, unsigned height, const std::string& title, std::string* error)
{
    mDisplay = XOpenDisplay(nullptr);
    if (!mDisplay) {
        const char* name = XDisplayName(nullptr);
        *error = std::string("cannot open the X display ") + (name && *name ? name : "(DISPLAY is not set)");
        return false;
    }
    const int screen = DefaultScreen(mDisplay);
    const unsigned long black = BlackPixel(mDisplay, screen);
    const unsigned long white = WhitePixel(mDisplay, screen);
    mStatusBackground = colour("#d8d8d0", white);
    mStatusForeground = colour("#101010", black);
    mMessageBackground = colour("#f0d8d8", white);
    mMessageForeground = colour("#600000", black);

    mFont = XLoadQueryFont(mDisplay, "fixed");
    // Without the font the layout assumes a 13-pixel line, and the drawing functions assume an
    // ascent of 10 to match.
    const int textHeight = mFont ? mFont->ascent + mFont->descent : 13;
    mStatusHeight = static_cast<unsigned>(textHeight + 2 * kStatusPadding);
    mAreaWidth = width;
    mAreaHeight = height;
    mWidth = width;
    // The caller's size is that of the plugin area alone; the strip is added below it. With a
    // 19-pixel strip, 640 x 480 makes a window of 640 x 499.
    mHeight = height + mStatusHeight;

    XSetWindowAttributes attributes;
    attributes.background_pixel = mStatusBackground;
    // StructureNotifyMask brings the map, unmap and configure events that keep mMapped and the
    // sizes current.
    attributes.event_mask = StructureNotifyMask | ExposureMask | KeyPressMask | ButtonPressMask;
    // Where the server keeps the contents of mapped windows (on servers
    // with Composite it keeps them for the whole window tree, the plugin's
    // windows included), a screenshot does not depend on what lies on top.
    mBackingStore = DoesBackingStore(ScreenOfDisplay(mDisplay, screen)) != NotUseful;
    attributes.backing_store = WhenMapped;
    mWindow =
        XCreateWindow(mDisplay, RootWindow(mDisplay, screen), 0, 0, mWidth, mHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWBackingStore, &attributes);
    attributes.background_pixel = colour(kAreaBackground, black);
    // The area selects only exposure. Key and button presses that nobody selects there propagate
    // to the top-level window, whose mask takes them.
    attributes.event_mask = ExposureMask;
    mArea = XCreateWindow(mDisplay, mWindow, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &attributes);

    XStoreName(mDisplay, mWindow, title.c_str());
    XSetIconName(mDisplay, mWindow, title.c_str());
    // Window managers of today show _NET_WM_NAME, in UTF-8 (file names are);
    // WM_NAME above is for the older ones.
    const Atom utf8 = XInternAtom(mDisplay, "UTF8_STRING", False);
    for (const char* property : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
        XChangeProperty(mDisplay, mWindow, XInternAtom(mDisplay, property, False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // pid is widened before its address is passed.
    const long pid = static_cast<long>(getpid());
    XChangeProperty(mDisplay, mWindow, XInternAtom(mDisplay, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints* wmHints = XAllocWMHints();
    if (wmHints) {
        // Keys typed into the window come to it, and through it to the plugin.
        wmHints->flags = InputHint | StateHint;
        wmHints->input = True;
        wmHints->initial_state = NormalState;
        XSetWMHints(mDisplay, mWindow, wmHints);
        XFree(wmHints);
    }
    XClassHint classHint;
    char resName[] = "pluginviewer";
    char resClass[] = "PluginViewer";
    classHint.res_name = resName;
    classHint.res_class = resClass;
    XSetClassHint(mDisplay, mWindow, &classHint);
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PPosition | PSize | PMinSize;
        hints->x = 0;
        hints->y = 0;
        hints->width = static_cast<int>(mWidth);
        hints->height = static_cast<int>(mHeight);
        hints->min_width = 40;
        // Leaves the plugin area at least 20 pixels of height where the window manager honours the
        // hint.
        hints->min_height = static_cast<int>(mStatusHeight) + 20;
        XSetWMNormalHints(mDisplay, mWindow, hints);
        XFree(hints);
    }
    mProtocols = XInternAtom(mDisplay, "WM_PROTOCOLS", False);
    mDeleteWindow = XInternAtom(mDisplay, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager asks for the close by a ClientMessage, which
    // handleEvents() turns into mCloseRequested, instead of cutting the connection.
    XSetWMProtocols(mDisplay, mWindow, &mDeleteWindow, 1);

    mGc = XCreateGC(mDisplay, mWindow, 0, nullptr);
    if (mFont)
        XSetFont(mDisplay, mGc, mFont->fid);
    // The area is mapped inside a parent that is still unmapped, so it becomes visible only with
    // map(). The sync makes sure the server has created the window before its id is used on
    // another client's connection.
    XMapWindow(mDisplay, mArea);
    XSync(mDisplay, False);
    return true;
}

// Only sends the request. mapped() turns true later, when handleEvents() meets the MapNotify.
void viewerWindow::map()
{
    XMapRaised(mDisplay, mWindow);
    XFlush(mDisplay);
}

int viewerWindow::fd() const
{
    return mDisplay ? ConnectionNumber(mDisplay) : -1;
}

void viewerWindow::flush()
{
    if (mDisplay)
        XFlush(mDisplay);
}

void viewerWindow::handleEvents()
{
    // XPending flushes our own requests and reads what has arrived, so XNextEvent is called only
    // when an event is queued and does not block.
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        switch (event.type) {
        case MapNotify:
            if (event.xmap.window == mWindow)
                mMapped = true;
            break;
        case UnmapNotify:
            if (event.xunmap.window == mWindow)
                mMapped = false;
            break;
        case ConfigureNotify: {
            if (event.xconfigure.window != mWindow)
                break;
            const unsigned w = static_cast<unsigned>(event.xconfigure.width);
            const unsigned h = static_cast<unsigned>(event.xconfigure.height);
            if (w == mWidth && h == mHeight)
                break;
            mWidth = w;
            mHeight = h;
            // X does not allow a window of height zero, so a window no taller than the strip still
            // gets an area one pixel high. With a 19-pixel strip, a height of 300 gives 281.
            const unsigned areaHeight = h > mStatusHeight ? h - mStatusHeight : 1;
            if (w != mAreaWidth || areaHeight != mAreaHeight) {
                mAreaWidth = w;
                mAreaHeight = areaHeight;
                XResizeWindow(mDisplay, mArea, mAreaWidth, mAreaHeight);
                // Several resizes before the next takeResize() merge into one, which reports the
                // last size.
                mResized = true;
            }
            drawStatus();
            break;
        }
        case Expose:
            // A non-zero count means more exposures of this window follow. The drawing functions
            // repaint everything, so once at the last is enough.
            if (event.xexpose.count != 0)
                break;
            if (event.xexpose.window == mWindow)
                drawStatus();
            else if (event.xexpose.window == mArea)
                drawMessage();
            break;
        case KeyPress: {
            // Control+W and Control+Q close the viewer, from its own window
            // or sent on from the plugin's; every other key is the plugin's.
            const KeySym key = XLookupKeysym(&event.xkey, 0);
            if ((event.xkey.state & ControlMask) && (key == XK_w || key == XK_q)) {
                mCloseRequested = true;
                break;
            }
            // A modifier pressed alone is the first half of a combination
            // (the Control of Control+Q), not a request of its own.
            if (!IsModifierKey(key))
                mUserInput = true;
            noteForwarded(event);
            break;
        }
        case ButtonPress:
            mUserInput = true;
            noteForwarded(event);
            break;
        case ClientMessage:
            // Both the message type and the first data item are compared, since other protocols
            // travel under WM_PROTOCOLS too.
            if (event.xclient.message_type == mProtocols && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[0]) == mDeleteWindow)
                mCloseRequested = true;
            break;
        default: break;
        }
    }
}

bool viewerWindow::takeResize(unsigned* width, unsigned* height)
{
    if (!mResized)
        return false;
    mResized = false;
    *width = mAreaWidth;
    *height = mAreaHeight;
    return true;
}

void viewerWindow::noteForwarded(XEvent& event)
{
    // The host's copies name the plugin area; the server leaves a sent
    // event's window as the sender wrote it while it finds a window whose
    // client selected the type, so they reach the top-level window's mask.
    if (!event.xany.send_event || event.xany.window != mArea)
        return;
    // Nobody takes these out while the viewer waits for the user alone.
    if (mForwarded.size() >= kForwardedLimit)
        mForwarded.erase(mForwarded.begin());
    forwardedInput in;
    in.type = event.type;
    // Key and button events have the same layout up to and including state, so the xkey view
    // serves both here. Only the field after it differs in meaning, hence the branch below.
    in.state = event.xkey.state;
    in.x = event.xkey.x;
    in.y = event.xkey.y;
    if (event.type == KeyPress) {
        in.detail = event.xkey.keycode;
        const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
        if (name)
            in.keysym = name;
    } else {
        in.detail = event.xbutton.button;
    }
    mForwarded.push_back(in);
}

std::vector<viewerWindow::forwardedInput> viewerWindow::takeForwardedInput()
{
    std::vector<forwardedInput> out;
    // The swap leaves the member empty, so each press is handed out once.
    out.swap(mForwarded);
    return out;
}

bool viewerWindow::takeUserInput()
{
    const bool input = mUserInput;
    mUserInput = false;
    return input;
}

// The text is stored before drawing, so one set before create() is not lost: it appears with the
// first Expose.
void viewerWindow::setStatus(const std::string& text)
{
    mStatus = text;
    drawStatus();
    flush();
}

void viewerWindow::drawStatus()
{
    if (!mDisplay)
        return;
    // In a window 499 high with a 19-pixel strip, top is 480. With a window shorter than the strip
    // it is 0, which keeps the subtraction from wrapping around.
    const int top = static_cast<int>(mHeight > mStatusHeight ? mHeight - mStatusHeight : 0);
    XSetForeground(mDisplay, mGc, mStatusBackground);
    // Painting the whole strip first wipes the previous text, and an empty status leaves it bare.
    XFillRectangle(mDisplay, mWindow, mGc, 0, top, mWidth, mStatusHeight);
    if (mStatus.empty())
        return;
    XSetForeground(mDisplay, mGc, mStatusForeground);
    const int baseline = top + kStatusPadding + (mFont ? mFont->ascent : 10);
    // At most 500 bytes are sent, counted in bytes and not in characters.
    const int length = static_cast<int>(mStatus.size() > 500 ? 500 : mStatus.size());
    XDrawString(mDisplay, mWindow, mGc, kTextMargin, baseline, mStatus.data(), length);
}

// Needs an open display. The text stays stored and is repainted on exposure until clearMessage();
// the sync means the server has processed the drawing on return.
void viewerWindow::showMessage(const std::string& text)
{
    mMessage = text;
    drawMessage();
    XSync(mDisplay, False);
}

void viewerWindow::clearMessage()
{
    // Emptied first, so that a later Expose does not bring the message back.
    mMessage.clear();
    if (!mDisplay)
        return;
    XClearWindow(mDisplay, mArea);
    XFlush(mDisplay);
}

bool viewerWindow::waitForEmptyPluginArea(int timeoutMs)
{
    // Looks before it sleeps, so a timeout of 0 still checks once. Only the pauses are counted:
    // with 50 the checks come at 0, 20, 40 and 60, and the last one gives up.
    for (int waited = 0;; waited += 20) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(mDisplay, mArea, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (count == 0)
            return true;
        if (waited >= timeoutMs)
            return false;
        const struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void viewerWindow::drawMessage()
{
    if (!mDisplay || mMessage.empty())
        return;
    XSetForeground(mDisplay, mGc, mMessageBackground);
    XFillRectangle(mDisplay, mArea, mGc, 0, 0, mAreaWidth, mAreaHeight);
    XSetForeground(mDisplay, mGc, mMessageForeground);
    const int lineHeight = mFont ? mFont->ascent + mFont->descent + 2 : 15;
    int y = 2 * kTextMargin + (mFont ? mFont->ascent : 10);
    size_t start = 0;
    // Draws one line per newline-separated piece. For "a\nb", size 3, start goes 0, 2, 4 and the
    // loop ends after two lines. Since start may equal the size, a trailing newline yields an
    // empty last line.
    while (start <= mMessage.size()) {
        size_t end = mMessage.find('\n', start);
        if (end == std::string::npos)
            end = mMessage.size();
        XDrawString(mDisplay, mArea, mGc, 2 * kTextMargin, y, mMessage.data() + start,
                    static_cast<int>(end - start));
        y += lineHeight;
        start = end + 1;
    }
}

bool viewerWindow::coveredByOthers()
{
    const Window root = DefaultRootWindow(mDisplay);
    // The child of the root that holds us: our window, or a window
    // manager's frame around it.
    Window top = mWindow;
    // Climbs from our window until the parent is the root. Stacking order is only comparable among
    // siblings, so it is this ancestor that is looked up in the root's list below.
    for (;;) {
        Window rootReturn = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(mDisplay, top, &rootReturn, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        top = parent;
    }
    int x = 0, y = 0;
    Window child = 0;
    // Gives our own window's position on the screen, not the frame's, so a window that covers just
    // the frame's title bar does not count.
    XTranslateCoordinates(mDisplay, mWindow, root, 0, 0, &x, &y, &child);

    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(mDisplay, root, &rootReturn, &parent, &children, &count))
        return false;
    bool covered = false;
    bool above = false; // children come bottom to top
    for (unsigned i = 0; i < count && !covered; ++i) {
        if (children[i] == top) {
            above = true;
            continue;
        }
        if (!above)
            continue;
        XWindowAttributes a;
        // Unmapped windows and input-only ones hide no pixels, so they are skipped.
        if (!XGetWindowAttributes(mDisplay, children[i], &a) || a.map_state != IsViewable ||
            a.c_class != InputOutput)
            continue;
        // Borders lie outside the width and height and count on both sides: a width of 50 with a
        // border of 1 spans 52 pixels.
        covered = intersects(a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width, x, y,
                             static_cast<int>(mWidth), static_cast<int>(mHeight));
    }
    if (children)
        XFree(children);
    return covered;
}

viewerWindow::captureResult viewerWindow::capture(pngImage* out, std::string* error)
{
    if (!mMapped) {
        *error = "the window is not shown";
        return captureResult::failed;
    }
    // Held while we look and read, so that nothing moves over us meanwhile.
    XGrabServer(mDisplay);
    XSync(mDisplay, False);
    if (!mBackingStore && coveredByOthers()) {
        // The grab is released before raising, because the window manager and the plugin cannot
        // react while the server is held.
        XUngrabServer(mDisplay);
        XRaiseWindow(mDisplay, mWindow);
        XSync(mDisplay, False);
        return captureResult::covered;
    }
    // Reading the top-level window includes its child windows, so the picture holds the plugin
    // area as well as the status strip.
    XImage* image = XGetImage(mDisplay, mWindow, 0, 0, mWidth, mHeight, AllPlanes, ZPixmap);
    // Other clients are frozen during the grab, so it ends as soon as the pixels are read. The
    // conversion below works on our own copy.
    XUngrabServer(mDisplay);
    XSync(mDisplay, False);
    if (!image) {
        *error = "cannot read the window's contents";
        return captureResult::failed;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(mDisplay, mWindow, &attributes);
    const Visual* visual = attributes.visual;
    int rShift, rBits, gShift, gBits, bShift, bBits;
    // The channel layout comes from the window's visual, so 16-bit and 24-bit displays both end up
    // as 0xRRGGBB.
    maskShape(visual->red_mask, &rShift, &rBits);
    maskShape(visual->green_mask, &gShift, &gBits);
    maskShape(visual->blue_mask, &bShift, &bBits);
    *out = pngImage(mWidth, mHeight);
    for (unsigned y = 0; y < mHeight; ++y) {
        for (unsigned x = 0; x < mWidth; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            out->setPixel(x, y,
                          (channel(p, rShift, rBits) << 16) | (channel(p, gShift, gBits) << 8) |
                              channel(p, bShift, bBits));
        }
    }
    XDestroyImage(image);
    return captureResult::captured;
}

} // namespace kelvo
