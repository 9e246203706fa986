// The centre of the host: the browser connection, the loaded plugin library
// with its two function tables, the instance list, the message pump with the
// dispatch of browser requests (messagepump.cpp, browserrequests.cpp) and the
// plugin's calls to the browser (browsercalls.cpp).
#ifndef KELVO_PLUGINCONTROLLER_H
#define KELVO_PLUGINCONTROLLER_H

#include <X11/Intrinsic.h>

#include "motifwrapper/notifytokens.h"
#include "npapi/npapi.h"
#include "wire/messagetransceiver.h"

#include "motifwrapper/pluginfunctable.h"

namespace kelvo {

class browserRequest;
class pluginInstance;

class pluginController {
public:
    pluginController();
    ~pluginController();
    pluginController(const pluginController&) = delete;
    pluginController& operator=(const pluginController&) = delete;

    bool setSockets(int readFd, int writeFd);
    bool open(const char* path);
    // Every instance left hears NPP_Destroy, then the library NP_Shutdown.
    void close();
    pluginInstance* findInstanceById(int id);
    // The live instance with this NPP; null for none (never touches *npp).
    pluginInstance* findInstanceByNpp(NPP npp);

    // Levels of the host's stack: calls into the plugin and waits for the
    // browser (callHold, getReturnValue).
    void enterCall();
    void leaveCall();
    int depth() const { return mDepth; }
    // The end of one hold of the instance (callHold): a retired instance is
    // taken apart when its last hold goes.
    void releaseInstance(pluginInstance* instance);
    // Every end of the process goes through here. With nothing on the stack
    // it quits at once; else it is recorded, the waits return their failure
    // at once, nothing more is sent or served, and the toolkit loop quits
    // once the stack has unwound. From the first request on, a wait for the
    // browser lasts at most kQuitGraceSeconds, and once one has passed
    // without a word from the browser, every call to it fails at once.
    void requestQuit();
    bool quitPending() const { return mQuitPending; }
    static const int kQuitGraceSeconds = 1;
    // Browser requests served inside one another (the plugin's waits for
    // the browser and its own toolkit loops nest them) stop here: what
    // arrives meanwhile is queued and served once one of them has returned.
    static const int kMaxDispatchDepth = 64;
    int dispatchDepth() const { return mDispatchDepth; }

    // The message pump (messagepump.cpp). The toolkit's input callback on
    // the read descriptor.
    static void handleIncomingMessage(XtPointer clientData, int* fd, XtInputId* id);
    // Reads one message into the queue, waiting at most the response
    // time-out (the quit grace once a quit was asked), and gives it; null
    // when none came. A failed read quits.
    pluginMessage* readMessage();
    bool sendMessage(pluginMessage& message);
    // Serves the queued messages, in order, down to the dispatch limit.
    void handlePendingMessages();
    // Reads and handles the messages whose bytes were already read ahead.
    void handleBufferedMessages();
    // Has timerHandlePendingMessages run from the toolkit loop, unless it is
    // due already.
    void scheduleQueueService();
    // Serves one message by its row in browserrequests.cpp.
    void handleMessage(pluginMessage& message);
    // Waits for the browser's reply with this id, serving what else comes.
    pluginMessage* getReturnValue(int id);

    // An instance for a msgNppNew; null when none was made.
    pluginInstance* createInstance(pluginMessage& message);
    // The browser destroys the instance with this id: at once, or, while a
    // call holds it, once the last hold goes. With a request, the answer
    // (the saved data of an instance destroyed at once) is written and sent.
    void destroyInstance(int id, browserRequest* request);

    // The library has asked whether XEmbed is offered or which toolkit
    // the browser has: from then on each instance is asked after NPP_New
    // whether it needs XEmbed. A library that never asks sees no question
    // it did not see before.
    void noteXEmbedAsked() { mXEmbedAsked = true; }
    bool xembedAsked() const { return mXEmbedAsked; }

    messageTransceiver* transceiver() { return mTransceiver; }
    notifyTokens& tokens() { return mTokens; }

    // Browser-side functions, the slots of mBrowserFuncs (browsercalls.cpp).
#define KELVO_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot) static returnType name parameters;
#include "motifwrapper/browserfunctionlist.h"

private:
    // NP_Shutdown when NP_Initialize succeeded, then the library goes.
    void unload(bool initialised);
    // Off the list; one that is not on it is left as it is.
    void unlinkInstance(pluginInstance* instance);
    // A destroy request for an instance that a call holds: off the list now.
    void retireInstance(pluginInstance* instance);
    // Every end of an instance: NPP_Destroy, once, when NPP_New made it,
    // then off the list and deleted (its NPP record with it). With a
    // request, the answer carries the saved data and goes before they are
    // freed.
    void endInstance(pluginInstance* instance, browserRequest* request);

    void* mLibrary;
    pluginInstance* mInstances;
    messageTransceiver* mTransceiver;
    NPNetscapeFuncs mBrowserFuncs;
    notifyTokens mTokens;
    int mDepth = 0;
    int mDispatchDepth = 0;
    // Messages were left queued at the dispatch limit:
    // timerHandlePendingMessages serves them once the depth has fallen.
    bool mLeftAtLimit = false;
    bool mQuitPending = false;
    bool mXEmbedAsked = false;
    // A quit has been asked for (the waits are short from then on), and a
    // wait after it heard nothing from the browser (it has stopped serving).
    bool mQuitAsked = false;
    bool mBrowserSilent = false;
};

extern pluginController plugin;

// Run once from the toolkit loop, as a timer of no delay, after a wait took its
// reply or bytes were read ahead: serves what stayed queued meanwhile.
void timerHandlePendingMessages(XtPointer clientData, XtIntervalId* id);

} // namespace kelvo

#endif
