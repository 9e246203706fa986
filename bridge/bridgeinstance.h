// One instance of the real plugin on a page: windowless towards the
// browser, windowed towards the host. The host gets an off-screen,
// redirected window of ours as the plugin's window; each GraphicsExpose the
// browser sends is answered by a server-side copy of it into the browser's
// drawable, and damage to it asks the browser to paint again. Pointer and
// key events go on to the plugin's windows; the page's streams go to the
// plugin.
//
// Keyboard focus: the plugin gets keys only after a click into it (the
// browser sends keys while the element has its focus, which a click
// outside takes away). Escape, and keys with Control, Alt or the Super
// modifier, are never forwarded: the browser gets them back (the call says
// the plugin did not take them), and Escape also ends the plugin's focus
// until the next click into it, so a keyboard-driven browser always keeps
// its own keys. The plugin's window hears this focus as focus events that
// the bridge sends it (the X focus stays with the browser), as an embedder
// tells the windows it embeds.
//
// When the host has ended, the area shows why, drawn by the bridge, and the
// browser's status line says it; a reload makes a new instance on a new
// host.
#ifndef KELVO_BRIDGE_BRIDGEINSTANCE_H
#define KELVO_BRIDGE_BRIDGEINSTANCE_H

#include <X11/Xlib.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "npapi/npapi.h"

namespace kelvo {
namespace bridge {

class offscreenDisplay;
class offscreenSurface;
class sharedHost;

class bridgeInstance {
public:
    bridgeInstance(NPP npp, offscreenDisplay* display);
    ~bridgeInstance();
    bridgeInstance(const bridgeInstance&) = delete;
    bridgeInstance& operator=(const bridgeInstance&) = delete;

    NPP npp() const { return mNpp; }

    // NPP_New: a host, the instance there with the page's arguments. An
    // instance whose host could not start still exists and says why.
    NPError create(NPMIMEType type, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                   NPSavedData* saved);
    // NPP_Destroy.
    void destroy();
    NPError setWindow(const NPWindow* window);
    int16_t handleEvent(XEvent* event);

    NPError newStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
    int32_t writeReady(NPStream* stream);
    int32_t write(NPStream* stream, int32_t offset, int32_t length, void* buffer);
    NPError destroyStream(NPStream* stream, NPReason reason);
    void streamAsFile(NPStream* stream, const char* fileName);
    void urlNotify(const char* url, NPReason reason, void* notifyData);

    // The host ended: from now on the area says `why`.
    void hostEnded(const std::string& why);
    // Streams by the ids the host knows them by.
    uint16_t addPluginStream(NPStream* stream);
    NPStream* stream(uint16_t id) const;
    void forgetStream(uint16_t id);

private:
    bool live() const;
    void fail(const std::string& why);
    void invalidate();
    void paint(const XGraphicsExposeEvent& expose);
    void paintFault(Display* browser, Drawable drawable);
    bool forward(const XEvent& event);
    void setFocused(bool focused);
    void tellFocus();
    uint16_t streamId(NPStream* stream) const;

    NPP mNpp;
    offscreenDisplay* mDisplay;
    std::shared_ptr<sharedHost> mHost;
    uint16_t mId;
    std::unique_ptr<offscreenSurface> mSurface;
    Display* mBrowserDisplay;
    GC mGC;
    unsigned mWidth;
    unsigned mHeight;
    NPRect mClip;
    std::string mFault;
    bool mFocused;
    int mPointerX;
    int mPointerY;
    uint16_t mNextStream;
    std::map<uint16_t, NPStream*> mStreams;
};

} // namespace bridge
} // namespace kelvo

#endif
