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
//
// The browser's main loop never waits for the plugin where NPAPI lets the
// call return first: NPP_New, NPP_SetWindow, NPP_NewStream, NPP_Write,
// NPP_DestroyStream and NPP_Destroy send their requests without waiting,
// and the answers come in later, served from the browser's main loop. Until
// the plugin has made its instance the area says that it is starting; a
// plugin that makes none, or a host that does not answer, leaves the words
// why. The window goes to the host once the instance is there (its latest
// size). A page stream is accepted at once as a normal stream; its data
// waits (NPP_WriteReady says 0, and the browser offers it again) until the
// plugin has taken the stream and its last piece, one piece at a time, and
// what the plugin leaves of a piece is offered to it again first. A plugin
// that wants the stream as a file gets one the bridge writes. Only
// NPP_WriteReady waits for the plugin (its count is the call's answer),
// at most the hang deadline.
//
// Events carry the browser's root coordinates (x_root, y_root) on to the
// plugin: where the plugin area lies on the screen is learnt from each
// pointer event (x_root - x), so that a menu the plugin opens at the
// pointer opens where the user is.
#ifndef KELVO_BRIDGE_BRIDGEINSTANCE_H
#define KELVO_BRIDGE_BRIDGEINSTANCE_H

#include <X11/Xlib.h>
#include <stdint.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/callstatus.h"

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
    // Whether wake-ups (NPN_PluginThreadAsyncCall) may go with this NPP:
    // WebKit takes them for an instance only once its NPP_New has returned
    // and drops those posted before, so an instance is postable from the
    // browser's next call into it on (markEntered).
    bool postable() const { return mPostable; }
    void markEntered();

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
    // After a call into the host's connection: the wake-ups it needs.
    void look();
    // Serves the host from here (a browser without
    // NPN_PluginThreadAsyncCall).
    void serveHost();
    // Streams by the ids the host knows them by.
    uint16_t addPluginStream(NPStream* stream);
    NPStream* stream(uint16_t id) const;
    void forgetStream(uint16_t id);

private:
    // A page stream on its way to the plugin.
    struct pageStream {
        bool answered = false;           // the host has answered the new stream
        bool failed = false;             // refused, or a write failed: the browser ends it
        bool writing = false;            // a piece is on its way
        int32_t offset = 0;              // of `left`
        std::vector<unsigned char> left; // what the plugin has not taken yet
        FILE* file = nullptr;            // the plugin wants a file: written here
        bool writesToo = false;          // and the data as it comes (NP_ASFILE)
        std::string fileName;
        bool closing = false; // the browser has ended it
        NPReason reason = NPRES_DONE;
    };

    bool live() const;
    void fail(const std::string& why);
    // A call the host did not answer (the first fault stays, as fail's).
    void failUnanswered(callStatus status);
    void made(callStatus status, uint16_t result);
    void sendWindow();
    void sendPiece(uint16_t id, pageStream& page, int32_t offset, std::vector<unsigned char> data);
    void wrote(uint16_t id, callStatus status, int32_t consumed, int32_t offset,
               std::vector<unsigned char> data);
    void finishStream(uint16_t id);
    // A stream that goes without reaching the plugin: its file closed and
    // its name removed.
    static void discardFile(const pageStream& page);
    void noteRoot(int x, int y, int rootX, int rootY);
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
    std::map<uint16_t, pageStream> mPageStreams;
    // The instance is there in the host (NPP_New answered).
    bool mMade;
    // The plugin area's place on the screen, from the pointer events.
    bool mRootKnown;
    int mRootX;
    int mRootY;
    bool mTimer;
    uint32_t mTimerId;
    bool mPostable;
    // Reply handlers hold a weak reference: an instance destroyed before
    // its answers came gets none of them.
    std::shared_ptr<bridgeInstance*> mSelf;
};

} // namespace bridge
} // namespace kelvo

#endif
