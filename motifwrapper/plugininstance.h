// The host's record of one plugin instance: its NPP, its browser id, copies of
// its embed parameters, its streams and its window state.
#ifndef KELVO_PLUGININSTANCE_H
#define KELVO_PLUGININSTANCE_H

#include "npapi/npapi.h"

namespace kelvo {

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
    NPError newStream(char* type, int streamId, int end, int lastModified, bool seekable, const char* url,
                      void* notifyData, unsigned short* stype);
    // The stream a browser request for data names: one the browser offered
    // and the plugin has accepted.
    pluginStream* findBrowserStream(int streamId);
    // The browser destroys a stream it offered (the plugin's own streams end
    // by NPN_DestroyStream): gives the plugin's answer when it was told at
    // once, no error when it was not or there is no such stream.
    NPError destroyStream(int streamId, short reason);
    // Takes one of this instance's streams away without telling the plugin;
    // a stream of another list, or none, is left alone.
    void deleteStream(pluginStream* stream);
    // Adopts the stream (the plugin's own, from NPN_NewStream).
    void insertStream(pluginStream* stream);
    pluginInstance* dropNext();
    // Takes the stream off the list; it goes, after NPP_DestroyStream with
    // `reason` when tellPlugin is set, as soon as no call holds it. Gives
    // the plugin's answer when it went at once, else no error.
    NPError retireStream(pluginStream* stream, bool tellPlugin, short reason);
    // The end of one hold of the stream (callHold).
    void releaseStream(pluginStream* stream);

    // Its record, from instanceRecords: given back there when the instance
    // goes (a record from elsewhere is left alone).
    NPP mNpp;
    int mInstanceId;
    pluginStream* mStreams;
    pluginInstance* mNext;
    pluginWindow* mWindow;
    char** mArgn;
    char** mArgv;
    int mArgc;
    // Set once NPP_Destroy has been called: it is never called twice.
    bool mDestroying;
    // NPP_New accepted the instance, so the plugin must hear NPP_Destroy.
    bool mMade;
    // Calls in progress for the instance (callHold): into the plugin, and
    // the plugin's waits for the browser.
    int mHolds;
    // The browser destroyed the instance while it was held: it is off the
    // controller's list, its browser calls fail without a message, and it
    // is taken apart when the last hold goes.
    bool mRetired;
    // The plugin answered NPPVpluginNeedsXEmbed true after NPP_New: its
    // window is an XEmbed socket (xembedSocket).
    bool mNeedsXEmbed;

private:
    bool applyWindow(unsigned long window, int x, int y, int width, int height);
    NPError finishStream(pluginStream* stream);

    // A window change that came while the plugin was inside NPP_SetWindow
    // of this instance; only the latest is kept.
    struct windowChange {
        bool due = false;
        unsigned long window = 0;
        int x = 0, y = 0, width = 0, height = 0;
    };
    bool mInSetWindow;
    windowChange mPendingWindow;
};

} // namespace kelvo

#endif
