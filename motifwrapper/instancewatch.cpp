#include "instancewatch.h"

// Watches nest with the calls they span, so the list is short and a watch
// always leaves it before the watches made before it.
static instanceWatch* gWatches = nullptr;

instanceWatch::instanceWatch(const pluginInstance* instance)
    : mInstance(instance), mGone(instance == nullptr), mNext(gWatches)
{
    gWatches = this;
}

instanceWatch::~instanceWatch()
{
    for (instanceWatch** link = &gWatches; *link; link = &(*link)->mNext) {
        if (*link == this) {
            *link = mNext;
            break;
        }
    }
}

void instanceWatch::instanceDestroyed(const pluginInstance* instance)
{
    for (instanceWatch* w = gWatches; w; w = w->mNext)
        if (w->mInstance == instance)
            w->mGone = true;
}
