// The sample plugin: a classic Xt/Xlib plugin that draws what the host hands
// it (embed parameters, the streamed document, the user agent, input events,
// URL notifications) into its window. It doubles as a smoke test for hosts:
// everything it shows came through the browser-function table.
#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "npapi/npapi.h"

#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kMimeDescription[] = "text/plain:txt:Plain text;application/x-kelvo-sample:ksample:Kelvo sample";
const char kPluginName[] = "Kelvo sample plugin";
const char kPluginDescription[] =
    "Shows what the host hands a plugin: embed parameters, streams, input events and URL "
    "notifications.";

// The last browser function we call is NPN_GetValue; a table that ends
// before it cannot serve us.
const size_t kBrowserFuncsNeeded = offsetof(NPNetscapeFuncs, getvalue) + sizeof(void*);

const size_t kTextLimit = 64 * 1024;
const int32_t kWriteReadySize = 65536;
const size_t kMaxLineChars = 400;
const int kFrameInset = 2;
const int kTextMargin = 8;
const int kMarkerRadius = 5;
// Every click leaves a marker; past this many the oldest goes, so that a
// long session does not grow the instance without end.
const size_t kMaxMarkers = 256;
const EventMask kEventMask = ExposureMask | StructureNotifyMask | ButtonPressMask | KeyPressMask;

enum Colour { Background, Foreground, FrameColour, MarkerColour, kColourCount };

NPNetscapeFuncs gBrowser;

struct Param {
    std::string name;
    std::string value;
};

enum class StreamState { NoStream, Loading, Finished };

struct Instance {
    NPP npp = nullptr;
    std::string mimeType;
    uint16_t mode = NP_EMBED;
    std::vector<Param> params;
    std::string userAgent;

    // Where we draw. Colours and font belong to the display and colormap,
    // the GC to the window (its depth may change with the window).
    Display* display = nullptr;
    Colormap colormap = 0;
    Window window = 0;
    Widget widget = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    int ascent = 10;
    int descent = 3;
    unsigned long pixels[kColourCount] = {};
    bool allocated[kColourCount] = {};

    // The document: only the most recent stream is shown.
    std::string text;
    unsigned long long bytes = 0;
    uintptr_t lastSerial = 0;
    uintptr_t currentStream = 0;
    std::string streamUrl;
    StreamState streamState = StreamState::NoStream;
    NPReason streamReason = NPRES_DONE;
    std::string fileName;

    unsigned clicks = 0;
    struct Marker {
        int x;
        int y;
    };
    std::vector<Marker> markers; // oldest first
    std::string lastKey;

    std::string hrefLine;
    char notifyToken = 0; // its address is the notifyData of our requests

    // Calls into the browser may come back into NPP_Destroy; the instance is
    // freed only once no frame of ours is using it.
    int busy = 0;
    bool destroyed = false;
};

Instance* instanceOf(NPP npp)
{
    return npp ? static_cast<Instance*>(npp->pdata) : nullptr;
}

const char* param(const Instance* inst, const char* name)
{
    for (const Param& p : inst->params) {
        if (strcasecmp(p.name.c_str(), name) == 0)
            return p.value.c_str();
    }
    return nullptr;
}

const char* nonEmpty(const char* s)
{
    return s && *s ? s : nullptr;
}

std::string reasonText(NPReason reason)
{
    switch (reason) {
    case NPRES_DONE: return "done";
    case NPRES_NETWORK_ERR: return "network error";
    case NPRES_USER_BREAK: return "user break";
    default: return "reason " + std::to_string(reason);
    }
}

void sendStatus(Instance* inst)
{
    if (inst->destroyed || !gBrowser.status)
        return;
    char message[96];
    int n = snprintf(message, sizeof message, "sample plugin: %llu bytes, %u click%s", inst->bytes,
                     inst->clicks, inst->clicks == 1 ? "" : "s");
    if (!inst->lastKey.empty() && n > 0 && static_cast<size_t>(n) < sizeof message)
        snprintf(message + n, sizeof message - static_cast<size_t>(n), ", last key %s", inst->lastKey.c_str());
    gBrowser.status(inst->npp, message);
}

// --- X resources -----------------------------------------------------------

unsigned long allocColour(Instance* inst, Colour which, const char* colourName, const char* fallback)
{
    const char* names[2] = {colourName, fallback};
    for (const char* s : names) {
        XColor colour;
        if (s && XParseColor(inst->display, inst->colormap, s, &colour) &&
            XAllocColor(inst->display, inst->colormap, &colour)) {
            inst->allocated[which] = true;
            return colour.pixel;
        }
    }
    int screen = DefaultScreen(inst->display);
    return which == Background ? WhitePixel(inst->display, screen) : BlackPixel(inst->display, screen);
}

void acquireDisplayResources(Instance* inst)
{
    inst->pixels[Background] = allocColour(inst, Background, nonEmpty(param(inst, "bgcolor")), "#f0f0e0");
    inst->pixels[Foreground] = allocColour(inst, Foreground, nonEmpty(param(inst, "fgcolor")), "#202020");
    inst->pixels[FrameColour] = allocColour(inst, FrameColour, "#707070", nullptr);
    inst->pixels[MarkerColour] = allocColour(inst, MarkerColour, "#d02020", nullptr);
    // "fixed" is on every server; without it we draw with the GC's default
    // font and take its metrics when the GC is made.
    inst->font = XLoadQueryFont(inst->display, "fixed");
    if (inst->font) {
        inst->ascent = inst->font->ascent;
        inst->descent = inst->font->descent;
    }
}

void releaseDisplayResources(Instance* inst)
{
    if (!inst->display)
        return;
    for (int i = 0; i < kColourCount; ++i) {
        if (inst->allocated[i])
            XFreeColors(inst->display, inst->colormap, &inst->pixels[i], 1, 0);
        inst->allocated[i] = false;
    }
    if (inst->font)
        XFreeFont(inst->display, inst->font);
    inst->font = nullptr;
}

void createGC(Instance* inst)
{
    inst->gc = XCreateGC(inst->display, inst->window, 0, nullptr);
    if (!inst->gc)
        return;
    if (inst->font) {
        XSetFont(inst->display, inst->gc, inst->font->fid);
    } else if (XFontStruct* info = XQueryFont(inst->display, XGContextFromGC(inst->gc))) {
        inst->ascent = info->ascent;
        inst->descent = info->descent;
        XFreeFontInfo(nullptr, info, 1);
    }
}

void releaseGC(Instance* inst)
{
    if (inst->gc)
        XFreeGC(inst->display, inst->gc);
    inst->gc = nullptr;
}

// --- Drawing ---------------------------------------------------------------

std::string printable(const std::string& text, size_t begin, size_t end)
{
    std::string line;
    for (size_t i = begin; i < end && line.size() < kMaxLineChars; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t')
            line.append(8 - line.size() % 8, ' ');
        else if (c == '\r')
            continue;
        else if (c < 0x20 || c == 0x7f)
            line += '.';
        else
            line += static_cast<char>(c);
    }
    return line;
}

std::vector<std::string> infoLines(const Instance* inst)
{
    std::vector<std::string> lines;
    lines.push_back(std::string(kPluginName) + ": " + (inst->mimeType.empty() ? "(no type)" : inst->mimeType) +
                    (inst->mode == NP_FULL ? ", full page" : ", embedded"));
    lines.push_back("user agent: " + (inst->userAgent.empty() ? "(none)" : inst->userAgent));
    if (inst->params.empty())
        lines.push_back("parameters: none");
    else
        lines.push_back("parameters:");
    for (const Param& p : inst->params)
        lines.push_back("  " + p.name + "=" + p.value);

    std::string state;
    switch (inst->streamState) {
    case StreamState::NoStream: state = "no stream yet"; break;
    case StreamState::Loading: state = "loading"; break;
    case StreamState::Finished: state = reasonText(inst->streamReason); break;
    }
    if (inst->streamState != StreamState::NoStream)
        lines.push_back("stream: " + (inst->streamUrl.empty() ? "(no url)" : inst->streamUrl));
    lines.push_back("received: " + std::to_string(inst->bytes) + " bytes, " + state);
    if (!inst->fileName.empty())
        lines.push_back("file: " + inst->fileName);
    lines.push_back("clicks: " + std::to_string(inst->clicks) +
                    "    last key: " + (inst->lastKey.empty() ? "none" : inst->lastKey));
    if (!inst->hrefLine.empty())
        lines.push_back(inst->hrefLine);
    return lines;
}

void drawString(const Instance* inst, int x, int y, const std::string& s)
{
    XDrawString(inst->display, inst->window, inst->gc, x, y, s.data(), static_cast<int>(s.size()));
}

void paint(Instance* inst)
{
    if (inst->destroyed || !inst->display || !inst->window || !inst->gc || inst->width == 0 ||
        inst->height == 0)
        return;
    Display* d = inst->display;
    GC gc = inst->gc;
    const int width = static_cast<int>(inst->width > 32767 ? 32767 : inst->width);
    const int height = static_cast<int>(inst->height > 32767 ? 32767 : inst->height);

    XSetClipMask(d, gc, None);
    XSetForeground(d, gc, inst->pixels[Background]);
    XFillRectangle(d, inst->window, gc, 0, 0, width, height);

    const int inner = 2 * kFrameInset + 2;
    if (width > inner && height > inner) {
        XSetForeground(d, gc, inst->pixels[FrameColour]);
        XDrawRectangle(d, inst->window, gc, kFrameInset, kFrameInset, width - 2 * kFrameInset - 1,
                       height - 2 * kFrameInset - 1);
        // Long lines must not run over the frame.
        XRectangle clip;
        clip.x = kFrameInset + 1;
        clip.y = kFrameInset + 1;
        clip.width = static_cast<unsigned short>(width - inner);
        clip.height = static_cast<unsigned short>(height - inner);
        XSetClipRectangles(d, gc, 0, 0, &clip, 1, YXBanded);
    }

    const int lineHeight = inst->ascent + inst->descent + 1;
    int y = kTextMargin + inst->ascent;
    bool title = true;
    XSetForeground(d, gc, inst->pixels[Foreground]);
    for (const std::string& line : infoLines(inst)) {
        if (y - inst->ascent >= height)
            break;
        drawString(inst, kTextMargin, y, line);
        if (title) {
            XDrawLine(d, inst->window, gc, kTextMargin, y + inst->descent, width - kTextMargin,
                      y + inst->descent);
            title = false;
        }
        y += lineHeight;
    }

    // The document below a rule, as many of its first lines as fit.
    XSetForeground(d, gc, inst->pixels[FrameColour]);
    XDrawLine(d, inst->window, gc, kTextMargin, y - inst->ascent, width - kTextMargin, y - inst->ascent);
    y += lineHeight / 2;
    XSetForeground(d, gc, inst->pixels[Foreground]);
    const std::string& text = inst->text;
    size_t pos = 0;
    while (pos < text.size() && y - inst->ascent < height) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        drawString(inst, kTextMargin, y, printable(text, pos, end));
        y += lineHeight;
        pos = end + 1;
    }

    if (!inst->markers.empty()) {
        const int r = kMarkerRadius;
        XSetForeground(d, gc, inst->pixels[MarkerColour]);
        for (const Instance::Marker& m : inst->markers) {
            XDrawLine(d, inst->window, gc, m.x - r, m.y, m.x + r, m.y);
            XDrawLine(d, inst->window, gc, m.x, m.y - r, m.x, m.y + r);
            XDrawArc(d, inst->window, gc, m.x - r, m.y - r, 2 * r, 2 * r, 0, 360 * 64);
        }
    }
    XSetClipMask(d, gc, None);
    XFlush(d);
}

// --- Input -----------------------------------------------------------------

void followHref(Instance* inst)
{
    const char* href = nonEmpty(param(inst, "href"));
    if (!href)
        return;
    const char* target = nonEmpty(param(inst, "target"));
    const std::string url = href;
    if (!gBrowser.geturlnotify) {
        inst->hrefLine = "href: " + url + ": the host cannot follow links";
        return;
    }
    // Set before the call: the host may deliver the notification before
    // the call returns, and that result must win.
    inst->hrefLine = "href: " + url + ": requested";
    NPError err = gBrowser.geturlnotify(inst->npp, url.c_str(), target, &inst->notifyToken);
    if (err != NPERR_NO_ERROR && !inst->destroyed)
        inst->hrefLine = "href: " + url + ": refused, error " + std::to_string(err);
}

void handleButton(Instance* inst, const XButtonEvent& ev)
{
    ++inst->clicks;
    if (inst->markers.size() == kMaxMarkers)
        inst->markers.erase(inst->markers.begin());
    inst->markers.push_back(Instance::Marker{ev.x, ev.y});
    if (ev.button == Button1)
        followHref(inst);
    sendStatus(inst);
    paint(inst);
}

void handleKey(Instance* inst, XKeyEvent& ev)
{
    char chars[16];
    KeySym sym = NoSymbol;
    XLookupString(&ev, chars, sizeof chars, &sym, nullptr);
    const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
    std::string key = name ? name : "keycode " + std::to_string(ev.keycode);
    if (ev.state & Mod1Mask)
        key = "Alt+" + key;
    if (ev.state & ControlMask)
        key = "Control+" + key;
    inst->lastKey = key;
    sendStatus(inst);
    paint(inst);
}

void onEvent(Widget, XtPointer clientData, XEvent* event, Boolean*)
{
    Instance* inst = static_cast<Instance*>(clientData);
    if (inst->destroyed || event->xany.window != inst->window)
        return;
    ++inst->busy;
    switch (event->type) {
    case Expose:
        if (event->xexpose.count == 0)
            paint(inst);
        break;
    case ConfigureNotify: {
        unsigned w = static_cast<unsigned>(event->xconfigure.width);
        unsigned h = static_cast<unsigned>(event->xconfigure.height);
        if (w != inst->width || h != inst->height) {
            inst->width = w;
            inst->height = h;
            paint(inst);
        }
        break;
    }
    case ButtonPress: handleButton(inst, event->xbutton); break;
    case KeyPress: handleKey(inst, event->xkey); break;
    default: break;
    }
    if (--inst->busy == 0 && inst->destroyed)
        delete inst;
}

void onWidgetDestroyed(Widget, XtPointer clientData, XtPointer)
{
    // The host took our window away; its X window goes with the widget.
    Instance* inst = static_cast<Instance*>(clientData);
    inst->widget = nullptr;
    inst->window = 0;
}

void detachWidget(Instance* inst)
{
    if (!inst->widget)
        return;
    XtRemoveEventHandler(inst->widget, kEventMask, False, onEvent, inst);
    XtRemoveCallback(inst->widget, XtNdestroyCallback, onWidgetDestroyed, inst);
    inst->widget = nullptr;
}

// XtWindowToWidget is a fatal toolkit error on a display the application
// context does not know, so ask only about displays that it has opened.
Widget widgetForWindow(XtAppContext app, Display* display, Window window)
{
    if (!app)
        return nullptr;
    Display** displays = nullptr;
    Cardinal count = 0;
    XtGetDisplays(app, &displays, &count);
    bool known = false;
    for (Cardinal i = 0; i < count; ++i)
        known = known || displays[i] == display;
    XtFree(reinterpret_cast<char*>(displays));
    return known ? XtWindowToWidget(display, window) : nullptr;
}

void attachWidget(Instance* inst, XtAppContext app)
{
    inst->widget = widgetForWindow(app, inst->display, inst->window);
    if (!inst->widget)
        return;
    XtAddEventHandler(inst->widget, kEventMask, False, onEvent, inst);
    XtAddCallback(inst->widget, XtNdestroyCallback, onWidgetDestroyed, inst);
}

void releaseWindow(Instance* inst)
{
    detachWidget(inst);
    releaseGC(inst);
    inst->window = 0;
}

// --- Plugin functions ------------------------------------------------------

NPError newInstance(NPMIMEType type, NPP npp, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                    NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    Instance* inst = new (std::nothrow) Instance;
    if (!inst)
        return NPERR_OUT_OF_MEMORY_ERROR;
    inst->npp = npp;
    inst->mimeType = type ? type : "";
    inst->mode = mode;
    for (int i = 0; argn && i < argc; ++i) {
        if (!argn[i])
            continue;
        // Some browsers put a separator entry with a null value between the
        // tag's attributes and its PARAM children.
        inst->params.push_back(Param{argn[i], argv && argv[i] ? argv[i] : ""});
    }
    npp->pdata = inst;
    if (gBrowser.uagent) {
        const char* agent = gBrowser.uagent(npp);
        inst->userAgent = agent ? agent : "";
    }
    return NPERR_NO_ERROR;
}

NPError destroyInstance(NPP npp, NPSavedData** save)
{
    if (save)
        *save = nullptr;
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    npp->pdata = nullptr;
    releaseWindow(inst);
    releaseDisplayResources(inst);
    inst->display = nullptr;
    inst->destroyed = true;
    if (inst->busy == 0)
        delete inst;
    return NPERR_NO_ERROR;
}

NPError setWindow(NPP npp, NPWindow* npwindow)
{
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!npwindow || !npwindow->window) {
        releaseWindow(inst);
        return NPERR_NO_ERROR;
    }
    Display* xtDisplay = nullptr;
    XtAppContext app = nullptr;
    if (gBrowser.getvalue) {
        if (gBrowser.getvalue(npp, NPNVxDisplay, &xtDisplay) != NPERR_NO_ERROR)
            xtDisplay = nullptr;
        if (gBrowser.getvalue(npp, NPNVxtAppContext, &app) != NPERR_NO_ERROR)
            app = nullptr;
        if (inst->destroyed)
            return NPERR_INVALID_INSTANCE_ERROR;
    }
    auto* ws = static_cast<NPSetWindowCallbackStruct*>(npwindow->ws_info);
    Display* display = ws && ws->display ? ws->display : xtDisplay;
    if (!display)
        return NPERR_GENERIC_ERROR;
    Colormap colormap = ws && ws->colormap ? ws->colormap : DefaultColormap(display, DefaultScreen(display));
    Window window = static_cast<Window>(reinterpret_cast<uintptr_t>(npwindow->window));

    bool windowChanged = window != inst->window || display != inst->display;
    if (display != inst->display || colormap != inst->colormap) {
        releaseWindow(inst);
        releaseDisplayResources(inst);
        inst->display = display;
        inst->colormap = colormap;
        acquireDisplayResources(inst);
    }
    if (windowChanged) {
        releaseWindow(inst);
        inst->window = window;
        createGC(inst);
        attachWidget(inst, app);
    }
    bool resized = npwindow->width != inst->width || npwindow->height != inst->height;
    inst->width = npwindow->width;
    inst->height = npwindow->height;
    // Without a widget no Expose reaches us, so every SetWindow repaints.
    if (windowChanged || resized || !inst->widget)
        paint(inst);
    return NPERR_NO_ERROR;
}

bool isCurrent(const Instance* inst, const NPStream* stream)
{
    return stream && inst->currentStream != 0 &&
           reinterpret_cast<uintptr_t>(stream->pdata) == inst->currentStream;
}

NPError newStream(NPP npp, NPMIMEType, NPStream* stream, NPBool, uint16_t* stype)
{
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!stream || !stype)
        return NPERR_INVALID_PARAM;
    // A new stream (the src document, or what a followed href brought back)
    // replaces what is shown; writes to older streams are swallowed.
    inst->currentStream = ++inst->lastSerial;
    stream->pdata = reinterpret_cast<void*>(inst->currentStream);
    inst->text.clear();
    inst->bytes = 0;
    inst->streamUrl = stream->url ? stream->url : "";
    inst->streamState = StreamState::Loading;
    inst->fileName.clear();
    *stype = NP_NORMAL;
    paint(inst);
    return NPERR_NO_ERROR;
}

int32_t writeReady(NPP npp, NPStream*)
{
    return instanceOf(npp) ? kWriteReadySize : 0;
}

int32_t writeData(NPP npp, NPStream* stream, int32_t, int32_t len, void* buffer)
{
    Instance* inst = instanceOf(npp);
    if (!inst || len < 0)
        return -1;
    if (!isCurrent(inst, stream) || len == 0)
        return len;
    inst->bytes += static_cast<unsigned long long>(len);
    if (buffer && inst->text.size() < kTextLimit) {
        size_t room = kTextLimit - inst->text.size();
        size_t take = static_cast<size_t>(len) < room ? static_cast<size_t>(len) : room;
        inst->text.append(static_cast<const char*>(buffer), take);
    }
    paint(inst);
    return len;
}

NPError destroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!isCurrent(inst, stream))
        return NPERR_NO_ERROR;
    inst->currentStream = 0;
    inst->streamState = StreamState::Finished;
    inst->streamReason = reason;
    ++inst->busy;
    sendStatus(inst);
    paint(inst);
    if (--inst->busy == 0 && inst->destroyed)
        delete inst;
    return NPERR_NO_ERROR;
}

void streamAsFile(NPP npp, NPStream*, const char* fname)
{
    Instance* inst = instanceOf(npp);
    if (!inst)
        return;
    inst->fileName = fname ? fname : "(no file)";
    paint(inst);
}

void printInstance(NPP, void*)
{
    // Printing is not offered; the host prints the page around us.
}

int16_t handleEvent(NPP, void*)
{
    // Windowed plugins on X11 get their events from the toolkit.
    return 0;
}

void urlNotify(NPP npp, const char* url, NPReason reason, void* notifyData)
{
    Instance* inst = instanceOf(npp);
    if (!inst)
        return;
    inst->hrefLine = std::string("href: ") + (url ? url : "(no url)") + ": " + reasonText(reason);
    if (notifyData != &inst->notifyToken)
        inst->hrefLine += " (not our request)";
    paint(inst);
}

NPError pluginValue(NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = kPluginName; return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = kPluginDescription;
        return NPERR_NO_ERROR;
    default: return NPERR_GENERIC_ERROR;
    }
}

NPError getValue(NPP npp, NPPVariable variable, void* value)
{
    if (variable == NPPVpluginNeedsXEmbed) {
        if (!value)
            return NPERR_INVALID_PARAM;
        // We draw into the window the host gives us, Xt style.
        *static_cast<NPBool*>(value) = 0;
        return NPERR_NO_ERROR;
    }
    return pluginValue(variable, value);
}

NPError setValue(NPP, NPNVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

} // namespace

KELVO_EXPORT const char* NP_GetMIMEDescription(void)
{
    return kMimeDescription;
}

KELVO_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    return pluginValue(variable, value);
}

KELVO_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs)
{
    if (!browser || !funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browser->version >> 8) > NP_VERSION_MAJOR || browser->size < kBrowserFuncsNeeded)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // A host that announces a table too small for the classic slots has no
    // room for them; zero means it did not say.
    if (funcs->size != 0 && funcs->size < NP_CLASSIC_PLUGINFUNCS_SIZE)
        return NPERR_INVALID_FUNCTABLE_ERROR;

    // Copy no more than the host has: its table may be shorter than ours.
    memset(&gBrowser, 0, sizeof gBrowser);
    size_t take = browser->size < sizeof gBrowser ? browser->size : sizeof gBrowser;
    memcpy(&gBrowser, browser, take);

    // Only the classic slots: the host's table may end right after them.
    funcs->size = NP_CLASSIC_PLUGINFUNCS_SIZE;
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = newInstance;
    funcs->destroy = destroyInstance;
    funcs->setwindow = setWindow;
    funcs->newstream = newStream;
    funcs->destroystream = destroyStream;
    funcs->asfile = streamAsFile;
    funcs->writeready = writeReady;
    funcs->write = writeData;
    funcs->print = printInstance;
    funcs->event = handleEvent;
    funcs->urlnotify = urlNotify;
    funcs->javaClass = nullptr;
    funcs->getvalue = getValue;
    funcs->setvalue = setValue;
    return NPERR_NO_ERROR;
}

KELVO_EXPORT NPError NP_Shutdown(void)
{
    memset(&gBrowser, 0, sizeof gBrowser);
    return NPERR_NO_ERROR;
}
