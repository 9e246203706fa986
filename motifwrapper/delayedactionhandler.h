// Hands bytes the host already holds to an instance as one complete
// "text/plain" stream from the toolkit's idle time, resuming from a timer when
// the plugin is not ready.
#ifndef KELVO_DELAYEDACTIONHANDLER_H
#define KELVO_DELAYEDACTIONHANDLER_H

#include <X11/Intrinsic.h>

#include "npapi/npapi.h"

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
    action mHead;
    action* mLast;
};

extern delayedActionHandler idleHandler;

#endif
