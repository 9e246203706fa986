// Stream records and the instance's doubly linked stream list. The list has no
// head record: the instance points at the first stream, whose mPrev is null.
#include "motifwrapper/pluginstream.h"

#include <stdlib.h>

namespace kelvo {

pluginStream::pluginStream()
    : mStream(nullptr), mStreamId(0), mUrl(nullptr), mInstance(nullptr), mNext(nullptr), mPrev(nullptr),
      mFromBrowser(false), mCreating(false), mHolds(0), mRetired(false), mTellPlugin(false), mReason(0)
{
}

pluginStream::~pluginStream()
{
    delete mStream;
    mStream = nullptr;
    free(mUrl);
    mUrl = nullptr;
    removeStream();
}

// Links p directly after this stream, so the first stream of a list stays
// first and the ones after it run newest first.
void pluginStream::insertStream(pluginStream* p)
{
    // Linking a stream after itself would make it its own successor.
    if (!p || p == this)
        return;
    p->removeStream();
    p->mNext = mNext;
    if (mNext)
        mNext->mPrev = p;
    p->mPrev = this;
    mNext = p;
}

// Joins the neighbours. The stream's own links are cleared as well: a stream
// that was unlinked early (before a call into the plugin that may change the
// list) is removed again by its destructor, and stale links would then point
// the old neighbours at each other once more, dropping whatever was linked
// between them meanwhile.
void pluginStream::removeStream()
{
    if (mNext)
        mNext->mPrev = mPrev;
    if (mPrev)
        mPrev->mNext = mNext;
    mNext = nullptr;
    mPrev = nullptr;
}

// A null p counts as found: the walk ends on null.
bool pluginStream::isStreamInList(pluginStream* p)
{
    for (pluginStream* s = this;; s = s->mNext) {
        if (s == p)
            return true;
        if (!s)
            return false;
    }
}

} // namespace kelvo
