// The plugin controller: loading the library, and making and taking apart
// instances. The message pump, with the dispatch of the browser's requests
// and the waits for its replies, is in messagepump.cpp; the requests
// themselves in browserrequests.cpp; the calls the plugin makes to the
// browser in browsercalls.cpp.
#include "motifwrapper/plugincontroller.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "libraryimports/libraryimports.h"
#include "wire/protocol.h"

#include "motifwrapper/asynccallqueue.h"
#include "motifwrapper/browserrequests.h"
#include "motifwrapper/callhold.h"
#include "motifwrapper/delayedactionhandler.h"
#include "motifwrapper/glibloop.h"
#include "motifwrapper/gtktoolkit.h"
#include "motifwrapper/hostassert.h"
#include "motifwrapper/laterbrowserfuncs.h"
#include "motifwrapper/motifglue.h"
#include "motifwrapper/npprecords.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"

namespace kelvo {

namespace {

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
#define KELVO_BROWSER_FUNCTION(name, returnType, parameters, arguments, slot) mBrowserFuncs.slot = name;
#include "motifwrapper/browserfunctionlist.h"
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
    libraryImports imports;
    if (!path || !imports.read(path) || !imports.glib())
        return;
    if (!glibMainLoop.load())
        return;
    if (imports.gtk2())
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
        unload(false);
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
    const bool initialised = init(&mBrowserFuncs, &NPP_table) == NPERR_NO_ERROR;
    if (initialised && NPP_table.newp)
        return true;
    // Refused: it failed to initialise, or without newp it could never make
    // an instance.
    unload(initialised);
    return false;
}

void pluginController::unload(bool initialised)
{
    NP_ShutdownFunc shutdown =
        initialised ? reinterpret_cast<NP_ShutdownFunc>(dlsym(mLibrary, "NP_Shutdown")) : nullptr;
    if (shutdown)
        shutdown();
    dlclose(mLibrary);
    mLibrary = nullptr;
}

void pluginController::close()
{
    if (!mLibrary)
        return;
    // Quits wait for the stack to unwind (requestQuit), so no call holds an
    // instance here and each one hears NPP_Destroy, newest first. One that
    // is held all the same (the plugin ends the process from inside a call)
    // is only retired, unless it is inside its NPP_Destroy: that one has
    // been told.
    while (pluginInstance* head = mInstances) {
        if (head->mHolds > 0 && !head->mDestroying)
            retireInstance(head);
        else
            endInstance(head, nullptr);
    }
    unload(true);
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

void pluginController::unlinkInstance(pluginInstance* instance)
{
    if (mInstances == instance) {
        mInstances = instance->mNext;
    } else {
        pluginInstance* before = mInstances;
        while (before && before->mNext != instance)
            before = before->mNext;
        if (!before)
            return;
        before->dropNext();
    }
    instance->mNext = nullptr;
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
    // The browser has had its answer already, so saved data go nowhere.
    if (--instance->mHolds == 0 && instance->mRetired && !instance->mDestroying)
        endInstance(instance, nullptr);
}

// Record and buffer both come from the plugin's NPN_MemAlloc.
static void freeSavedData(NPSavedData* saved)
{
    if (!saved)
        return;
    pluginController::NPN_MemFree(saved->buf);
    pluginController::NPN_MemFree(saved);
}

void pluginController::endInstance(pluginInstance* instance, browserRequest* request)
{
    NPSavedData* saved = nullptr;
    if (instance->mMade && !instance->mDestroying) {
        instance->mDestroying = true;
        callHold hold(instance);
        if (NPP_table.destroy)
            NPP_table.destroy(instance->mNpp, &saved);
    }
    instance->mDestroying = true;
    // Off the list already when retired, or when a destroy of the same id
    // was served during its NPP_Destroy.
    unlinkInstance(instance);
    delete instance;
    if (request) {
        writeNppDestroyReply(request->mReply, saved ? saved->buf : nullptr, saved ? saved->len : 0);
        // Before the saved data go: the answer points into them.
        request->answer();
    }
    freeSavedData(saved);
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
    pluginInstance* self = new (std::nothrow) pluginInstance;
    if (!self)
        return nullptr;
    // On the list from here on, so that every way out below goes through
    // endInstance.
    self->mNext = mInstances;
    mInstances = self;
    NPP npp = instanceRecords.take();
    self->mNpp = npp;

    nppNewView fields;
    const bool readable = readNppNew(message, &fields) && npp;
    self->mInstanceId = fields.instanceId;
    const int argc = fields.argc;
    const char** names = readable ? new (std::nothrow) const char*[argc + 1] : nullptr;
    const char** values = names ? new (std::nothrow) const char*[argc + 1] : nullptr;
    if (!values) {
        delete[] names;
        endInstance(self, nullptr);
        return nullptr;
    }
    npp->ndata = self;
    npp->pdata = nullptr;

    for (int i = 0; i < argc; ++i)
        readNppNewParameter(message, argc, i, &names[i], &values[i]);

    // The plugin may read at most the saved bytes that really follow the
    // saved-data position in this message.
    NPSavedData saved;
    saved.len = fields.savedLength;
    saved.buf = const_cast<unsigned char*>(fields.savedData);

    self->setParameters(argc, names, values);
    HOST_ASSERT(argc == self->getArgc());
    delete[] names;
    delete[] values;

    NPError result;
    bool retired;
    {
        callHold hold(self);
        result = NPP_table.newp(const_cast<char*>(fields.mimeType), npp, fields.mode,
                                static_cast<int16_t>(argc), self->mArgn, self->mArgv, &saved);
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
    endInstance(self, nullptr);
    return nullptr;
}

void pluginController::destroyInstance(int id, browserRequest* request)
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
    if (instance) {
        endInstance(instance, request);
    } else if (request) {
        writeNppDestroyReply(request->mReply, nullptr, 0);
        request->answer();
    }
}

} // namespace kelvo
