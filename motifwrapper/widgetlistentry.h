// Maps a live drawing area back to the instance it belongs to, so that input
// events on it can be forwarded to that instance's browser window.
#ifndef KELVO_WIDGETLISTENTRY_H
#define KELVO_WIDGETLISTENTRY_H

#include <X11/Intrinsic.h>

namespace kelvo {

class pluginInstance;

struct widgetListEntry {
    Widget mWidget = nullptr;
    pluginInstance* mInstance = nullptr;
    widgetListEntry* mNext = nullptr;
};

} // namespace kelvo

#endif
