// The host's record of one stream of an instance, with the NPStream record the
// plugin sees. Streams of an instance form a doubly linked list; insertion is
// always directly after the first stream.
#ifndef KELVO_PLUGINSTREAM_H
#define KELVO_PLUGINSTREAM_H

#include "npapi/npapi.h"

namespace kelvo {

class pluginInstance;

class pluginStream {
public:
    pluginStream();
    ~pluginStream();
    pluginStream(const pluginStream&) = delete;
    pluginStream& operator=(const pluginStream&) = delete;

    void insertStream(pluginStream* p);
    void removeStream();
    bool isStreamInList(pluginStream* p);

    // The record the plugin sees; deleted with the stream.
    NPStream* mStream;
    int mStreamId;
    char* mUrl;
    pluginInstance* mInstance;
    pluginStream* mNext;
    pluginStream* mPrev;

    // Offered by the browser (msgNppNewStream), not opened by the plugin:
    // the browser's stream requests reach only these.
    bool mFromBrowser;
    // Linked while the plugin's NPP_NewStream for it runs, and not yet a
    // stream that data may be delivered to.
    bool mCreating;
    // Calls in progress that use the stream (callHold).
    int mHolds;
    // Off the list and due to go once its last call has returned; then the
    // plugin gets NPP_DestroyStream with mReason when mTellPlugin is set.
    bool mRetired;
    bool mTellPlugin;
    short mReason;
};

} // namespace kelvo

#endif
