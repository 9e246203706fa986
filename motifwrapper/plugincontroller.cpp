// The plugin controller: loading the library, dispatching the browser's
// requests to the plugin, and waiting for the browser's replies. The calls
// the plugin makes to the browser are in browsercalls.cpp.
#include "plugincontroller.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "asynccallqueue.h"
#include "delayedactionhandler.h"
#include "hostassert.h"
#include "callhold.h"
#include "laterbrowserfuncs.h"
#include "motifglue.h"
#include "plugininstance.h"
#include "pluginstream.h"

namespace {

const int kWriteReadyLimit = 204800;
// Waits nest no deeper than this: a browser that keeps sending requests
// which make the plugin call it again would otherwise run the stack out.
const int kMaxWaitDepth = 64;

// A string of the message at payload offset off, or null when it does not
// start inside the payload. It must end inside its item, unless that item
// runs to the end of the payload, where the receive buffer's guard bytes
// terminate it.
const char* stringAt(pluginMessage& message, long off)
{
    if (off < 0)
        return nullptr;
    int available = 0;
    unsigned char* p = message.getDataPtrOffset(static_cast<unsigned int>(off), &available);
    if (!p)
        return nullptr;
    if (memchr(p, 0, static_cast<size_t>(available)))
        return reinterpret_cast<const char*>(p);
    if (off + available == message.getDataLength())
        return reinterpret_cast<const char*>(p);
    return nullptr;
}

// Payload offset of a position field (positions count from the type field).
long positionToOffset(uint32_t position)
{
    return static_cast<long>(position) - 2;
}

int stypeCode(uint16_t stype)
{
    switch (stype) {
    case NP_SEEK:
        return 3;
    case NP_ASFILE:
        return 2;
    case NP_ASFILEONLY:
        return 1;
    default:
        return 0;
    }
}

NPReason notifyReason(int code)
{
    if (code == 0)
        return NPRES_DONE;
    if (code == 1)
        return NPRES_USER_BREAK;
    return NPRES_NETWORK_ERR;
}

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

bool pluginController::open(const char* path)
{
    if (mLibrary)
        return false;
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
    // Zeroed on every load, so a slot the library leaves empty reads null.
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
            delete npp;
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
    delete npp;
}

void pluginController::requestQuit()
{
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
    int result = mTransceiver->readMessage(&message, -2);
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
    // After a quit nothing more goes out, as on a closed connection.
    if (!mTransceiver || mQuitPending)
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
    while (pluginMessage* message = mQuitPending ? nullptr : mTransceiver->getAndRemoveFirstMessage()) {
        handleMessage(*message);
        delete message;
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
    int length = message.getDataLength();
    int instanceId = length >= 2 ? message.getUint16(0) : -1;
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
        reply.appendUint16(createInstance(message) ? 0 : 1);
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
    if (!instance) {
        reply.appendInt16(NPERR_INVALID_INSTANCE_ERROR);
    } else if (message.getDataLength() <= 21) {
        reply.appendInt16(NPERR_GENERIC_ERROR);
    } else {
        instance->setWindow(message.getUint32(2), 0, 0, static_cast<int>(message.getUint32(14)),
                            static_cast<int>(message.getUint32(18)));
        reply.appendInt16(NPERR_NO_ERROR);
    }
    sendMessage(reply);
}

pluginInstance* pluginController::createInstance(pluginMessage& message)
{
    NPP npp = new (std::nothrow) NPP_t;
    pluginInstance* self = new (std::nothrow) pluginInstance;
    if (!npp || !self) {
        delete npp;
        delete self;
        return nullptr;
    }
    npp->ndata = self;
    npp->pdata = nullptr;
    self->mNpp = npp;

    const int length = message.getDataLength();
    const uint16_t mode = static_cast<uint16_t>(message.getUint16(0));
    self->mInstanceId = message.getUint16(2);
    const int argc = message.getInt16(4);
    const long mimeOffset = positionToOffset(message.getUint32(10));
    const char* mime = nullptr;
    if (argc >= 0 && mimeOffset >= 0 && message.isDataContiguous(static_cast<int>(mimeOffset), length))
        mime = stringAt(message, mimeOffset);
    const char** names = mime ? new (std::nothrow) const char*[argc + 1] : nullptr;
    const char** values = names ? new (std::nothrow) const char*[argc + 1] : nullptr;
    if (!values) {
        delete[] names;
        delete self;
        delete npp;
        return nullptr;
    }

    for (int i = 0; i < argc; ++i) {
        names[i] = stringAt(message, positionToOffset(message.getUint32(14 + 4 * i)));
        uint32_t valuePosition = message.getUint32(14 + 4 * argc + 4 * i);
        values[i] = valuePosition == 0 ? nullptr : stringAt(message, positionToOffset(valuePosition));
    }

    // The plugin may read at most the saved bytes that really follow the
    // saved-data position in this message.
    NPSavedData saved;
    saved.len = 0;
    saved.buf = nullptr;
    const long savedOffset = positionToOffset(message.getUint32(14 + 8 * argc));
    int available = 0;
    unsigned char* savedBytes =
        savedOffset >= 0 ? message.getDataPtrOffset(static_cast<unsigned int>(savedOffset), &available)
                         : nullptr;
    if (savedBytes) {
        uint32_t announced = message.getUint32(6);
        saved.buf = savedBytes;
        saved.len = announced < static_cast<uint32_t>(available) ? static_cast<int32_t>(announced)
                                                                  : available;
    }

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
        result = NPP_table.newp(const_cast<char*>(mime), npp, mode, static_cast<int16_t>(argc),
                                self->mArgn, self->mArgv, &saved);
        self->mMade = result == NPERR_NO_ERROR;
        retired = self->mRetired;
    }
    // Destroyed by the browser while NPP_New waited on it: the hold has
    // taken it apart (with NPP_Destroy when NPP_New made it).
    if (retired)
        return nullptr;
    if (result == NPERR_NO_ERROR)
        return self;
    deleteInstance(self);
    delete npp;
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
            reply->appendInt32(0);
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
    delete npp;

    const bool hasSaved = saved && saved->buf && saved->len > 0;
    if (reply) {
        if (hasSaved) {
            reply->appendInt32(saved->len);
            reply->appendDataPtr(saved->buf, saved->len);
        } else {
            reply->appendInt32(0);
        }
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
    const int length = message.getDataLength();
    pluginInstance* instance = findInstanceById(instanceId);
    callHold hold(instance);
    NPError error = NPERR_NO_ERROR;
    uint16_t stype = NP_NORMAL;
    const uint32_t urlPosition = message.getUint32(17);
    const long urlOffset = positionToOffset(urlPosition);
    if (!instance) {
        error = NPERR_INVALID_INSTANCE_ERROR;
    } else if (length < 21 || urlPosition >= static_cast<uint32_t>(length)) {
        error = NPERR_INVALID_PARAM;
    } else {
        const char* url = nullptr;
        const char* mime = nullptr;
        if (urlOffset >= 0 && message.isDataContiguous(21, static_cast<int>(urlOffset)) &&
            message.isDataContiguous(static_cast<int>(urlOffset), length)) {
            url = stringAt(message, urlOffset);
            mime = stringAt(message, 21);
        }
        if (!url || !mime) {
            error = NPERR_GENERIC_ERROR;
        } else {
            uint32_t token = message.getUint32(13);
            void* notifyData = mTokens.ownerOf(token) == instance ? mTokens.lookup(token) : nullptr;
            error = instance->newStream(const_cast<char*>(mime), message.getUint16(2),
                                        static_cast<int>(message.getUint32(4)),
                                        static_cast<int>(message.getUint32(8)),
                                        message.getUint8(12) != 0, url, notifyData, &stype);
        }
    }
    reply.appendInt16(error);
    reply.appendUint8(stypeCode(stype));
    sendMessage(reply);
}

void pluginController::handleDestroyStream(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    callHold hold(instance);
    int result = 0;
    if (!instance)
        result = NPERR_NO_ERROR;
    else if (message.getDataLength() <= 5)
        result = NPERR_GENERIC_ERROR;
    else
        result = instance->destroyStream(message.getUint16(2), static_cast<short>(message.getUint16(4)));
    reply.appendUint16(result);
    sendMessage(reply);
}

void pluginController::handleWriteReady(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    pluginInstance* instance = findInstanceById(instanceId);
    pluginStream* stream = instance && message.getDataLength() > 3
                               ? instance->findBrowserStream(message.getUint16(2))
                               : nullptr;
    callHold hold(instance, stream);
    int32_t result = 0;
    if (stream && NPP_table.writeready) {
        result = NPP_table.writeready(instance->mNpp, stream->mStream);
        if (result > kWriteReadyLimit)
            result = kWriteReadyLimit;
    }
    reply.appendInt32(result);
    sendMessage(reply);
}

void pluginController::handleWrite(pluginMessage& message, pluginMessage& reply, int instanceId)
{
    const int length = message.getDataLength();
    pluginInstance* instance = findInstanceById(instanceId);
    pluginStream* stream =
        instance && length > 11 ? instance->findBrowserStream(message.getUint16(2)) : nullptr;
    callHold hold(instance, stream);
    int32_t result = -1;
    if (!instance) {
        result = -1;
    } else if (length <= 11) {
        result = 0;
    } else if (stream) {
        int available = 0;
        unsigned char* data = message.getDataPtrOffset(12, &available);
        if (data && available >= length - 12 && NPP_table.write) {
            // Never more than the bytes that are really there.
            int32_t count = message.getInt32(8);
            if (count > length - 12)
                count = length - 12;
            result = NPP_table.write(instance->mNpp, stream->mStream, message.getInt32(4), count, data);
        }
    }
    reply.appendInt32(result);
    sendMessage(reply);
}

void pluginController::handleStreamAsFile(pluginMessage& message, int instanceId)
{
    const int length = message.getDataLength();
    pluginInstance* instance = findInstanceById(instanceId);
    if (!instance || length <= 4)
        return;
    pluginStream* stream = instance->findBrowserStream(message.getUint16(2));
    if (!stream || !message.isDataContiguous(4, length))
        return;
    callHold hold(instance, stream);
    const char* fileName = stringAt(message, 4);
    if (fileName && NPP_table.asfile)
        NPP_table.asfile(instance->mNpp, stream->mStream, fileName);
}

void pluginController::handleUrlNotify(pluginMessage& message, int instanceId)
{
    const int length = message.getDataLength();
    pluginInstance* instance = findInstanceById(instanceId);
    if (!instance || length < 9 || !message.isDataContiguous(8, length))
        return;
    callHold hold(instance);
    const char* url = stringAt(message, 8);
    if (!url)
        return;
    uint32_t token = message.getUint32(4);
    void* notifyData = mTokens.ownerOf(token) == instance ? mTokens.lookup(token) : nullptr;
    if (notifyData)
        mTokens.release(token);
    if (NPP_table.urlnotify)
        NPP_table.urlnotify(instance->mNpp, url, notifyReason(message.getUint16(2)), notifyData);
}

// --- waiting for the browser ------------------------------------------------

pluginMessage* pluginController::getReturnValue(int id)
{
    // After a quit every wait fails at once, so that the stack unwinds.
    if (!mTransceiver || mQuitPending)
        return nullptr;
    enterCall();
    ++mWaitDepth;
    pluginMessage* reply = nullptr;
    pluginMessage* message = readMessage(-1);
    while (message && !mQuitPending) {
        if (message->mType == msgReturnValue && message->mId == id) {
            mTransceiver->removeFromQueue(message);
            scheduleWorkProc();
            reply = message;
            break;
        }
        // Too deep: what else comes stays queued and is served as the
        // stack unwinds (or from the toolkit loop); only the reply is taken.
        if (mWaitDepth <= kMaxWaitDepth) {
            mTransceiver->holdMessageFiltered(msgReturnValue, id);
            handlePendingMessages();
            mTransceiver->unholdMessageFiltered(msgReturnValue, id);
        }
        message = mQuitPending ? nullptr : mTransceiver->getMessageFiltered(msgReturnValue, id);
        if (!message && !mQuitPending)
            message = readMessage(-1);
    }
    --mWaitDepth;
    leaveCall();
    return reply;
}
