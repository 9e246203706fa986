/*
 * Turns the browser's calls on one plugin instance into messages to a host process, and paints
 * what the plugin draws from an offscreen surface. create() sends the request; made() takes the
 * answer and only then lets sendWindow() give the host a window. Page data goes from write()
 * through sendPiece() to wrote(), and finishStream() ends a stream when no piece is on its way.
 * Late answers reach the instance through a weak pointer to mSelf, which destroy() resets. The
 * first fault makes live() false for good, and the area then shows its text.
 */
#include "bridge/bridgeinstance.h"

#include <X11/keysym.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "bridge/browsertable.h"
#include "bridge/inputforwarder.h"
#include "bridge/offscreendisplay.h"
#include "bridge/offscreensurface.h"
#include "bridge/realplugin.h"
#include "bridge/sharedhost.h"

namespace kelvo {
namespace bridge {

namespace {
const char kFaultColour[] = "#f4d8d0";
const char kFaultTextColour[] = "#400000";
// How long NPP_WriteReady waits for an answer that is on its way before
// it says 0: WebKit offers the data again at once, so that without this
// wait the browser would spin.
const int kBriefWaitMs = 10;
// The serving timer of a browser without NPN_PluginThreadAsyncCall.
const uint32_t kServeTimerMs = 50;

void onServeTimer(NPP npp, uint32_t)
{
    // The instance is looked up through pdata at each tick, so a tick with no instance there does
    // nothing.
    if (npp && npp->pdata)
        static_cast<bridgeInstance*>(npp->pdata)->serveHost();
}

} // namespace

// mSelf owns a pointer to the instance, not the instance itself. Callbacks keep weak pointers to
// it, so once it is reset they can tell that the instance is gone without having kept it alive.
bridgeInstance::bridgeInstance(NPP npp, offscreenDisplay* display)
    : mNpp(npp), mDisplay(display), mId(0), mBrowserDisplay(nullptr), mGC(nullptr), mWidth(0),
      mHeight(0), mClip{0, 0, 0, 0}, mFocused(false), mPointerX(0), mPointerY(0), mNextStream(0), mMade(false),
      mRootKnown(false), mRootX(0), mRootY(0), mTimer(false), mTimerId(0), mPostable(false),
      mSelf(std::make_shared<bridgeInstance*>(this))
{
}

// destroy() may have run before: it clears each handle it releases, so a second pass finds nothing
// to do.
bridgeInstance::~bridgeInstance()
{
    destroy();
}

// True from create() on, while the answer to the new instance is still awaited; what needs the
// answer checks mMade too. An id of 0 means that the host has no such instance.
bool bridgeInstance::live() const
{
    return mHost && mId && !mHost->ended() && mFault.empty();
}

// Acts on the first call only; a host that is there and still running is told then.
void bridgeInstance::markEntered()
{
    if (mPostable)
        return;
    mPostable = true;
    if (mHost && !mHost->ended())
        mHost->instanceReady();
}

void bridgeInstance::look()
{
    if (mHost)
        mHost->look();
}

void bridgeInstance::serveHost()
{
    if (mDisplay)
        mDisplay->drain();
    if (mHost)
        mHost->serve();
}

// Keeps the first reason, so that failures that follow from it do not replace the text the user
// sees. Setting mFault is also what stops the instance, since live() reads it; the repaint then
// shows the words.
void bridgeInstance::fail(const std::string& why)
{
    if (!mFault.empty())
        return;
    mFault = why;
    if (browserTable().status) {
        const std::string line = "plugin: " + mFault;
        browserTable().status(mNpp, line.c_str());
    }
    invalidate();
}

void bridgeInstance::failUnanswered(callStatus status)
{
    fail(std::string("the plugin host did not answer: ") + callStatusName(status));
}

void bridgeInstance::hostEnded(const std::string& why)
{
    fail("the plugin host ended (" + why + "). Reload the page to start the plugin again.");
}

void bridgeInstance::invalidate()
{
    if (!browserTable().invalidaterect || !mWidth || !mHeight)
        return;
    // An NPRect goes top, left, bottom, right, so the height comes before the width.
    NPRect all{0, 0, static_cast<uint16_t>(mHeight), static_cast<uint16_t>(mWidth)};
    browserTable().invalidaterect(mNpp, &all);
}

// A failure is still reported to the browser as success: the instance then stays on the page and
// its area can show the reason, which a refused instance could not.
NPError bridgeInstance::create(NPMIMEType type, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                               NPSavedData* saved)
{
    // Windowless in the browser: QtWebKit hosts no windowed plugin.
    if (browserTable().setvalue) {
        // The boolean travels in the pointer itself, and null is false: not windowed, not
        // transparent.
        browserTable().setvalue(mNpp, NPPVpluginWindowBool, nullptr);
        browserTable().setvalue(mNpp, NPPVpluginTransparentBool, nullptr);
    }
    const realPlugin& real = theRealPlugin();
    if (!real.known) {
        fail(real.problem);
        return NPERR_NO_ERROR;
    }
    if (!mDisplay) {
        fail("the bridge cannot reach the X server with Composite and Damage");
        return NPERR_NO_ERROR;
    }
    std::string why;
    mHost = sharedHost::forNewInstance(real.record, &why);
    if (!mHost) {
        fail("the plugin host did not start: " + why);
        return NPERR_NO_ERROR;
    }
    // Added first, because the request has to carry the id that the host object hands out.
    mId = mHost->add(this);
    nppNewRequest request;
    request.mode = mode;
    request.instanceId = mId;
    request.mimeType = type ? type : "";
    for (int i = 0; i < argc; ++i) {
        // A missing name or value leaves its field as it is by default; the parameter still goes
        // along, so the plugin's count matches argc.
        embedParameter p;
        if (argn && argn[i])
            p.name = std::string(argn[i]);
        if (argv && argv[i])
            p.value = std::string(argv[i]);
        request.parameters.push_back(p);
    }
    if (saved && saved->buf && saved->len > 0) {
        const unsigned char* bytes = static_cast<const unsigned char*>(saved->buf);
        request.savedData.assign(bytes, bytes + saved->len);
    }
    // Without NPN_PluginThreadAsyncCall nothing wakes the browser for the
    // host: a timer serves it, where the browser has timers.
    if (!browserTable().pluginthreadasynccall && browserTable().scheduletimer) {
        // A repeating timer. mTimer records that there is one to cancel, so no value of the id has
        // to mean "none".
        mTimerId = browserTable().scheduletimer(mNpp, kServeTimerMs, true, onServeTimer);
        mTimer = true;
    }
    // The answer comes later; meanwhile the area says the plugin starts.
    std::weak_ptr<bridgeInstance*> self = mSelf;
    const callStatus status = mHost->connection().nppNewAsync(request, [self](callStatus s, uint16_t result) {
        if (std::shared_ptr<bridgeInstance*> instance = self.lock())
            (*instance)->made(s, result);
    });
    if (status != callStatus::ok)
        failUnanswered(status);
    look();
    return NPERR_NO_ERROR;
}

// Takes the answer to the request create() sent. Until it comes, setWindow() only notes the size,
// and the sendWindow() at the end makes up for that.
void bridgeInstance::made(callStatus status, uint16_t result)
{
    if (status != callStatus::ok) {
        // (A host that ended has said so already.)
        failUnanswered(status);
        return;
    }
    if (result != 0) {
        fail("the plugin made no instance (error " + std::to_string(result) + ")");
        // The plugin has no instance to destroy, so the id is given back here; with mId at 0,
        // destroy() sends no message for it.
        mHost->remove(mId);
        mId = 0;
        return;
    }
    mMade = true;
    sendWindow();
}

// The order matters: mSelf goes first, so that an answer arriving during the rest finds no
// instance. The host is told while mHost and mId are still set, and the surface goes after that
// message.
void bridgeInstance::destroy()
{
    mSelf.reset();
    if (mTimer && browserTable().unscheduletimer)
        browserTable().unscheduletimer(mNpp, mTimerId);
    mTimer = false;
    for (auto& entry : mPageStreams)
        discardFile(entry.second);
    mPageStreams.clear();
    if (mHost && mId) {
        // The saved data is not asked for (the bridge gives the browser
        // none), so the destroy need not wait.
        if (!mHost->ended())
            mHost->connection().nppDestroyAsync(mId, [](callStatus, const byteVector&) {});
        // Done for a host that has ended as well: add() gave it a pointer to this instance.
        mHost->remove(mId);
        mHost->look();
    }
    mId = 0;
    mHost.reset();
    mSurface.reset();
    if (mGC && mBrowserDisplay)
        XFreeGC(mBrowserDisplay, mGC);
    mGC = nullptr;
}

// Notes the browser's display, size and clip, even when nothing can be sent yet. The display comes
// from the window's ws_info or, failing that, from the browser itself.
NPError bridgeInstance::setWindow(const NPWindow* window)
{
    if (!window)
        return NPERR_NO_ERROR;
    const NPSetWindowCallbackStruct* info = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    Display* browser = info && info->display ? info->display : nullptr;
    if (!browser && browserTable().getvalue)
        browserTable().getvalue(mNpp, NPNVxDisplay, &browser);
    // A GC belongs to one display connection, so a change of display needs a new one, and the old
    // one is freed on the display it came from.
    if (browser && browser != mBrowserDisplay) {
        if (mGC && mBrowserDisplay)
            XFreeGC(mBrowserDisplay, mGC);
        mBrowserDisplay = browser;
        XGCValues values;
        // IncludeInferiors lets a copy take in what child windows show. Without graphics
        // exposures, the copies do not send the browser events it never asked for.
        values.subwindow_mode = IncludeInferiors;
        values.graphics_exposures = False;
        mGC = XCreateGC(browser, DefaultRootWindow(browser), GCSubwindowMode | GCGraphicsExposures, &values);
    }
    mWidth = window->width;
    mHeight = window->height;
    mClip = window->clipRect;
    sendWindow();
    return NPERR_NO_ERROR;
}

// Makes the surface at the first size and resizes it at later ones, then sends the host its window
// id. It is called both from setWindow() and from made(), since either may come first.
void bridgeInstance::sendWindow()
{
    // Only once the instance is there, and only a size it has not had.
    if (!live() || !mMade || !mWidth || !mHeight)
        return;
    if (mSurface && mSurface->width() == mWidth && mSurface->height() == mHeight)
        return;
    if (!mSurface)
        mSurface.reset(new offscreenSurface(*mDisplay, mWidth, mHeight, [this] { invalidate(); }));
    else
        mSurface->resize(mWidth, mHeight);
    std::weak_ptr<bridgeInstance*> self = mSelf;
    const callStatus status = mHost->connection().nppSetWindowAsync(
        {mId, static_cast<uint32_t>(mSurface->window()), mWidth, mHeight}, [self](callStatus s, npErrorCode) {
            // The plugin's own error code is passed over; only a missing answer counts as a fault.
            std::shared_ptr<bridgeInstance*> instance = self.lock();
            if (instance && s != callStatus::ok)
                (*instance)->failUnanswered(s);
        });
    // Focus gained before there was a surface could not be sent, as tellFocus() returns early
    // then, so the present state is sent now.
    tellFocus();
    mDisplay->drain();
    if (status != callStatus::ok)
        failUnanswered(status);
    // The area now shows the plugin instead of the words.
    invalidate();
    look();
}

// Copies from the surface when the plugin runs, and otherwise draws the words. The GC comes from
// setWindow(), so nothing is painted before that.
void bridgeInstance::paint(const XGraphicsExposeEvent& expose)
{
    Display* browser = mBrowserDisplay ? mBrowserDisplay : expose.display;
    if (!browser || !mGC)
        return;
    if (!live() || !mSurface) {
        paintFault(browser, expose.drawable);
        return;
    }
    // Only what the browser asks for, inside its clip rectangle.
    int left = expose.x, top = expose.y;
    // Right and bottom lie just outside the area. An expose at 10 of width 100 ends at 110; a clip
    // from 20 to 90 leaves 20 to 90, a copy 70 wide.
    int right = expose.x + expose.width, bottom = expose.y + expose.height;
    // An empty clip rectangle is taken as no clip at all, not as nothing to paint.
    if (mClip.right > mClip.left && mClip.bottom > mClip.top) {
        left = std::max(left, int(mClip.left));
        top = std::max(top, int(mClip.top));
        right = std::min(right, int(mClip.right));
        bottom = std::min(bottom, int(mClip.bottom));
    }
    right = std::min(right, int(mSurface->width()));
    bottom = std::min(bottom, int(mSurface->height()));
    // Must come before the copy: a negative width would turn into a huge unsigned one.
    if (right <= left || bottom <= top)
        return;
    mSurface->copyTo(browser, mGC, expose.drawable, left, top, unsigned(right - left), unsigned(bottom - top));
}

void bridgeInstance::paintFault(Display* browser, Drawable drawable)
{
    // Without a fault, paint() gets here because there is no surface yet, so the plugin is still
    // on its way.
    const std::string text = mFault.empty() ? "The plugin is starting." : mFault;
    Colormap colormap = DefaultColormap(browser, DefaultScreen(browser));
    XColor back, fore, exact;
    const unsigned long backPixel = XAllocNamedColor(browser, colormap, kFaultColour, &back, &exact)
                                        ? back.pixel
                                        : WhitePixel(browser, DefaultScreen(browser));
    const unsigned long forePixel = XAllocNamedColor(browser, colormap, kFaultTextColour, &fore, &exact)
                                        ? fore.pixel
                                        : BlackPixel(browser, DefaultScreen(browser));
    XSetForeground(browser, mGC, backPixel);
    XFillRectangle(browser, drawable, mGC, 0, 0, mWidth, mHeight);
    XSetForeground(browser, mGC, forePixel);
    // Asks for the font the GC already has, as none was set. If that fails, a line counts as 13
    // pixels high and a character as 6 wide.
    XFontStruct* font = XQueryFont(browser, XGContextFromGC(mGC));
    const int lineHeight = font ? font->ascent + font->descent : 13;
    auto widthOf = [&](const std::string& s) {
        return font ? XTextWidth(font, s.c_str(), int(s.size())) : 6 * int(s.size());
    };
    // Broken at spaces into lines that fit the area.
    int y = lineHeight + 4;
    std::string line;
    // A last word has no space after it, so its end is the text's size, and the step past it ends
    // the loop.
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        const std::string longer = line.empty() ? word : line + " " + word;
        at = end + 1;
        // The 12 pixels are a margin of 6 on either side: an area 200 wide takes lines of up to
        // 188. A single word wider than that is not broken, since a line is ended only when it
        // holds something.
        if (!line.empty() && widthOf(longer) > int(mWidth) - 12) {
            XDrawString(browser, drawable, mGC, 6, y, line.c_str(), int(line.size()));
            y += lineHeight;
            line = word;
        } else {
            line = longer;
        }
    }
    // The loop draws a line when the next word does not fit, so the last one is still to be drawn.
    XDrawString(browser, drawable, mGC, 6, y, line.c_str(), int(line.size()));
    // XQueryFont loaded no font, so only the description is freed.
    if (font)
        XFreeFontInfo(nullptr, font, 1);
}

// Sends the event over the bridge's own display to the surface's window. The pointer's place comes
// from mPointerX and mPointerY, so handleEvent() notes it before calling.
bool bridgeInstance::forward(const XEvent& event)
{
    if (!live() || !mSurface)
        return false;
    // The root coordinates of the browser's own screen, once an event has
    // told where the area lies; the surface's own place before that.
    const int originX = mRootKnown ? mRootX : offscreenSurface::kOffscreen;
    const int originY = mRootKnown ? mRootY : offscreenSurface::kOffscreen;
    const bool sent = inputForwarder::forward(mDisplay->display(), mSurface->window(), originX, originY, event,
                                              mPointerX, mPointerY);
    mDisplay->drain();
    return sent;
}

void bridgeInstance::setFocused(bool focused)
{
    if (focused == mFocused)
        return;
    mFocused = focused;
    tellFocus();
}

// A focus event sent to the plugin's window, which no X focus change would
// bring there: an XEmbed socket of the host's in it follows it.
void bridgeInstance::tellFocus()
{
    if (!live() || !mSurface)
        return;
    XEvent event = {};
    event.xfocus.type = mFocused ? FocusIn : FocusOut;
    event.xfocus.display = mDisplay->display();
    event.xfocus.window = mSurface->window();
    event.xfocus.mode = NotifyNormal;
    event.xfocus.detail = NotifyNonlinear;
    XSendEvent(mDisplay->display(), mSurface->window(), False, FocusChangeMask, &event);
    // XSendEvent only queues the request, and nothing that follows here would send it out.
    XFlush(mDisplay->display());
}

void bridgeInstance::noteRoot(int x, int y, int rootX, int rootY)
{
    // Events without root coordinates (all zero) tell nothing.
    if (rootX == 0 && rootY == 0 && (x != 0 || y != 0))
        return;
    mRootKnown = true;
    // The root position of the area's corner: an event at x 5 with root x 105 puts the area at
    // 100.
    mRootX = rootX - x;
    mRootY = rootY - y;
}

// Returns 1 for an event that is taken and 0 for one left to the browser. Pointer events count as
// taken whether or not they could be forwarded.
int16_t bridgeInstance::handleEvent(XEvent* event)
{
    if (!event)
        return 0;
    // Where the pointer is in the area, and where the area lies.
    auto notePointer = [this](const auto& e) {
        mPointerX = e.x;
        mPointerY = e.y;
        noteRoot(e.x, e.y, e.x_root, e.y_root);
    };
    switch (event->type) {
    case GraphicsExpose: paint(event->xgraphicsexpose); return 1;
    case ButtonPress:
    case ButtonRelease:
        notePointer(event->xbutton);
        // Told before the click, which may make the plugin ask for it.
        if (event->type == ButtonPress)
            setFocused(true);
        forward(*event);
        return 1;
    case MotionNotify:
        notePointer(event->xmotion);
        forward(*event);
        return 1;
    case EnterNotify:
    case LeaveNotify:
        notePointer(event->xcrossing);
        forward(*event);
        return 1;
    case FocusOut: setFocused(false); return 1;
    // Taken, but it gives the plugin no focus: that comes from a click in the area.
    case FocusIn: return 1;
    case KeyPress:
    case KeyRelease: {
        // Keys go to the plugin only after a click has given it the focus; until then they stay
        // the browser's.
        if (!mFocused)
            return 0;
        const KeySym sym = XLookupKeysym(&event->xkey, 0);
        // Escape is the way out of the plugin: it drops the focus and goes to the browser itself,
        // so the plugin does not see it.
        if (sym == XK_Escape) {
            setFocused(false);
            return 0;
        }
        // Combinations with Control, Mod1 or Mod4 stay with the browser, so its shortcuts work
        // while the plugin has the focus. Shift is not among them.
        if (event->xkey.state & (ControlMask | Mod1Mask | Mod4Mask))
            return 0;
        return forward(*event) ? 1 : 0;
    }
    default: return 0;
    }
}

// The counter wraps from 65535 to 0, and 0 is skipped because streamId() returns it for an unknown
// stream. Ids still in use are skipped too.
uint16_t bridgeInstance::addPluginStream(NPStream* stream)
{
    do {
        ++mNextStream;
    } while (mNextStream == 0 || mStreams.count(mNextStream));
    mStreams[mNextStream] = stream;
    return mNextStream;
}

NPStream* bridgeInstance::stream(uint16_t id) const
{
    auto found = mStreams.find(id);
    return found == mStreams.end() ? nullptr : found->second;
}

// Drops the id only; the NPStream is not freed here.
void bridgeInstance::forgetStream(uint16_t id)
{
    mStreams.erase(id);
}

uint16_t bridgeInstance::streamId(NPStream* stream) const
{
    for (const auto& entry : mStreams)
        if (entry.second == stream)
            return entry.first;
    return 0;
}

// Records the stream in two maps: mStreams ties the id to the browser's NPStream, and mPageStreams
// holds the progress of the data. The second entry may outlive the first, while a last piece is
// still on its way.
NPError bridgeInstance::newStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    if (!live() || !stream)
        return NPERR_GENERIC_ERROR;
    const uint16_t id = addPluginStream(stream);
    mPageStreams[id] = pageStream();
    nppNewStreamRequest request;
    request.instanceId = mId;
    request.streamId = id;
    request.end = stream->end;
    request.lastModified = stream->lastmodified;
    request.seekable = seekable != 0;
    // Only the low 32 bits travel. urlNotify() cuts the pointer the same way, so both messages
    // carry the same value for the same pointer.
    request.notifyData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->notifyData));
    request.mimeType = type ? type : "";
    request.url = stream->url ? stream->url : "";
    std::weak_ptr<bridgeInstance*> self = mSelf;
    const callStatus status = mHost->connection().nppNewStreamAsync(
        request, [self, id](callStatus s, const nppNewStreamReply& reply) {
            std::shared_ptr<bridgeInstance*> instance = self.lock();
            if (!instance)
                return;
            // Looked up by id again, since the stream may have ended before the answer came.
            auto found = (*instance)->mPageStreams.find(id);
            if (found == (*instance)->mPageStreams.end())
                return;
            pageStream& page = found->second;
            // Set for a refusal too, or writeReady() would go on waiting for an answer that has
            // already come.
            page.answered = true;
            page.failed = s != callStatus::ok || reply.error != NPERR_NO_ERROR;
            const uint16_t wanted = reply.stype();
            if (page.failed || (wanted != NP_ASFILE && wanted != NP_ASFILEONLY))
                return;
            // The browser was told "normal": the file is the bridge's.
            const char* folder = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
            std::string name = std::string(folder) + "/kelvobridge-stream-XXXXXX";
            // mkstemp puts the real name in place of the X's, so the string has to be writable.
            const int fd = mkstemp(&name[0]);
            page.file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            page.failed = !page.file;
            if (page.file)
                page.fileName = name;
            // NP_ASFILE wants the data in pieces and as a file; with NP_ASFILEONLY it goes to the
            // file alone.
            page.writesToo = wanted == NP_ASFILE;
        });
    if (status != callStatus::ok) {
        // No answer will come, so both entries are taken back before the browser is refused.
        mPageStreams.erase(id);
        forgetStream(id);
        return NPERR_GENERIC_ERROR;
    }
    // Normal, to the browser: the host's wish is known only later.
    if (stype)
        *stype = NP_NORMAL;
    look();
    return NPERR_NO_ERROR;
}

// Tells the browser how much it may offer: 0 while an answer or an unfinished piece is
// outstanding, the plugin's own count when it is free. The largest count is used where the data
// will be refused or goes only to a file, so that the browser does not hold it back.
int32_t bridgeInstance::writeReady(NPStream* stream)
{
    const uint16_t id = streamId(stream);
    auto found = mPageStreams.find(id);
    if (!live() || found == mPageStreams.end())
        return 0x7fffffff; // taken and refused by write()
    // Waiting for an answer (the new stream, the last piece): a short
    // wait, then 0, and the browser offers the data again.
    if (!found->second.answered || found->second.writing)
        mHost->serveWithin(kBriefWaitMs);
    // Serving the host may have run callbacks that ended the stream or the instance, so the old
    // iterator cannot be used any more.
    found = mPageStreams.find(id);
    if (!live() || found == mPageStreams.end())
        return 0x7fffffff;
    pageStream& page = found->second;
    if (page.failed || (page.file && !page.writesToo))
        return 0x7fffffff;
    if (!page.answered || page.writing)
        return 0;
    if (!page.left.empty()) {
        // What the plugin left of the last piece goes first.
        std::vector<unsigned char> left;
        // Emptied before it is sent; wrote() fills it again with whatever the plugin leaves this
        // time.
        left.swap(page.left);
        sendPiece(id, page, page.offset, std::move(left));
        look();
        return 0;
    }
    // The count is the call's answer: this one waits (a reply's time, the
    // hang deadline at most).
    int32_t ready = 0;
    if (mHost->connection().nppWriteReady(mId, id, &ready) != callStatus::ok)
        return 0x7fffffff;
    look();
    return ready;
}

// Sends one piece and marks the stream as writing until wrote() has the answer. Callers see to it
// that no other piece is on its way, so that the pieces reach the plugin in order.
void bridgeInstance::sendPiece(uint16_t id, pageStream& page, int32_t offset, std::vector<unsigned char> data)
{
    nppWriteRequest request;
    request.instanceId = mId;
    request.streamId = id;
    request.offset = offset;
    request.data = std::move(data);
    std::weak_ptr<bridgeInstance*> self = mSelf;
    // The callback has to exist before the send, while the bytes can be moved out of the request
    // only after it; this shared holder joins the two.
    auto keep = std::make_shared<std::vector<unsigned char>>();
    page.writing = true;
    const callStatus status =
        mHost->connection().nppWriteAsync(request, [self, id, offset, keep](callStatus s, int32_t consumed) {
            if (std::shared_ptr<bridgeInstance*> instance = self.lock())
                (*instance)->wrote(id, s, consumed, offset, std::move(*keep));
        });
    // The request went out as it was built, and its answer comes later
    // (from the main loop, never from within the send): the bytes move on
    // to the answer, which offers the plugin what it leaves again.
    *keep = std::move(request.data);
    // No answer will come for this piece, so writing is cleared here; otherwise the stream would
    // wait for it for ever.
    if (status != callStatus::ok) {
        page.writing = false;
        page.failed = true;
    }
}

void bridgeInstance::wrote(uint16_t id, callStatus status, int32_t consumed, int32_t offset,
                           std::vector<unsigned char> data)
{
    auto found = mPageStreams.find(id);
    if (found == mPageStreams.end())
        return;
    pageStream& page = found->second;
    page.writing = false;
    if (status != callStatus::ok || consumed < 0) {
        page.failed = true;
    } else if (size_t(consumed) < data.size()) {
        // Of 500 bytes at offset 1000 with 200 consumed, 300 are kept and go out again from offset
        // 1200. When nothing is consumed the whole piece is kept.
        page.left.assign(data.begin() + consumed, data.end());
        page.offset = offset + consumed;
    }
    // destroyStream() came while this piece was on its way and left the ending to its answer.
    if (page.closing)
        finishStream(id);
}

// Puts the data in the file, sends it to the host, or does both, and claims the full length. A
// browser that asks writeReady() first gets here with no piece outstanding, as that returns 0
// while there is one.
int32_t bridgeInstance::write(NPStream* stream, int32_t offset, int32_t length, void* buffer)
{
    const uint16_t id = streamId(stream);
    auto found = mPageStreams.find(id);
    if (!live() || found == mPageStreams.end() || length < 0 || (!buffer && length > 0))
        return -1;
    pageStream& page = found->second;
    if (page.failed)
        return -1;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    if (page.file) {
        if (fwrite(bytes, 1, size_t(length), page.file) != size_t(length))
            return -1;
        if (!page.writesToo)
            return length;
    }
    // Taken whole: what the plugin does not take is offered to it again.
    sendPiece(id, page, offset, std::vector<unsigned char>(bytes, bytes + length));
    look();
    // sendPiece() returns nothing; a send that did not go out shows in page.failed.
    return page.failed ? -1 : length;
}

NPError bridgeInstance::destroyStream(NPStream* stream, NPReason reason)
{
    const uint16_t id = streamId(stream);
    if (!id)
        return NPERR_INVALID_PARAM;
    // The browser's NPStream is not to be used after this call, so it is forgotten now, even if
    // the pageStream has to live on for a last piece.
    forgetStream(id);
    auto found = mPageStreams.find(id);
    if (found == mPageStreams.end())
        return NPERR_NO_ERROR;
    found->second.closing = true;
    found->second.reason = reason;
    // A piece on its way: the end follows its answer.
    if (!found->second.writing)
        finishStream(id);
    look();
    return NPERR_NO_ERROR;
}

// Leaves the fields of the page as they are, so the caller has to drop the entry straight
// afterwards, or the file would be closed twice.
void bridgeInstance::discardFile(const pageStream& page)
{
    if (page.file)
        fclose(page.file);
    if (!page.fileName.empty())
        unlink(page.fileName.c_str());
}

// May run more than once for a stream: with a rest to send it returns after sending, and wrote()
// calls it again because closing is set. The end goes to the host when nothing is left or a piece
// has failed.
void bridgeInstance::finishStream(uint16_t id)
{
    auto found = mPageStreams.find(id);
    if (found == mPageStreams.end())
        return;
    pageStream& page = found->second;
    if (!live()) {
        discardFile(page);
        mPageStreams.erase(found);
        return;
    }
    // The rest the plugin has not taken goes before the end.
    if (!page.left.empty() && !page.failed) {
        std::vector<unsigned char> left;
        left.swap(page.left);
        sendPiece(id, page, page.offset, std::move(left));
        // Not writing here means that the send failed, so the end follows at once.
        if (page.writing)
            return;
    }
    // Copied, because the entry is erased before the callback that needs the name is made.
    const std::string fileName = page.fileName;
    const NPReason reason = page.reason;
    if (page.file) {
        // Closed before the plugin hears of the file, so that the bytes still buffered are in it
        // when it is opened. A stream that did not end with NPRES_DONE is not announced as a file.
        fclose(page.file);
        if (reason == NPRES_DONE)
            mHost->connection().nppStreamAsFile(mId, id, fileName);
    }
    mPageStreams.erase(found);
    // The callback holds the file's name and no pointer to the instance, so the file is removed
    // even if the instance has gone by then.
    mHost->connection().nppDestroyStreamAsync(mId, id, static_cast<uint16_t>(reason),
                                              [fileName](callStatus, uint16_t) {
                                                  // The plugin has had it by now.
                                                  if (!fileName.empty())
                                                      unlink(fileName.c_str());
                                              });
}

// Passes on a file name that the browser supplies; unlike the bridge's own files, this one is not
// removed here.
void bridgeInstance::streamAsFile(NPStream* stream, const char* fileName)
{
    const uint16_t id = streamId(stream);
    if (live() && id && fileName)
        mHost->connection().nppStreamAsFile(mId, id, fileName);
    look();
}

void bridgeInstance::urlNotify(const char* url, NPReason reason, void* notifyData)
{
    if (!live())
        return;
    nppUrlNotifyRequest notify;
    notify.instanceId = mId;
    notify.setReason(reason);
    notify.notifyData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(notifyData));
    notify.url = url ? url : "";
    mHost->connection().nppUrlNotify(notify);
    look();
}

} // namespace bridge
} // namespace kelvo
