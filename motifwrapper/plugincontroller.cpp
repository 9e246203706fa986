// The plugin controller: loading the library, dispatching the browser's
// requests to the plugin, and relaying the plugin's calls to the browser.
//
// Payload layouts of the browser's requests (offsets into the payload;
// "positions" count from the type field, two bytes before the payload):
//
//   msgNppNew          0 mode u16, 2 id u16, 4 argc s16, 6 saved length u32,
//                      10 MIME position u32, 14 argc name positions u32,
//                      then argc value positions u32 (0 = null value),
//                      then saved-data position u32; strings and bytes follow
//   msgNppDestroy      0 id u16                     reply: s32 N, N saved bytes
//   msgNppSetWindow    0 id u16, 2 window u32, 6 (8 unread), 14 width u32,
//                      18 height u32                reply: s16 NPError
//   msgNppNewStream    0 id, 2 stream id, 4 end u32, 8 lastmodified u32,
//                      12 seekable u8, 13 notify token u32, 17 URL position,
//                      21 MIME type             reply: s16 NPError, u8 stype code
//   msgNppDestroyStream 0 id, 2 stream id, 4 reason u16   reply: u16 NPError
//   msgNppWriteReady   0 id, 2 stream id                  reply: s32
//   msgNppWrite        0 id, 2 stream id, 4 offset s32, 8 count s32, 12 data
//                                                         reply: s32
//   msgNppStreamAsFile 0 id, 2 stream id, 4 file name     (no reply)
//   msgNppUrlNotify    0 id, 2 reason u16, 4 notify token u32, 8 URL (no reply)
//
// The host's own requests are laid out in the browser-side functions below.
#include "plugincontroller.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "asynccallqueue.h"
#include "delayedactionhandler.h"
#include "hostassert.h"
#include "callhold.h"
#include "hostexport.h"
#include "laterbrowserfuncs.h"
#include "motifglue.h"
#include "plugininstance.h"
#include "pluginstream.h"

namespace {

const int kWriteReadyLimit = 204800;
const int32_t kMaxWriteRequest = 262144;
const int kMaxByteRanges = 65500;
// Waits nest no deeper than this: a browser that keeps sending requests
// which make the plugin call it again would otherwise run the stack out.
const int kMaxWaitDepth = 64;

char kEmptyString[] = "";
char* gUserAgent = nullptr;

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

pluginInstance* instanceOf(NPP npp)
{
    return npp ? static_cast<pluginInstance*>(npp->ndata) : nullptr;
}

// The instance of a browser call that may still reach the browser: not one
// the browser has destroyed already (its id may name another one by now).
pluginInstance* liveInstanceOf(NPP npp)
{
    pluginInstance* instance = instanceOf(npp);
    return instance && !instance->mRetired ? instance : nullptr;
}

pluginStream* streamOf(NPStream* stream)
{
    return stream ? static_cast<pluginStream*>(stream->ndata) : nullptr;
}

// Likewise for a stream: one that is going is unknown to the browser.
pluginStream* liveStreamOf(NPStream* stream)
{
    pluginStream* hostStream = streamOf(stream);
    return hostStream && !hostStream->mRetired ? hostStream : nullptr;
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

// Sends a request that waits and returns its reply (null without one).
pluginMessage* ask(pluginMessage& request)
{
    if (!plugin.sendMessage(request))
        return nullptr;
    return plugin.getReturnValue(request.mId);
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
    mBrowserFuncs.geturl = NPN_GetUrl;
    mBrowserFuncs.posturl = NPN_PostUrl;
    mBrowserFuncs.requestread = NPN_RequestRead;
    mBrowserFuncs.newstream = NPN_NewStream;
    mBrowserFuncs.write = NPN_Write;
    mBrowserFuncs.destroystream = NPN_DestroyStream;
    mBrowserFuncs.status = NPN_Status;
    mBrowserFuncs.uagent = NPN_UAgent;
    mBrowserFuncs.memalloc = NPN_MemAlloc;
    mBrowserFuncs.memfree = NPN_MemFree;
    mBrowserFuncs.memflush = NPN_MemFlush;
    mBrowserFuncs.reloadplugins = NPN_ReloadPlugins;
    mBrowserFuncs.getJavaEnv = NPN_GetJavaEnv;
    mBrowserFuncs.getJavaPeer = NPN_GetJavaPeer;
    mBrowserFuncs.geturlnotify = NPN_GetUrlNotify;
    mBrowserFuncs.posturlnotify = NPN_PostUrlNotify;
    mBrowserFuncs.getvalue = NPN_GetValue;
    mBrowserFuncs.setvalue = NPN_SetValue;
    mBrowserFuncs.invalidaterect = NPN_InvalidateRect;
    mBrowserFuncs.invalidateregion = NPN_InvalidateRegion;
    mBrowserFuncs.forceredraw = NPN_ForceRedraw;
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

// --- calls to the browser ------------------------------------------------------
//
// Request layouts (payload offsets; U = URL length, T = target size with its
// NUL or 0, M = MIME type length):
//   msgNpnGetUrl        0 id, 2 target pos (U+9 | 0), 6 URL, U+7 target
//   msgNpnPostUrl       0 id, 2 file u8, 3 target pos (U+18 | 0),
//                       7 data pos (U+T+18), 11 len u32, 15 URL, U+16 target,
//                       U+T+16 data
//   msgNpnGetUrlNotify  0 id, 2 notify token, 6 target pos (U+11 | 0), 10 URL,
//                       U+11 target
//   msgNpnPostUrlNotify 0 id, 2 notify token, 6 target pos (U+20 | 0),
//                       10 len u32, 14 file u8, 15 data pos (U+T+20), 19 URL,
//                       U+20 target, U+T+20 data
//   msgNpnRequestRead   0 id, 2 stream id, 4 n u16, then n times offset s32,
//                       length u32
//   msgNpnNewStream     0 id, 2 target pos (M+7 | 0), 6 MIME type, M+7 target
//                                                reply: u16 NPError, u16 stream id
//   msgNpnWrite         0 id, 2 stream id, 4 n s32, 8 data   reply: s32
//   msgNpnDestroyStream 0 id, 2 stream id, 4 reason           reply: u16
//   msgNpnStatus        0 id (1 without instance), 2 text     (no reply)
//   msgNpnUserAgent     0 id (1 without instance)             reply: the text
//   msgNpnGetValue      0 id, 2 variable u16   reply: u16 NPError, u16 L, L bytes
//   msgNpnReloadPlugins 0 reload u8                           (no reply)

NPError pluginController::NPN_GetUrl(NPP npp, const char* url, const char* target)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    pluginMessage request;
    request.mType = msgNpnGetUrl;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(target ? u + 9 : 0);
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return NPERR_GENERIC_ERROR;
    NPError result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    return result;
}

// Shared by the two post requests, whose layouts differ in order and base.
static NPError postUrl(NPP npp, const char* url, const char* target, uint32_t len, const char* buf,
                       NPBool file, bool notify, void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url || (len > 0 && !buf) || len > 0x7fffffffu)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    const int t = target ? static_cast<int>(strlen(target)) + 1 : 0;
    const int base = notify ? 20 : 18;
    uint32_t token = 0;
    pluginMessage request;
    request.appendUint16(instance->mInstanceId);
    if (notify) {
        token = plugin.tokens().issue(notifyData, instance);
        request.mType = msgNpnPostUrlNotify;
        request.appendUint32(token);
        request.appendUint32(target ? u + base : 0);
        request.appendUint32(len);
        request.appendUint8(file == 1 ? 1 : 0);
        request.appendUint32(u + t + base);
    } else {
        request.mType = msgNpnPostUrl;
        request.appendUint8(file == 1 ? 1 : 0);
        request.appendUint32(target ? u + base : 0);
        request.appendUint32(u + t + base);
        request.appendUint32(len);
    }
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    request.appendDataPtr(buf, static_cast<int>(len));
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() >= 2)
        result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    // A refused request is never notified: its token would stay forever.
    if (token && result != NPERR_NO_ERROR)
        plugin.tokens().release(token);
    return result;
}

NPError pluginController::NPN_PostUrl(NPP npp, const char* url, const char* target, uint32_t len,
                                      const char* buf, NPBool file)
{
    return postUrl(npp, url, target, len, buf, file, false, nullptr);
}

NPError pluginController::NPN_PostUrlNotify(NPP npp, const char* url, const char* target,
                                            uint32_t len, const char* buf, NPBool file,
                                            void* notifyData)
{
    return postUrl(npp, url, target, len, buf, file, true, notifyData);
}

NPError pluginController::NPN_GetUrlNotify(NPP npp, const char* url, const char* target,
                                           void* notifyData)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!url)
        return NPERR_INVALID_PARAM;
    const int u = static_cast<int>(strlen(url));
    uint32_t token = plugin.tokens().issue(notifyData, instance);
    pluginMessage request;
    request.mType = msgNpnGetUrlNotify;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(token);
    request.appendUint32(target ? u + 11 : 0);
    request.appendCStringPtr(url);
    if (target)
        request.appendCStringPtr(target);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() >= 2)
        result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    if (token && result != NPERR_NO_ERROR)
        plugin.tokens().release(token);
    return result;
}

NPError pluginController::NPN_RequestRead(NPStream* stream, NPByteRange* rangeList)
{
    pluginStream* hostStream = liveStreamOf(stream);
    if (!hostStream)
        return NPERR_GENERIC_ERROR;
    if (!hostStream->mInstance || hostStream->mInstance->mRetired)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Counting stops past the limit, so a cyclic list cannot hang us.
    int count = 0;
    for (NPByteRange* r = rangeList; r && count <= kMaxByteRanges; r = r->next)
        ++count;
    if (count > kMaxByteRanges)
        return NPERR_GENERIC_ERROR;
    pluginMessage ranges;
    for (NPByteRange* r = rangeList; r; r = r->next) {
        ranges.appendInt32(r->offset);
        ranges.appendUint32(static_cast<int>(r->length));
    }
    pluginMessage request;
    request.mType = msgNpnRequestRead;
    request.appendUint16(hostStream->mInstance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendUint16(count);
    request.appendMessageData(ranges);
    callHold hold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply && reply->getDataLength() == 2)
        result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    return result;
}

NPError pluginController::NPN_NewStream(NPP npp, NPMIMEType type, const char* target, NPStream** stream)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!type || !stream)
        return NPERR_INVALID_PARAM;
    const int m = static_cast<int>(strlen(type));
    callHold hold(instance);
    pluginMessage request;
    request.mType = msgNpnNewStream;
    request.appendUint16(instance->mInstanceId);
    request.appendUint32(target ? m + 7 : 0);
    request.appendCStringPtr(type);
    if (target)
        request.appendCStringPtr(target);
    pluginMessage* reply = ask(request);
    if (!reply || reply->getDataLength() < 4) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    NPError result = static_cast<NPError>(reply->getUint16(0));
    const int streamId = reply->getUint16(2);
    delete reply;
    if (result != NPERR_NO_ERROR)
        return result;
    // The browser may have destroyed the instance while we waited.
    if (instance->mRetired)
        return NPERR_INVALID_INSTANCE_ERROR;
    pluginStream* hostStream = new (std::nothrow) pluginStream;
    NPStream* record = hostStream ? new (std::nothrow) NPStream() : nullptr;
    if (!record) {
        delete hostStream;
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    hostStream->mStreamId = streamId;
    record->ndata = hostStream;
    record->url = kEmptyString;
    hostStream->mStream = record;
    instance->insertStream(hostStream);
    *stream = record;
    return NPERR_NO_ERROR;
}

int32_t pluginController::NPN_Write(NPP npp, NPStream* stream, int32_t len, void* buffer)
{
    pluginInstance* instance = liveInstanceOf(npp);
    pluginStream* hostStream = liveStreamOf(stream);
    if (!instance || !hostStream || len < 0 || (len > 0 && !buffer))
        return -1;
    const int32_t n = len > kMaxWriteRequest ? kMaxWriteRequest : len;
    pluginMessage request;
    request.mType = msgNpnWrite;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendInt32(n);
    request.appendDataPtr(buffer, n);
    callHold hold(instance);
    callHold streamHold(hostStream->mInstance, hostStream);
    pluginMessage* reply = ask(request);
    int32_t result = -1;
    if (reply && reply->getDataLength() >= 4)
        result = reply->getInt32(0);
    delete reply;
    return result;
}

NPError pluginController::NPN_DestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    // One that is going already (the browser destroyed it, or an earlier
    // call closed it) is no longer the browser's to hear of.
    pluginStream* hostStream = liveStreamOf(stream);
    if (!hostStream)
        return NPERR_NO_ERROR;
    callHold hold(instance);
    callHold streamHold(hostStream->mInstance, hostStream);
    pluginMessage request;
    request.mType = msgNpnDestroyStream;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(hostStream->mStreamId);
    request.appendUint16(reason);
    pluginMessage* reply = ask(request);
    if (!reply || reply->getDataLength() < 2) {
        delete reply;
        return NPERR_GENERIC_ERROR;
    }
    NPError result = static_cast<NPError>(reply->getUint16(0));
    delete reply;
    // A destroy request served during the wait may have retired the stream
    // already. Another call of the plugin's may still be using it: then it
    // goes when that returns.
    if (!hostStream->mRetired && instance->mStreams &&
        instance->mStreams->isStreamInList(hostStream)) {
        stream->ndata = nullptr;
        instance->deleteStream(hostStream);
    }
    return result;
}

void pluginController::NPN_Status(NPP npp, const char* message)
{
    if (!message)
        return;
    pluginInstance* instance = instanceOf(npp);
    if (instance && instance->mRetired)
        return;
    pluginMessage request;
    request.mType = msgNpnStatus;
    request.appendUint16(instance ? instance->mInstanceId : 1);
    request.appendCStringPtr(message);
    plugin.sendMessage(request);
}

const char* pluginController::NPN_UAgent(NPP npp)
{
    pluginInstance* instance = instanceOf(npp);
    if (instance && instance->mRetired)
        return kEmptyString;
    pluginMessage request;
    request.mType = msgNpnUserAgent;
    request.appendUint16(instance && instance->mInstanceId != -1 ? instance->mInstanceId : 1);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    if (!reply)
        return kEmptyString;
    const int length = reply->getDataLength();
    const char* result = kEmptyString;
    if (length >= 1 && reply->isDataContiguous(0, length)) {
        const char* text = reinterpret_cast<const char*>(reply->getDataPtrOffset(0, nullptr));
        size_t n = strnlen(text, static_cast<size_t>(length));
        delete[] gUserAgent;
        gUserAgent = new (std::nothrow) char[n + 1];
        if (gUserAgent) {
            memcpy(gUserAgent, text, n);
            gUserAgent[n] = '\0';
            result = gUserAgent;
        }
    }
    delete reply;
    return result;
}

void* pluginController::NPN_MemAlloc(uint32_t size)
{
    return malloc(size);
}

void pluginController::NPN_MemFree(void* ptr)
{
    free(ptr);
}

uint32_t pluginController::NPN_MemFlush(uint32_t)
{
    return 0;
}

void pluginController::NPN_ReloadPlugins(NPBool reloadPages)
{
    pluginMessage request;
    request.mType = msgNpnReloadPlugins;
    request.appendUint8(reloadPages ? 1 : 0);
    plugin.sendMessage(request);
}

JRIEnv* pluginController::NPN_GetJavaEnv()
{
    return nullptr;
}

void* pluginController::NPN_GetJavaPeer(NPP)
{
    return nullptr;
}

NPError pluginController::NPN_GetValue(NPP npp, NPNVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPNVxDisplay:
        *static_cast<Display**>(value) = shellWidget ? XtDisplay(shellWidget) : nullptr;
        return NPERR_NO_ERROR;
    case NPNVxtAppContext:
        *static_cast<XtAppContext*>(value) = appContext;
        return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
    case NPNVasdEnabledBool:
    case NPNVisOfflineBool:
        break;
    // The answer is written with the size of the variable the plugin asked
    // for: a pointer-sized store into an NPBool would overrun the caller.
    case NPNVnetscapeWindow:
    case NPNVserviceManager:
    case NPNVDOMElement:
    case NPNVDOMWindow:
    case NPNVWindowNPObject:
    case NPNVPluginElementNPObject:
        *static_cast<void**>(value) = nullptr;
        return NPERR_GENERIC_ERROR;
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool*>(value) = 0;
        return NPERR_GENERIC_ERROR;
    case NPNVToolkit:
        *static_cast<int*>(value) = 0;
        return NPERR_GENERIC_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }

    pluginInstance* instance = liveInstanceOf(npp);
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    pluginMessage request;
    request.mType = msgNpnGetValue;
    request.appendUint16(instance->mInstanceId);
    request.appendUint16(variable);
    callHold hold(instance);
    pluginMessage* reply = ask(request);
    NPError result = NPERR_GENERIC_ERROR;
    if (reply) {
        const int length = reply->getDataLength();
        const int valueLength = reply->getUint16(2);
        if (length >= 4 && length >= valueLength + 4 && reply->isDataContiguous(4, length)) {
            // The three variables are NPBools: copy no more than one byte.
            if (valueLength > 0)
                memcpy(value, reply->getDataPtrOffset(4, nullptr), sizeof(NPBool));
            result = static_cast<NPError>(reply->getUint16(0));
        }
    }
    delete reply;
    return result;
}

NPError pluginController::NPN_SetValue(NPP, NPPVariable, void*)
{
    return NPERR_GENERIC_ERROR;
}

void pluginController::NPN_InvalidateRect(NPP, NPRect*) {}

void pluginController::NPN_InvalidateRegion(NPP, NPRegion) {}

void pluginController::NPN_ForceRedraw(NPP) {}

// --- exported plain entry points ------------------------------------------------
// For libraries that bind the browser functions by name.

KELVO_EXPORT NPError NPN_GetUrl(NPP npp, const char* url, const char* target)
{
    return pluginController::NPN_GetUrl(npp, url, target);
}
KELVO_EXPORT NPError NPN_PostUrl(NPP npp, const char* url, const char* target, uint32_t len,
                                 const char* buf, NPBool file)
{
    return pluginController::NPN_PostUrl(npp, url, target, len, buf, file);
}
KELVO_EXPORT NPError NPN_RequestRead(NPStream* stream, NPByteRange* rangeList)
{
    return pluginController::NPN_RequestRead(stream, rangeList);
}
KELVO_EXPORT NPError NPN_NewStream(NPP npp, NPMIMEType type, const char* target, NPStream** stream)
{
    return pluginController::NPN_NewStream(npp, type, target, stream);
}
KELVO_EXPORT int32_t NPN_Write(NPP npp, NPStream* stream, int32_t len, void* buffer)
{
    return pluginController::NPN_Write(npp, stream, len, buffer);
}
KELVO_EXPORT NPError NPN_DestroyStream(NPP npp, NPStream* stream, NPReason reason)
{
    return pluginController::NPN_DestroyStream(npp, stream, reason);
}
KELVO_EXPORT void NPN_Status(NPP npp, const char* message)
{
    pluginController::NPN_Status(npp, message);
}
KELVO_EXPORT const char* NPN_UAgent(NPP npp)
{
    return pluginController::NPN_UAgent(npp);
}
KELVO_EXPORT void* NPN_MemAlloc(uint32_t size)
{
    return pluginController::NPN_MemAlloc(size);
}
KELVO_EXPORT void NPN_MemFree(void* ptr)
{
    pluginController::NPN_MemFree(ptr);
}
KELVO_EXPORT uint32_t NPN_MemFlush(uint32_t size)
{
    return pluginController::NPN_MemFlush(size);
}
KELVO_EXPORT void NPN_ReloadPlugins(NPBool reloadPages)
{
    pluginController::NPN_ReloadPlugins(reloadPages);
}
KELVO_EXPORT JRIEnv* NPN_GetJavaEnv()
{
    return pluginController::NPN_GetJavaEnv();
}
KELVO_EXPORT void* NPN_GetJavaPeer(NPP npp)
{
    return pluginController::NPN_GetJavaPeer(npp);
}
KELVO_EXPORT NPError NPN_GetUrlNotify(NPP npp, const char* url, const char* target, void* notifyData)
{
    return pluginController::NPN_GetUrlNotify(npp, url, target, notifyData);
}
KELVO_EXPORT NPError NPN_PostUrlNotify(NPP npp, const char* url, const char* target, uint32_t len,
                                       const char* buf, NPBool file, void* notifyData)
{
    return pluginController::NPN_PostUrlNotify(npp, url, target, len, buf, file, notifyData);
}
KELVO_EXPORT NPError NPN_GetValue(NPP npp, NPNVariable variable, void* value)
{
    return pluginController::NPN_GetValue(npp, variable, value);
}
KELVO_EXPORT NPError NPN_SetValue(NPP npp, NPPVariable variable, void* value)
{
    return pluginController::NPN_SetValue(npp, variable, value);
}
KELVO_EXPORT void NPN_InvalidateRect(NPP npp, NPRect* rect)
{
    pluginController::NPN_InvalidateRect(npp, rect);
}
KELVO_EXPORT void NPN_InvalidateRegion(NPP npp, NPRegion region)
{
    pluginController::NPN_InvalidateRegion(npp, region);
}
KELVO_EXPORT void NPN_ForceRedraw(NPP npp)
{
    pluginController::NPN_ForceRedraw(npp);
}
