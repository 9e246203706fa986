// The host's record of one stream of an instance, with the NPStream record the
// plugin sees. Streams of an instance form a doubly linked list; insertion is
// always directly after the first stream.
#ifndef KELVO_PLUGINSTREAM_H
#define KELVO_PLUGINSTREAM_H

#include "npapi/npapi.h"

class pluginInstance;

class pluginStream {
public:
    pluginStream();
    ~pluginStream();
    pluginStream(const pluginStream&) = delete;
    pluginStream& operator=(const pluginStream&) = delete;

    bool insertStream(pluginStream* p);
    bool removeStream();
    pluginStream* findStreamById(int id);
    bool isStreamInList(pluginStream* p);

    NPStream* mStream;
    bool mStreamMalloced;
    bool mOwnsStream;
    int mStreamId;
    char* mUrl;
    pluginInstance* mInstance;
    pluginStream* mNext;
    pluginStream* mPrev;
};

#endif
