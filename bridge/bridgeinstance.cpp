#include "bridge/bridgeinstance.h"

#include <X11/keysym.h>
#include <string.h>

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

// The stream type code of the host's answer to a new stream: 0 normal,
// 1 as file only, 2 as file, 3 seekable.
uint16_t streamTypeOfCode(uint8_t code)
{
    switch (code) {
    case 1: return NP_ASFILEONLY;
    case 2: return NP_ASFILE;
    case 3: return NP_SEEK;
    default: return NP_NORMAL;
    }
}

// The reason code of a URL notification: 0 done, 1 user break, 2 a
// network error.
uint16_t notifyCodeOf(NPReason reason)
{
    switch (reason) {
    case NPRES_DONE: return 0;
    case NPRES_USER_BREAK: return 1;
    default: return 2;
    }
}
} // namespace

bridgeInstance::bridgeInstance(NPP npp, offscreenDisplay* display)
    : mNpp(npp), mDisplay(display), mId(0), mBrowserDisplay(nullptr), mGC(nullptr), mWidth(0),
      mHeight(0), mClip{0, 0, 0, 0}, mFocused(false), mPointerX(0), mPointerY(0), mNextStream(0)
{
}

bridgeInstance::~bridgeInstance()
{
    destroy();
}

bool bridgeInstance::live() const
{
    return mHost && mId && !mHost->ended() && mFault.empty();
}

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

void bridgeInstance::hostEnded(const std::string& why)
{
    fail("the plugin host ended (" + why + "). Reload the page to start the plugin again.");
}

void bridgeInstance::invalidate()
{
    if (!browserTable().invalidaterect || !mWidth || !mHeight)
        return;
    NPRect all{0, 0, static_cast<uint16_t>(mHeight), static_cast<uint16_t>(mWidth)};
    browserTable().invalidaterect(mNpp, &all);
}

NPError bridgeInstance::create(NPMIMEType type, uint16_t mode, int16_t argc, char* argn[],
                               char* argv[], NPSavedData* saved)
{
    // Windowless in the browser: QtWebKit hosts no windowed plugin.
    if (browserTable().setvalue) {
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
    mId = mHost->add(this);
    nppNewRequest request;
    request.mode = mode;
    request.instanceId = mId;
    request.mimeType = type ? type : "";
    for (int i = 0; i < argc; ++i) {
        embedParameter p;
        if (argn && argn[i]) p.name = std::string(argn[i]);
        if (argv && argv[i]) p.value = std::string(argv[i]);
        request.parameters.push_back(p);
    }
    if (saved && saved->buf && saved->len > 0) {
        const unsigned char* bytes = static_cast<const unsigned char*>(saved->buf);
        request.savedData.assign(bytes, bytes + saved->len);
    }
    uint16_t made = 1;
    const callStatus status = mHost->connection().nppNew(request, &made);
    if (status != callStatus::ok) {
        if (mFault.empty()) fail(std::string("the plugin host did not answer: ") + callStatusName(status));
        return NPERR_NO_ERROR;
    }
    if (made != 0) {
        fail("the plugin made no instance");
        mHost->remove(mId);
        mId = 0;
    }
    return NPERR_NO_ERROR;
}

void bridgeInstance::destroy()
{
    if (mHost && mId) {
        if (!mHost->ended()) {
            byteVector saved;
            mHost->connection().nppDestroy(mId, &saved);
        }
        mHost->remove(mId);
    }
    mId = 0;
    mHost.reset();
    mSurface.reset();
    if (mGC && mBrowserDisplay)
        XFreeGC(mBrowserDisplay, mGC);
    mGC = nullptr;
}

NPError bridgeInstance::setWindow(const NPWindow* window)
{
    if (!window)
        return NPERR_NO_ERROR;
    const NPSetWindowCallbackStruct* info = static_cast<const NPSetWindowCallbackStruct*>(window->ws_info);
    Display* browser = info && info->display ? info->display : nullptr;
    if (!browser && browserTable().getvalue)
        browserTable().getvalue(mNpp, NPNVxDisplay, &browser);
    if (browser && browser != mBrowserDisplay) {
        if (mGC && mBrowserDisplay) XFreeGC(mBrowserDisplay, mGC);
        mBrowserDisplay = browser;
        XGCValues values;
        values.subwindow_mode = IncludeInferiors;
        values.graphics_exposures = False;
        mGC = XCreateGC(browser, DefaultRootWindow(browser), GCSubwindowMode | GCGraphicsExposures, &values);
    }
    mWidth = window->width;
    mHeight = window->height;
    mClip = window->clipRect;
    if (!live() || !mWidth || !mHeight)
        return NPERR_NO_ERROR;
    if (!mSurface) {
        mSurface.reset(new offscreenSurface(*mDisplay, mWidth, mHeight, [this] { invalidate(); }));
    } else if (mSurface->width() == mWidth && mSurface->height() == mHeight) {
        return NPERR_NO_ERROR;
    } else {
        mSurface->resize(mWidth, mHeight);
    }
    NPError error = NPERR_NO_ERROR;
    const callStatus status = mHost->connection().nppSetWindow(
        {mId, static_cast<uint32_t>(mSurface->window()), mWidth, mHeight}, &error);
    tellFocus();
    mDisplay->drain();
    if (status != callStatus::ok && mFault.empty())
        fail(std::string("the plugin host did not answer: ") + callStatusName(status));
    return NPERR_NO_ERROR;
}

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
    int right = expose.x + expose.width, bottom = expose.y + expose.height;
    if (mClip.right > mClip.left && mClip.bottom > mClip.top) {
        left = std::max(left, int(mClip.left));
        top = std::max(top, int(mClip.top));
        right = std::min(right, int(mClip.right));
        bottom = std::min(bottom, int(mClip.bottom));
    }
    right = std::min(right, int(mSurface->width()));
    bottom = std::min(bottom, int(mSurface->height()));
    if (right <= left || bottom <= top)
        return;
    mSurface->copyTo(browser, mGC, expose.drawable, left, top, unsigned(right - left), unsigned(bottom - top));
}

void bridgeInstance::paintFault(Display* browser, Drawable drawable)
{
    const std::string text = mFault.empty() ? "The plugin is starting." : mFault;
    Colormap colormap = DefaultColormap(browser, DefaultScreen(browser));
    XColor back, fore, exact;
    const unsigned long backPixel = XAllocNamedColor(browser, colormap, kFaultColour, &back, &exact)
                                        ? back.pixel : WhitePixel(browser, DefaultScreen(browser));
    const unsigned long forePixel = XAllocNamedColor(browser, colormap, kFaultTextColour, &fore, &exact)
                                        ? fore.pixel : BlackPixel(browser, DefaultScreen(browser));
    XSetForeground(browser, mGC, backPixel);
    XFillRectangle(browser, drawable, mGC, 0, 0, mWidth, mHeight);
    XSetForeground(browser, mGC, forePixel);
    XFontStruct* font = XQueryFont(browser, XGContextFromGC(mGC));
    const int lineHeight = font ? font->ascent + font->descent : 13;
    auto widthOf = [&](const std::string& s) {
        return font ? XTextWidth(font, s.c_str(), int(s.size())) : 6 * int(s.size());
    };
    // Broken at spaces into lines that fit the area.
    int y = lineHeight + 4;
    std::string line;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        const std::string longer = line.empty() ? word : line + " " + word;
        at = end + 1;
        if (!line.empty() && widthOf(longer) > int(mWidth) - 12) {
            XDrawString(browser, drawable, mGC, 6, y, line.c_str(), int(line.size()));
            y += lineHeight;
            line = word;
        } else {
            line = longer;
        }
    }
    XDrawString(browser, drawable, mGC, 6, y, line.c_str(), int(line.size()));
    if (font) XFreeFontInfo(nullptr, font, 1);
}

bool bridgeInstance::forward(const XEvent& event)
{
    if (!live() || !mSurface)
        return false;
    const bool sent = inputForwarder::forward(mDisplay->display(), mSurface->window(),
                                              offscreenSurface::kOffscreen, offscreenSurface::kOffscreen,
                                              event, mPointerX, mPointerY);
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
    XFlush(mDisplay->display());
}

int16_t bridgeInstance::handleEvent(XEvent* event)
{
    if (!event)
        return 0;
    switch (event->type) {
    case GraphicsExpose:
        paint(event->xgraphicsexpose);
        return 1;
    case ButtonPress:
    case ButtonRelease:
        mPointerX = event->xbutton.x;
        mPointerY = event->xbutton.y;
        // Told before the click, which may make the plugin ask for it.
        if (event->type == ButtonPress)
            setFocused(true);
        forward(*event);
        return 1;
    case MotionNotify:
        mPointerX = event->xmotion.x;
        mPointerY = event->xmotion.y;
        forward(*event);
        return 1;
    case EnterNotify:
    case LeaveNotify:
        mPointerX = event->xcrossing.x;
        mPointerY = event->xcrossing.y;
        forward(*event);
        return 1;
    case FocusOut:
        setFocused(false);
        return 1;
    case FocusIn:
        return 1;
    case KeyPress:
    case KeyRelease: {
        if (!mFocused)
            return 0;
        const KeySym sym = XLookupKeysym(&event->xkey, 0);
        if (sym == XK_Escape) {
            setFocused(false);
            return 0;
        }
        if (event->xkey.state & (ControlMask | Mod1Mask | Mod4Mask))
            return 0;
        return forward(*event) ? 1 : 0;
    }
    default:
        return 0;
    }
}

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

void bridgeInstance::forgetStream(uint16_t id)
{
    mStreams.erase(id);
}

uint16_t bridgeInstance::streamId(NPStream* stream) const
{
    for (const auto& entry : mStreams)
        if (entry.second == stream) return entry.first;
    return 0;
}

NPError bridgeInstance::newStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    if (!live() || !stream)
        return NPERR_GENERIC_ERROR;
    const uint16_t id = addPluginStream(stream);
    nppNewStreamRequest request;
    request.instanceId = mId;
    request.streamId = id;
    request.end = stream->end;
    request.lastModified = stream->lastmodified;
    request.seekable = seekable != 0;
    request.notifyData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream->notifyData));
    request.mimeType = type ? type : "";
    request.url = stream->url ? stream->url : "";
    nppNewStreamReply reply;
    if (mHost->connection().nppNewStream(request, &reply) != callStatus::ok || reply.error != NPERR_NO_ERROR) {
        forgetStream(id);
        return reply.error != NPERR_NO_ERROR ? reply.error : NPERR_GENERIC_ERROR;
    }
    if (stype)
        *stype = streamTypeOfCode(reply.typeCode);
    return NPERR_NO_ERROR;
}

int32_t bridgeInstance::writeReady(NPStream* stream)
{
    const uint16_t id = streamId(stream);
    int32_t ready = 0;
    if (!live() || !id || mHost->connection().nppWriteReady(mId, id, &ready) != callStatus::ok)
        return 0x7fffffff; // taken and dropped by write()
    return ready;
}

int32_t bridgeInstance::write(NPStream* stream, int32_t offset, int32_t length, void* buffer)
{
    const uint16_t id = streamId(stream);
    if (!live() || !id || length < 0 || (!buffer && length > 0))
        return -1;
    nppWriteRequest request;
    request.instanceId = mId;
    request.streamId = id;
    request.offset = offset;
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    request.data.assign(bytes, bytes + length);
    int32_t consumed = -1;
    if (mHost->connection().nppWrite(request, &consumed) != callStatus::ok)
        return -1;
    return consumed;
}

NPError bridgeInstance::destroyStream(NPStream* stream, NPReason reason)
{
    const uint16_t id = streamId(stream);
    if (!id)
        return NPERR_INVALID_PARAM;
    forgetStream(id);
    uint16_t error = 0;
    if (live())
        mHost->connection().nppDestroyStream(mId, id, static_cast<uint16_t>(reason), &error);
    return NPERR_NO_ERROR;
}

void bridgeInstance::streamAsFile(NPStream* stream, const char* fileName)
{
    const uint16_t id = streamId(stream);
    if (live() && id && fileName)
        mHost->connection().nppStreamAsFile(mId, id, fileName);
}

void bridgeInstance::urlNotify(const char* url, NPReason reason, void* notifyData)
{
    if (!live())
        return;
    mHost->connection().nppUrlNotify({mId, notifyCodeOf(reason),
                                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(notifyData)),
                                      url ? url : ""});
}

} // namespace bridge
} // namespace kelvo
