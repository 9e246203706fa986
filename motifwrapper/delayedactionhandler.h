// Hands bytes the host already holds to an instance as one complete
// "text/plain" stream from the toolkit's idle time, resuming from a timer when
// the plugin is not ready.
#ifndef KELVO_DELAYEDACTIONHANDLER_H
#define KELVO_DELAYEDACTIONHANDLER_H

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

namespace kelvo {

class pluginInstance;

class delayedActionHandler {
public:
    enum { kindSendStream = 1, kindWriteStream = 2 };

    struct action {
        action* mNext = nullptr;
        int mKind = 0;
        pluginInstance* mInstance = nullptr;
        NPStream* mStream = nullptr;
        char* mUrl = nullptr;
        char* mData = nullptr;
        int mLength = 0;
        void* mNotifyData = nullptr;
    };

    delayedActionHandler();
    virtual bool executeActions();
    virtual ~delayedActionHandler();
    delayedActionHandler(const delayedActionHandler&) = delete;
    delayedActionHandler& operator=(const delayedActionHandler&) = delete;

    bool sendStreamNotify(pluginInstance* instance, const char* url, const char* data, int len,
                          void* notifyData);
    // Takes over the stream record (made with new, its url with new[]): the
    // write action owns it until the delivery finishes.
    bool writeStreamNotify(pluginInstance* instance, NPStream* stream, const char* data, int len,
                           void* notifyData, int delay);
    void executeSendStreamNotify(action* a);
    void executeWriteStreamNotify(action* a);
    // Drops every queued action of the instance (with its copies and any open
    // stream record), so nothing runs against a destroyed instance.
    void dropInstanceActions(pluginInstance* instance);

    static Boolean handleActionQueue(XtPointer handler);
    static void handleActionQueueTimed(XtPointer handler, XtIntervalId* id);

private:
    void sendStep(action* a);
    void writeStep(action* a);
    void deliver(action* a, NPStream* stream, int deferDelay);
    void finish(NPP npp, NPStream* stream, void* notifyData);
    void releaseQueued(pluginInstance* onlyOf);

    action mHead;
    action* mLast;
    // The instance whose step is calling into the plugin right now. The plugin
    // may call the browser, and the nested wait may destroy that instance;
    // the step then stops at the next return from the plugin.
    pluginInstance* mRunningInstance = nullptr;
    bool mRunningDropped = false;
};

extern delayedActionHandler idleHandler;

} // namespace kelvo

#endif
