// The centre of the host: the browser connection, the loaded plugin library
// with its two function tables, the instance list, the dispatch of browser
// requests and the plugin's calls to the browser.
#ifndef KELVO_PLUGINCONTROLLER_H
#define KELVO_PLUGINCONTROLLER_H

#include <X11/Intrinsic.h>

#include "wire/messagetransceiver.h"
#include "notifytokens.h"
#include "npapi/npapi.h"

#include "pluginfunctable.h"

class pluginInstance;

class pluginController {
public:
    pluginController();
    ~pluginController();
    pluginController(const pluginController&) = delete;
    pluginController& operator=(const pluginController&) = delete;

    bool setSockets(int readFd, int writeFd);
    bool open(const char* path);
    bool close();
    pluginInstance* findInstanceById(int id);
    // The live instance with this NPP; null for none (never touches *npp).
    pluginInstance* findInstanceByNpp(NPP npp);
    bool deleteInstance(pluginInstance* instance);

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
    // once the stack has unwound.
    void requestQuit();
    bool quitPending() const { return mQuitPending; }

    static void handleIncomingMessage(XtPointer clientData, int* fd, XtInputId* id);
    pluginMessage* readMessage(int unused);
    bool sendMessage(pluginMessage& message);
    void handlePendingMessages();
    // Reads and handles the messages whose bytes were already read ahead.
    void handleBufferedMessages();
    // Registers workProcHandlePendingMessages unless it is pending already.
    void scheduleWorkProc();
    void handleMessage(pluginMessage& message);
    pluginInstance* createInstance(pluginMessage& message);
    int destroyInstance(int id, pluginMessage* reply);
    pluginMessage* getReturnValue(int id);

    messageTransceiver* transceiver() { return mTransceiver; }
    notifyTokens& tokens() { return mTokens; }

    // Browser-side functions, the slots of mBrowserFuncs.
    static NPError NPN_GetUrl(NPP instance, const char* url, const char* target);
    static NPError NPN_PostUrl(NPP instance, const char* url, const char* target, uint32_t len,
                               const char* buf, NPBool file);
    static NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList);
    static NPError NPN_NewStream(NPP instance, NPMIMEType type, const char* target,
                                 NPStream** stream);
    static int32_t NPN_Write(NPP instance, NPStream* stream, int32_t len, void* buffer);
    static NPError NPN_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
    static void NPN_Status(NPP instance, const char* message);
    static const char* NPN_UAgent(NPP instance);
    static void* NPN_MemAlloc(uint32_t size);
    static void NPN_MemFree(void* ptr);
    static uint32_t NPN_MemFlush(uint32_t size);
    static void NPN_ReloadPlugins(NPBool reloadPages);
    static JRIEnv* NPN_GetJavaEnv();
    static void* NPN_GetJavaPeer(NPP instance);
    static NPError NPN_GetUrlNotify(NPP instance, const char* url, const char* target,
                                    void* notifyData);
    static NPError NPN_PostUrlNotify(NPP instance, const char* url, const char* target,
                                     uint32_t len, const char* buf, NPBool file,
                                     void* notifyData);
    static NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
    static NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
    static void NPN_InvalidateRect(NPP instance, NPRect* rect);
    static void NPN_InvalidateRegion(NPP instance, NPRegion region);
    static void NPN_ForceRedraw(NPP instance);

private:
    void handleNewStream(pluginMessage& message, pluginMessage& reply, int instanceId);
    void handleDestroyStream(pluginMessage& message, pluginMessage& reply, int instanceId);
    void handleWriteReady(pluginMessage& message, pluginMessage& reply, int instanceId);
    void handleWrite(pluginMessage& message, pluginMessage& reply, int instanceId);
    void handleStreamAsFile(pluginMessage& message, int instanceId);
    void handleUrlNotify(pluginMessage& message, int instanceId);
    void handleSetWindow(pluginMessage& message, pluginMessage& reply, int instanceId);
    bool unlinkInstance(pluginInstance* instance);
    // A destroy request for an instance that a call holds: off the list now.
    void retireInstance(pluginInstance* instance);
    void finishInstance(pluginInstance* instance);

    void* mLibrary;
    pluginInstance* mInstances;
    messageTransceiver* mTransceiver;
    NPNetscapeFuncs mBrowserFuncs;
    notifyTokens mTokens;
    int mDepth = 0;
    int mWaitDepth = 0;
    bool mQuitPending = false;
};

extern pluginController plugin;

// Run once from the toolkit loop after a wait took its reply: serves what
// stayed queued meanwhile.
Boolean workProcHandlePendingMessages(XtPointer clientData);

#endif
