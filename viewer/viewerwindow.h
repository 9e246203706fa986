// The viewer's top-level X window: the plugin area (the window handed to
// the host for the plugin) above a one-line status bar. It follows the
// user's resizing, notices the window manager's close request, shows a
// message in the plugin area when the plugin is gone, and takes screenshots.
#ifndef KELVO_VIEWER_VIEWERWINDOW_H
#define KELVO_VIEWER_VIEWERWINDOW_H

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace kelvo {

class pngImage;

class viewerWindow {
public:
    viewerWindow();
    ~viewerWindow();
    viewerWindow(const viewerWindow&) = delete;
    viewerWindow& operator=(const viewerWindow&) = delete;

    // Opens the display ($DISPLAY) and makes the window with a plugin area of
    // width x height; not mapped yet. False with the reason in *error.
    bool create(unsigned width, unsigned height, const std::string& title, std::string* error);
    void map();

    // Handles every event that is waiting. Afterwards: closeRequested(),
    // takeResize() for a new plugin-area size, takeUserInput().
    void handleEvents();
    bool closeRequested() const { return mCloseRequested; }
    // True once after the plugin area changed size, with the new size.
    bool takeResize(unsigned* width, unsigned* height);
    // True once after a click or a key press that reached the viewer's own
    // windows (not the plugin's); a modifier key pressed alone (Shift,
    // Control, Alt, ...) is none.
    bool takeUserInput();
    // Key and button presses that the plugin host sent on from the plugin's
    // window (copies that arrive with send_event set), oldest first; the
    // list is emptied.
    struct forwardedInput {
        int type;        // KeyPress or ButtonPress
        unsigned detail; // keycode or button
        unsigned state;
        int x, y;           // relative to the plugin's window
        std::string keysym; // a key's first keysym name, else empty
    };
    std::vector<forwardedInput> takeForwardedInput();
    bool mapped() const { return mMapped; }

    void setStatus(const std::string& text);
    // Text over the plugin area (the plugin's window is gone by then).
    void showMessage(const std::string& text);
    // The plugin area bare again, for a plugin that comes back.
    void clearMessage();
    // Waits until no other window lies in the plugin area (the host's are
    // destroyed with its X connection); false after timeoutMs.
    bool waitForEmptyPluginArea(int timeoutMs);

    enum class captureResult { captured, covered, failed };
    // A picture of the whole window. `covered`: another window lies over it;
    // it was raised, try again once the plugin has repainted.
    captureResult capture(pngImage* out, std::string* error);

    int fd() const;
    void flush();
    Display* display() const { return mDisplay; }
    Window window() const { return mWindow; }
    Window pluginArea() const { return mArea; }
    unsigned areaWidth() const { return mAreaWidth; }
    unsigned areaHeight() const { return mAreaHeight; }

private:
    void noteForwarded(XEvent& event);
    static const size_t kForwardedLimit = 256;
    void drawStatus();
    void drawMessage();
    bool coveredByOthers();
    unsigned long colour(const char* colourName, unsigned long fallback);

    Display* mDisplay;
    Window mWindow;
    Window mArea;
    GC mGc;
    XFontStruct* mFont;
    Atom mDeleteWindow;
    Atom mProtocols;
    unsigned mWidth;
    unsigned mHeight;
    unsigned mAreaWidth;
    unsigned mAreaHeight;
    unsigned mStatusHeight;
    bool mResized;
    bool mMapped;
    bool mCloseRequested;
    bool mUserInput;
    bool mBackingStore;
    unsigned long mStatusBackground;
    unsigned long mStatusForeground;
    unsigned long mMessageBackground;
    unsigned long mMessageForeground;
    std::vector<forwardedInput> mForwarded;
    std::string mStatus;
    std::string mMessage;
};

} // namespace kelvo

#endif
