// The toolkit layer: application context, the invisible top-level shell, the
// main loop and the one quit path, the drawing areas that carry plugin windows
// inside browser windows, and the forwarding of input events to the browser.
#ifndef KELVO_MOTIFGLUE_H
#define KELVO_MOTIFGLUE_H

#include <X11/Intrinsic.h>

#include "motifwrapper/widgetlistentry.h"

namespace kelvo {

class pluginInstance;

extern XtAppContext appContext;
extern Widget shellWidget;
extern widgetListEntry widgetList;

// The input source on the read descriptor (registered by main).
extern XtInputId readSelectId;
extern bool readSelectIdValid;

bool initMotif(int* argc, char** argv);
bool motifMainLoop();
bool cleanUpMotif();
[[noreturn]] void quitMotifWrapper();

bool createDrawingArea(pluginInstance* instance, Widget* form, Widget* drawingArea);
bool reparentDrawingArea(unsigned long window, Widget form, Widget drawingArea, int x, int y, int width,
                         int height);
// The events the host's connection has selected on the form's window.
// fresh: the form was made for this call (createDrawingArea) and the plugin
// has not had its window yet, so the toolkit knows; else the server is
// asked. False when the form's window is gone: the browser destroyed the
// window it was in, and the form and drawing area with it.
bool formEventMask(Widget form, bool fresh, unsigned long* mask);
// formMask: what formEventMask gave.
void resizeDrawingArea(Widget form, Widget drawingArea, int x, int y, int width, int height,
                       unsigned long formMask);
bool destroyDrawingArea(Widget form, Widget drawingArea);

void tunnelEventHandler(Widget widget, XtPointer clientData, XEvent* event, Boolean* cont);
bool masked_key_event(XKeyEvent* event);

} // namespace kelvo

#endif
