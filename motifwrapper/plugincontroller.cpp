// The plugin controller: loading the library, dispatching the browser's
// requests to the plugin, and waiting for the browser's replies. The calls
// the plugin makes to the browser are in browsercalls.cpp.
#include "plugincontroller.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "wire/protocol.h"

#include "asynccallqueue.h"
#include "delayedactionhandler.h"
#include "dynamicimports.h"
#include "glibloop.h"
#include "gtktoolkit.h"
#include "hostassert.h"
#include "callhold.h"
#include "laterbrowserfuncs.h"
#include "motifglue.h"
#include "npprecords.h"
#include "plugininstance.h"
#include "pluginstream.h"

namespace kelvo {

namespace {

const int kWriteReadyLimit = 204800;

// Run from the toolkit loop once a recorded quit may go ahead.
Boolean workProcQuit(XtPointer)
{
    if (plugin.depth() == 0)
        quitMotifWrapper();
    // Still inside a call (a plugin running the toolkit loop itself): the
    // last level to return schedules this again.
    return True;
}

} // namespace

// --- library host --------------------------------------------------------

pluginController::pluginController() : mLibrary(nullptr), mInstances(nullptr), mTransceiver(nullptr)
{
    memset(&mBrowserFuncs, 0, sizeof mBrowserFuncs);
    // The whole later table: plugins built against its headers refuse a
    // shorter one, and some copy later slots without looking at the size.
    mBrowserFuncs.size = sizeof mBrowserFuncs;
    mBrowserFuncs.version = 11;
#define KELVO_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot) \
    mBrowserFuncs.slot = name;
#include "browserfunctionlist.h"
    laterBrowserFuncs::fill(mBrowserFuncs);
}

pluginController::~pluginController()
{
    if (mLibrary)
        close();
    delete mTransceiver;
    mTransceiver = nullptr;
}

bool pluginController::setSockets(int readFd, int writeFd)
{
    if (mTransceiver)
        return false;
    mTransceiver = new (std::nothrow) messageTransceiver(readFd, writeFd);
    return mTransceiver != nullptr;
}

// GLib, and GTK2 with it, go into the global scope before a library that
// takes their functions from the browser's process (it may leave them weak
// and undefined, and then its own load succeeds but it finds nothing); the
// GLib loop then runs from the toolkit loop. A library that asks for none of
// them leaves the host as it is.
static void loadWhatTheLibraryTakesFromUs(const char* path)
{
    dynamicImports imports;
    if (!imports.read(path) || !imports.wantsGlib())
        return;
    if (!glibMainLoop.load())
        return;
    if (imports.wantsGtk2())
        gtkLibrary.load(shellWidget ? XtDisplay(shellWidget) : nullptr);
    glibMainLoop.attach(appContext);
}

bool pluginController::open(const char* path)
{
    if (mLibrary)
        return false;
    loadWhatTheLibraryTakesFromUs(path);
    mLibrary = dlopen(path, RTLD_LAZY);
    if (!mLibrary)
        return false;
    NP_InitializeFunc init = reinterpret_cast<NP_InitializeFunc>(dlsym(mLibrary, "NP_Initialize"));
    if (!init) {
        dlclose(mLibrary);
        mLibrary = nullptr;
        return false;
    }
    // Plugin threads may post calls from NP_Initialize on.
    asyncCalls.start(appContext);
    // Zeroed on every load, so a slot the library leaves empty reads null,
    // and with it the room behind the table that some plugins write into.
    // The whole later table is announced: plugins built against its headers
    // refuse a shorter one. Only the classic slots are ever called.
    memset(&NPP_storage, 0, sizeof NPP_storage);
    NPP_table.size = sizeof(NPPluginFuncs);
    if (init(&mBrowserFuncs, &NPP_table) == NPERR_NO_ERROR) {
        if (NPP_table.newp)
            return true;
        // Without newp no instance can ever be made: refuse the library.
        NP_ShutdownFunc shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(mLibrary, "NP_Shutdown"));
        if (shutdown)
            shutdown();
    }
    dlclose(mLibrary);
    mLibrary = nullptr;
    return false;
}

bool pluginController::close()
{
    if (!mLibrary)
        return true;
    // Quits wait for the stack to unwind (requestQuit), so no call holds an
    // instance here and each one hears NPP_Destroy, newest first.
    while (pluginInstance* head = mInstances) {
        if (head->mDestroying) {
            // We quit from inside its NPP_Destroy: the plugin has been told.
            NPP npp = head->mNpp;
            deleteInstance(head);
            instanceRecords.give(npp);
            continue;
        }
        destroyInstance(head->mInstanceId, nullptr);
    }
    NP_ShutdownFunc shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(mLibrary, "NP_Shutdown"));
    if (shutdown)
        shutdown();
    dlclose(mLibrary);
    mLibrary = nullptr;
    return true;
}

pluginInstance* pluginController::findInstanceById(int id)
{
    for (pluginInstance* i = mInstances; i; i = i->mNext)
        if (i->mInstanceId == id)
            return i;
    return nullptr;
}

pluginInstance* pluginController::findInstanceByNpp(NPP npp)
{
    if (!npp)
        return nullptr;
    for (pluginInstance* i = mInstances; i; i = i->mNext)
        if (i->mNpp == npp)
            return i;
    return nullptr;
}

bool pluginController::deleteInstance(pluginInstance* instance)
{
    if (!unlinkInstance(instance))
        return false;
    delete instance;
    return true;
}

bool pluginController::unlinkInstance(pluginInstance* instance)
{
    if (!instance)
        return false;
    if (mInstances == instance) {
        mInstances = instance->mNext;
    } else {
        pluginInstance* before = mInstances;
        while (before && before->mNext != instance)
            before = before->mNext;
        if (!before)
            return false;
        before->dropNext();
    }
    instance->mNext = nullptr;
    return true;
}

// --- calls in progress ---------------------------------------------------------

void pluginController::enterCall()
{
    ++mDepth;
}

void pluginController::leaveCall()
{
    if (--mDepth == 0 && mQuitPending)
        XtAppAddWorkProc(appContext, workProcQuit, nullptr);
}

void pluginController::retireInstance(pluginInstance* instance)
{
    unlinkInstance(instance);
    instance->mRetired = true;
    // Nothing queued for later may start on it.
    idleHandler.dropInstanceActions(instance);
}

void pluginController::releaseInstance(pluginInstance* instance)
{
    if (--instance->mHolds == 0 && instance->mRetired && !instance->mDestroying)
        finishInstance(instance);
}

// The browser has had its answer already, so saved data go nowhere.
void pluginController::finishInstance(pluginInstance* instance)
{
    NPP npp = instance->mNpp;
    instance->mDestroying = true;
    if (instance->mMade && NPP_table.destroy) {
        NPSavedData* saved = nullptr;
        {
            callHold hold(instance);
            NPP_table.destroy(npp, &saved);
        }
        if (saved) {
            NPN_MemFree(saved->buf);
            NPN_MemFree(saved);
        }
    }
    delete instance;
    instanceRecords.give(npp);
}

void pluginController::requestQuit()
{
    // Before anything else: the plugin hears NPP_Destroy from here on and
    // may call a browser that has stopped serving.
    mQuitAsked = true;
    if (mDepth == 0)
        quitMotifWrapper();
    if (mQuitPending)
        return;
    mQuitPending = true;
    // Nothing more is read: the toolkit loop would only wake for it.
    if (readSelectIdValid)
        XtRemoveInput(readSelectId);
    readSelectIdValid = false;
}

// --- reception and dispatch ------------------------------------------------

void pluginController::handleIncomingMessage(XtPointer, int* fd, XtInputId*)
{
    if (plugin.mQuitPending)
        return;
    plugin.readMessage(fd ? *fd : -1);
    plugin.handlePendingMessages();
    plugin.handleBufferedMessages();
}

void pluginController::handleBufferedMessages()
{
    while (mTransceiver && !mQuitPending && mTransceiver->hasBufferedInput()) {
        if (!readMessage(mTransceiver->readFd()))
            return;
        handlePendingMessages();
    }
}

pluginMessage* pluginController::readMessage(int)
{
    if (!mTransceiver)
        return nullptr;
    pluginMessage* message = nullptr;
    // A browser that has asked us to quit may have stopped serving.
    int result = mTransceiver->readMessage(&message, mQuitAsked ? kQuitGraceSeconds : -2);
    if (result == transferOk) {
        // What was read past this message is invisible to the toolkit's
        // input callback; a work procedure takes it in if nothing else does
        // first (a plugin's own event loop, too).
        if (mTransceiver->hasBufferedInput())
            scheduleWorkProc();
        return message;
    }
    if (result != transferTimeout)
        requestQuit();
    return nullptr;
}

bool pluginController::sendMessage(pluginMessage& message)
{
    // After a quit nothing more goes out, as on a closed connection; nor
    // once the browser has fallen silent after one.
    if (!mTransceiver || mQuitPending || mBrowserSilent)
        return false;
    if (mTransceiver->sendMessageToSocket(message, mTransceiver->writeFd()) != transferOk) {
        requestQuit();
        return false;
    }
    return true;
}

void pluginController::handlePendingMessages()
{
    if (!mTransceiver)
        return;
    while (!mQuitPending) {
        pluginMessage* message = nullptr;
        if (mDispatchDepth < kMaxDispatchDepth) {
            message = mTransceiver->getAndRemoveFirstMessage();
        } else {
            // Too deep, whoever runs the toolkit loop or waits here: what
            // came stays queued, in order, for the levels below, which go on
            // serving the queue as each returns. Only a quit goes ahead, so
            // that a browser closing down need not wait for the stack.
            message = mTransceiver->getAndRemoveFirstOfType(msgQuit);
            if (!message)
                mLeftAtLimit = true;
        }
        if (!message)
            return;
        ++mDispatchDepth;
        handleMessage(*message);
        delete message;
        if (--mDispatchDepth < kMaxDispatchDepth && mLeftAtLimit) {
            // This loop goes on with the queue; the work procedure is for
            // a caller that does not (nor reads again before it idles).
            mLeftAtLimit = false;
            scheduleWorkProc();
        }
    }
}

// One registration serves everything queued, so a long run of waits (a
// plugin writing a large stream through NPN_Write) leaves one pending work
// procedure, not one per reply.
static bool gPendingWorkProc = false;

Boolean workProcHandlePendingMessages(XtPointer)
{
    gPendingWorkProc = false;
    plugin.handlePendingMessages();
    plugin.handleBufferedMessages();
    return True;
}

void pluginController::scheduleWorkProc()
{
    if (!gPendingWorkProc) {
        XtAppAddWorkProc(appContext, workProcHandlePendingMessages, nullptr);
        gPendingWorkProc = true;
    }
}

void pluginController::handleMessage(pluginMessage& message)
{
    const int instanceId = readInstanceId(message);
    pluginMessage reply;
    reply.mId = message.mId;
    reply.mType = msgReturnValue;

    switch (message.mType) {
    case msgQuit:
        requestQuit();
        break;
    case msgNppDestroy:
        destroyInstance(instanceId, &reply);
        break;
    case msgNppNew:
        writeNppNewReply(reply, createInstance(message) != nullptr);
        sendMessage(reply);
        break;
    case msgNppSetWindow:
        handleSetWindow(message, reply, instanceId);
        break;
    case msgNppNewStream:
        handleNewStream(message, reply, instanceId);
        break;
    case msgNppDestroyStream:
        handleDestroyStream(message, reply, instanceId);
        break;
    case msgNppWriteReady:
        handleWriteReady(message, reply, instanceId);
        break;
    case msgNppWrite:
        handleWrite(message, reply, instanceId);
        break;
    case msgNppStreamAsFile:
        handleStreamAsFile(message, instanceId);
        break;
    case msgNppUrlNotify:
        handleUrlNotify(message, instanceId);
        break;
    default:
        break; // not ours to answer: dropped
    }
}

void pluginController::handleSetWindow(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    callHold hold(instance);
    nppSetWindowRequest fields;
    if (!instance) {
        writeNppSetWindowReply(reply, NPERR_INVALID_INSTANCE_ERROR);
    } else if (!readNppSetWindow(message, &fields)) {
        writeNppSetWindowReply(reply, NPERR_GENERIC_ERROR);
    } else {
        instance->setWindow(fields.window, 0, 0, static_cast<int>(fields.width),
                            static_cast<int>(fields.height));
        writeNppSetWindowReply(reply, NPERR_NO_ERROR);
    }
    sendMessage(reply);
}

// A plugin answers with an NPBool or with an int: the answer is read from
// zeroed room for either, true when any byte of it is set.
static bool askNeedsXEmbed(NPP npp)
{
    if (!NPP_table.getvalue)
        return false;
    union {
        NPBool flag;
        int wide;
        void* pointer;
    } answer;
    memset(&answer, 0, sizeof answer);
    if (NPP_table.getvalue(npp, NPPVpluginNeedsXEmbed, &answer) != NPERR_NO_ERROR)
        return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&answer);
    for (size_t i = 0; i < sizeof answer; ++i)
        if (bytes[i] != 0)
            return true;
    return false;
}

pluginInstance* pluginController::createInstance(pluginMessage& message)
{
    NPP npp = instanceRecords.take();
    pluginInstance* self = new (std::nothrow) pluginInstance;
    if (!npp || !self) {
        instanceRecords.give(npp);
        delete self;
        return nullptr;
    }
    npp->ndata = self;
    npp->pdata = nullptr;
    self->mNpp = npp;

    nppNewView fields;
    const bool readable = readNppNew(message, &fields);
    self->mInstanceId = fields.instanceId;
    const int argc = fields.argc;
    const char** names = readable ? new (std::nothrow) const char*[argc + 1] : nullptr;
    const char** values = names ? new (std::nothrow) const char*[argc + 1] : nullptr;
    if (!values) {
        delete[] names;
        delete self;
        instanceRecords.give(npp);
        return nullptr;
    }

    for (int i = 0; i < argc; ++i)
        readNppNewParameter(message, argc, i, &names[i], &values[i]);

    // The plugin may read at most the saved bytes that really follow the
    // saved-data position in this message.
    NPSavedData saved;
    saved.len = fields.savedLength;
    saved.buf = const_cast<unsigned char*>(fields.savedData);

    self->setParameters(argc, names, values);
    HOST_ASSERT(argc==self->getArgc());
    delete[] names;
    delete[] values;

    self->mNext = mInstances;
    mInstances = self;

    NPError result;
    bool retired;
    {
        callHold hold(self);
        result = NPP_table.newp(const_cast<char*>(fields.mimeType), npp, fields.mode, static_cast<int16_t>(argc),
                                self->mArgn, self->mArgv, &saved);
        self->mMade = result == NPERR_NO_ERROR;
        // Asked once, after NPP_New, as a browser that offers XEmbed asks,
        // of a library that has asked about XEmbed or the toolkit.
        if (self->mMade && !self->mRetired && xembedAsked())
            self->mNeedsXEmbed = askNeedsXEmbed(npp);
        retired = self->mRetired;
    }
    // Destroyed by the browser while NPP_New waited on it: the hold has
    // taken it apart (with NPP_Destroy when NPP_New made it).
    if (retired)
        return nullptr;
    if (result == NPERR_NO_ERROR)
        return self;
    deleteInstance(self);
    instanceRecords.give(npp);
    return nullptr;
}

int pluginController::destroyInstance(int id, pluginMessage* reply)
{
    pluginInstance* instance = findInstanceById(id);
    // A call into the plugin for it is on the stack (the browser sent this
    // while the plugin waited for it): the answer goes now, without saved
    // data, since the browser may wait for it before it answers the plugin.
    // The plugin hears NPP_Destroy once that call has returned.
    if (instance && instance->mHolds > 0) {
        retireInstance(instance);
        instance = nullptr;
    }
    if (!instance) {
        if (reply) {
            writeNppDestroyReply(*reply, nullptr, 0);
            sendMessage(*reply);
        }
        return 0;
    }
    NPP npp = instance->mNpp;
    NPSavedData* saved = nullptr;
    instance->mDestroying = true;
    {
        callHold hold(instance);
        if (NPP_table.destroy)
            NPP_table.destroy(npp, &saved);
    }
    // A destroy of the same id served meanwhile has only unlinked it.
    unlinkInstance(instance);
    delete instance;
    instanceRecords.give(npp);

    if (reply) {
        writeNppDestroyReply(*reply, saved ? saved->buf : nullptr, saved ? saved->len : 0);
        sendMessage(*reply);
    }
    // Record and buffer both come from the plugin's NPN_MemAlloc.
    if (saved) {
        NPN_MemFree(saved->buf);
        NPN_MemFree(saved);
    }
    return 0;
}

// --- browser stream requests -----------------------------------------------

void pluginController::handleNewStream(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    callHold hold(instance);
    NPError error = NPERR_NO_ERROR;
    uint16_t stype = NP_NORMAL;
    nppNewStreamView fields;
    const hostReadResult read = readNppNewStream(message, &fields);
    if (!instance) {
        error = NPERR_INVALID_INSTANCE_ERROR;
    } else if (read == hostReadTooShort) {
        error = NPERR_INVALID_PARAM;
    } else if (read == hostReadBadStrings) {
        error = NPERR_GENERIC_ERROR;
    } else {
        void* notifyData = mTokens.ownerOf(fields.notifyData) == instance
                               ? mTokens.lookup(fields.notifyData)
                               : nullptr;
        error = instance->newStream(const_cast<char*>(fields.mimeType), fields.streamId,
                                    static_cast<int>(fields.end),
                                    static_cast<int>(fields.lastModified), fields.seekable,
                                    fields.url, notifyData, &stype);
    }
    writeNppNewStreamReply(reply, error, streamTypeCode(stype));
    sendMessage(reply);
}

void pluginController::handleDestroyStream(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    callHold hold(instance);
    int result = 0;
    nppDestroyStreamView fields;
    if (!instance)
        result = NPERR_NO_ERROR;
    else if (!readNppDestroyStream(message, &fields))
        result = NPERR_GENERIC_ERROR;
    else
        result = instance->destroyStream(fields.streamId, fields.reason);
    writeNppDestroyStreamReply(reply, result);
    sendMessage(reply);
}

void pluginController::handleWriteReady(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    uint16_t streamId = 0;
    pluginStream* stream = instance && readNppWriteReady(message, &streamId)
                               ? instance->findBrowserStream(streamId)
                               : nullptr;
    callHold hold(instance, stream);
    int32_t result = 0;
    if (stream && NPP_table.writeready) {
        result = NPP_table.writeready(instance->mNpp, stream->mStream);
        if (result > kWriteReadyLimit)
            result = kWriteReadyLimit;
    }
    writeInt32Reply(reply, result);
    sendMessage(reply);
}

void pluginController::handleWrite(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    nppWriteView fields;
    const bool complete = readNppWrite(message, &fields);
    pluginStream* stream = instance && complete ? instance->findBrowserStream(fields.streamId) : nullptr;
    callHold hold(instance, stream);
    int32_t result = -1;
    if (!instance) {
        result = -1;
    } else if (!complete) {
        result = 0;
    } else if (stream && fields.data && NPP_table.write) {
        result = NPP_table.write(instance->mNpp, stream->mStream, fields.offset, fields.count,
                                 const_cast<unsigned char*>(fields.data));
    }
    writeInt32Reply(reply, result);
    sendMessage(reply);
}

void pluginController::handleStreamAsFile(pluginMessage& message, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    nppStreamAsFileView fields;
    if (!instance || !readNppStreamAsFile(message, &fields))
        return;
    pluginStream* stream = instance->findBrowserStream(fields.streamId);
    if (!stream || !fields.fileName)
        return;
    callHold hold(instance, stream);
    if (NPP_table.asfile)
        NPP_table.asfile(instance->mNpp, stream->mStream, fields.fileName);
}

void pluginController::handleUrlNotify(pluginMessage& message, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    nppUrlNotifyView fields;
    if (!instance || !readNppUrlNotify(message, &fields) || !fields.url)
        return;
    callHold hold(instance);
    const uint32_t token = fields.notifyData;
    void* notifyData = mTokens.ownerOf(token) == instance ? mTokens.lookup(token) : nullptr;
    if (notifyData)
        mTokens.release(token);
    if (NPP_table.urlnotify)
        NPP_table.urlnotify(instance->mNpp, fields.url, urlNotifyReason(fields.reasonCode), notifyData);
}

// --- waiting for the browser ------------------------------------------------

pluginMessage* pluginController::getReturnValue(int id)
{
    // After a quit every wait fails at once, so that the stack unwinds.
    if (!mTransceiver || mQuitPending)
        return nullptr;
    if (mBrowserSilent)
        return nullptr;
    enterCall();
    pluginMessage* reply = nullptr;
    pluginMessage* message = readMessage(-1);
    while (message && !mQuitPending) {
        if (message->mType == msgReturnValue && message->mId == id) {
            mTransceiver->removeFromQueue(message);
            scheduleWorkProc();
            reply = message;
            break;
        }
        // At the dispatch limit this serves nothing (but a quit): what else
        // comes stays queued and is served as the stack unwinds.
        mTransceiver->holdMessageFiltered(msgReturnValue, id);
        handlePendingMessages();
        mTransceiver->unholdMessageFiltered(msgReturnValue, id);
        message = mQuitPending ? nullptr : mTransceiver->getMessageFiltered(msgReturnValue, id);
        if (!message && !mQuitPending)
            message = readMessage(-1);
    }
    // Nothing within the grace after a quit: the browser has stopped
    // serving, and the calls still to come fail at once.
    if (!reply && mQuitAsked && !mQuitPending)
        mBrowserSilent = true;
    leaveCall();
    return reply;
}

}  // namespace kelvo
