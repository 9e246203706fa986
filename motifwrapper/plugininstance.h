// The host's record of one plugin instance: its NPP, its browser id, copies of
// its embed parameters, its streams and its window state.
#ifndef KELVO_PLUGININSTANCE_H
#define KELVO_PLUGININSTANCE_H

#include "npapi/npapi.h"

class pluginStream;
class pluginWindow;

class pluginInstance {
public:
    pluginInstance();
    ~pluginInstance();
    pluginInstance(const pluginInstance&) = delete;
    pluginInstance& operator=(const pluginInstance&) = delete;

    void setParameters(int count, const char* const* names, const char* const* values);
    int getArgc() const { return mArgc; }
    bool setWindow(unsigned long window, int x, int y, int width, int height);
    NPError newStream(char* type, int streamId, int end, int lastModified, bool seekable,
                      const char* url, void* notifyData, unsigned short* stype);
    pluginStream* findStreamById(int streamId);
    NPError destroyStream(int streamId, short reason);
    bool deleteStream(pluginStream* stream);
    bool insertStream(pluginStream* stream);
    pluginInstance* dropNext();

    NPP mNpp;
    int mInstanceId;
    pluginStream* mStreams;
    pluginInstance* mNext;
    pluginWindow* mWindow;
    char** mArgn;
    char** mArgv;
    int mArgc;
    // Set while NPP_Destroy runs: a destroy request served meanwhile must
    // not destroy the plugin's instance a second time.
    bool mDestroying;
};

#endif
