// Window state of one instance: turns the browser's window notices into the
// widget work of the toolkit layer and into the plugin's NPP_SetWindow calls.
#include "motifwrapper/pluginwindow.h"

#include <string.h>

#include "motifwrapper/motifglue.h"
#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/xembedsocket.h"

namespace kelvo {

pluginWindow::pluginWindow()
    : mParentWindow(0), mForm(nullptr), mDrawingArea(nullptr), mSocket(nullptr), mCallsInProgress(0),
      mReleased(false)
{
    memset(&mNpWindow, 0, sizeof mNpWindow);
    memset(&mWsInfo, 0, sizeof mWsInfo);
}

pluginWindow::~pluginWindow()
{
    // The instance is going after NPP_Destroy: the plugin is not told.
    dropSocket();
    if (mParentWindow != 0)
        destroyDrawingArea(mForm, mDrawingArea);
}

void pluginWindow::dropSocket()
{
    delete mSocket;
    mSocket = nullptr;
}

// Fills the two records for the plugin from the drawing area, which must be
// alive. They live in this object, so a plugin that keeps the pointer it was
// given can still read them until the next call.
static void describeWindow(NPWindow& npWindow, NPSetWindowCallbackStruct& wsInfo, Widget drawingArea,
                           Window xWindow, int x, int y, int width, int height)
{
    Screen* screen = XtScreen(drawingArea);
    wsInfo.type = NP_SETWINDOW;
    wsInfo.display = XtDisplay(drawingArea);
    wsInfo.visual = DefaultVisualOfScreen(screen);
    wsInfo.colormap = DefaultColormapOfScreen(screen);
    wsInfo.depth = static_cast<unsigned int>(DefaultDepthOfScreen(screen));

    npWindow.window = reinterpret_cast<void*>(xWindow);
    npWindow.x = x;
    npWindow.y = y;
    npWindow.width = static_cast<uint32_t>(width);
    npWindow.height = static_cast<uint32_t>(height);
    npWindow.clipRect.top = 0;
    npWindow.clipRect.left = 0;
    npWindow.clipRect.bottom = 0;
    npWindow.clipRect.right = 0;
    npWindow.ws_info = &wsInfo;
    npWindow.type = NPWindowTypeWindow;
}

void pluginWindow::release()
{
    if (mCallsInProgress > 0)
        mReleased = true;
    else
        delete this;
}

// A library that left the slot empty does not care about its window.
NPError pluginWindow::callPlugin(NPP npp)
{
    if (!NPP_table.setwindow)
        return NPERR_NO_ERROR;
    ++mCallsInProgress;
    NPError result = NPP_table.setwindow(npp, &mNpWindow);
    --mCallsInProgress;
    return result;
}

bool pluginWindow::setWindow(NPP npp, unsigned long window, int x, int y, int width, int height)
{
    if (window == 0)
        return takeAway(npp, x, y, width, height);

    unsigned long formMask = 0;
    if (mParentWindow != 0 && !formEventMask(mForm, false, &formMask)) {
        // The browser destroyed the window the form was in, and the form
        // and the plugin's window with it; the widgets are left without
        // windows. The plugin hears that its window is gone, as when the
        // browser takes it away, and then gets a new one, as the first.
        // Held: the instance may go while the plugin is told.
        ++mCallsInProgress;
        const bool told = takeAway(npp, x, y, width, height);
        --mCallsInProgress;
        if (mReleased) {
            if (mCallsInProgress == 0)
                delete this;
            return told;
        }
        if (mParentWindow != 0)
            return told;
    }

    if (mParentWindow == 0) {
        createDrawingArea(static_cast<pluginInstance*>(npp->ndata), &mForm, &mDrawingArea);
        mParentWindow = window;
        reparentDrawingArea(window, mForm, mDrawingArea, x, y, width, height);
        formEventMask(mForm, true, &formMask);
    } else if (window != mParentWindow) {
        // The same form moves, so the plugin keeps drawing into the same X
        // window.
        mParentWindow = window;
        reparentDrawingArea(window, mForm, mDrawingArea, x, y, width, height);
    }
    resizeDrawingArea(mForm, mDrawingArea, x, y, width, height, formMask);
    pluginInstance* instance = static_cast<pluginInstance*>(npp->ndata);
    if (instance && instance->mNeedsXEmbed && !mSocket)
        mSocket = new xembedSocket(mDrawingArea);
    if (mSocket) {
        mSocket->setBrowserWindow(mParentWindow);
        mSocket->resize(width, height);
    }

    describeWindow(mNpWindow, mWsInfo, mDrawingArea, XtWindow(mDrawingArea), x, y, width, height);
    bool ok = callPlugin(npp) == NPERR_NO_ERROR;
    if (mReleased && mCallsInProgress == 0)
        delete this;
    return ok;
}

bool pluginWindow::takeAway(NPP npp, int x, int y, int width, int height)
{
    if (!mDrawingArea)
        return true;
    describeWindow(mNpWindow, mWsInfo, mDrawingArea, 0, x, y, width, height);
    Widget form = mForm;
    Widget drawingArea = mDrawingArea;
    // The widgets stay alive during the call: the plugin may still use
    // them until NPP_SetWindow returns.
    bool ok = callPlugin(npp) == NPERR_NO_ERROR;
    // An owner that went meanwhile has left the window to us.
    if (mReleased) {
        if (mCallsInProgress == 0)
            delete this;
        return ok;
    }
    if (mForm != form || mDrawingArea != drawingArea)
        return ok;
    dropSocket();
    destroyDrawingArea(mForm, mDrawingArea);
    mForm = nullptr;
    mDrawingArea = nullptr;
    mParentWindow = 0;
    return ok;
}

} // namespace kelvo
