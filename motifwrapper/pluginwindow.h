// The window state of one instance: which browser window the plugin lives in
// and the form/drawing-area pair that carries the plugin's X window there.
#ifndef KELVO_PLUGINWINDOW_H
#define KELVO_PLUGINWINDOW_H

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

namespace kelvo {

class xembedSocket;

class pluginWindow {
public:
    pluginWindow();
    ~pluginWindow();
    pluginWindow(const pluginWindow&) = delete;
    pluginWindow& operator=(const pluginWindow&) = delete;

    // A window the browser destroyed under the plugin (and the form with
    // it) is noticed at the next window it gives: the plugin is told that
    // its window is gone, and a new form and drawing area are made as for
    // a first window.
    bool setWindow(NPP npp, unsigned long window, int x, int y, int width, int height);
    // What the owner calls instead of delete: an instance destroyed while its
    // plugin is inside NPP_SetWindow (serving a browser request meanwhile)
    // keeps its window, records and widgets until that call has returned.
    void release();

    unsigned long mParentWindow;
    Widget mForm;
    Widget mDrawingArea;
    // For a plugin that needs XEmbed: the embedder on the drawing area,
    // made with it and gone before it.
    xembedSocket* mSocket;

private:
    void dropSocket();

    // Handed to NPP_SetWindow; kept until the next call or destruction, since
    // plugins may hold on to the pointer.
    NPWindow mNpWindow;
    NPSetWindowCallbackStruct mWsInfo;
    int mCallsInProgress;
    bool mReleased;

    NPError callPlugin(NPP npp);
    // Tells the plugin that it has no window, then destroys the widgets;
    // this object may be gone when it returns, if its owner released it.
    bool takeAway(NPP npp, int x, int y, int width, int height);
};

} // namespace kelvo

#endif
