// What the host does for each of the browser's requests: each function reads
// the request, calls the plugin and writes the answer; the dispatch sends it.
#include "motifwrapper/browserrequests.h"

#include <stdint.h>

#include "wire/protocol.h"

#include "motifwrapper/plugincontroller.h"
#include "motifwrapper/pluginfunctable.h"
#include "motifwrapper/plugininstance.h"
#include "motifwrapper/pluginstream.h"

namespace kelvo {

namespace {

const int kWriteReadyLimit = 204800;

void serveQuit(browserRequest&)
{
    plugin.requestQuit();
}

void serveNew(browserRequest& request)
{
    writeNppNewReply(request.mReply, plugin.createInstance(request.mMessage) != nullptr);
}

void serveDestroy(browserRequest& request)
{
    plugin.destroyInstance(request.mInstanceId, &request);
}

void serveSetWindow(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    request.hold();
    nppSetWindowRequest fields;
    NPError error = NPERR_NO_ERROR;
    if (!instance) {
        error = NPERR_INVALID_INSTANCE_ERROR;
    } else if (!readNppSetWindow(request.mMessage, &fields)) {
        error = NPERR_GENERIC_ERROR;
    } else {
        instance->setWindow(fields.window, 0, 0, static_cast<int>(fields.width),
                            static_cast<int>(fields.height));
    }
    writeNppSetWindowReply(request.mReply, error);
}

void serveNewStream(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    request.hold();
    NPError error = NPERR_NO_ERROR;
    uint16_t stype = NP_NORMAL;
    nppNewStreamView fields;
    const hostReadResult read = readNppNewStream(request.mMessage, &fields);
    if (!instance) {
        error = NPERR_INVALID_INSTANCE_ERROR;
    } else if (read == hostReadTooShort) {
        error = NPERR_INVALID_PARAM;
    } else if (read == hostReadBadStrings) {
        error = NPERR_GENERIC_ERROR;
    } else {
        notifyTokens& tokens = plugin.tokens();
        void* notifyData =
            tokens.ownerOf(fields.notifyData) == instance ? tokens.lookup(fields.notifyData) : nullptr;
        error = instance->newStream(const_cast<char*>(fields.mimeType), fields.streamId,
                                    static_cast<int>(fields.end), static_cast<int>(fields.lastModified),
                                    fields.seekable, fields.url, notifyData, &stype);
    }
    writeNppNewStreamReply(request.mReply, error, streamTypeCode(stype));
}

void serveDestroyStream(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    request.hold();
    NPError result = NPERR_NO_ERROR;
    nppDestroyStreamView fields;
    if (!instance)
        result = NPERR_NO_ERROR;
    else if (!readNppDestroyStream(request.mMessage, &fields))
        result = NPERR_GENERIC_ERROR;
    else
        result = instance->destroyStream(fields.streamId, fields.reason);
    writeNppDestroyStreamReply(request.mReply, result);
}

void serveWriteReady(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    uint16_t streamId = 0;
    pluginStream* stream = instance && readNppWriteReady(request.mMessage, &streamId)
                               ? instance->findBrowserStream(streamId)
                               : nullptr;
    request.hold(stream);
    int32_t result = 0;
    if (stream && NPP_table.writeready) {
        result = NPP_table.writeready(instance->mNpp, stream->mStream);
        if (result > kWriteReadyLimit)
            result = kWriteReadyLimit;
    }
    writeInt32Reply(request.mReply, result);
}

void serveWrite(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    nppWriteView fields;
    const bool complete = readNppWrite(request.mMessage, &fields);
    pluginStream* stream = instance && complete ? instance->findBrowserStream(fields.streamId) : nullptr;
    request.hold(stream);
    int32_t result = -1;
    if (!instance) {
        result = -1;
    } else if (!complete) {
        result = 0;
    } else if (stream && fields.data && NPP_table.write) {
        result = NPP_table.write(instance->mNpp, stream->mStream, fields.offset, fields.count,
                                 const_cast<unsigned char*>(fields.data));
    }
    writeInt32Reply(request.mReply, result);
}

void serveStreamAsFile(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    nppStreamAsFileView fields;
    if (!instance || !readNppStreamAsFile(request.mMessage, &fields))
        return;
    pluginStream* stream = instance->findBrowserStream(fields.streamId);
    if (!stream || !fields.fileName)
        return;
    request.hold(stream);
    if (NPP_table.asfile)
        NPP_table.asfile(instance->mNpp, stream->mStream, fields.fileName);
}

void serveUrlNotify(browserRequest& request)
{
    pluginInstance* instance = request.mInstance;
    nppUrlNotifyView fields;
    if (!instance || !readNppUrlNotify(request.mMessage, &fields) || !fields.url)
        return;
    request.hold();
    notifyTokens& tokens = plugin.tokens();
    const uint32_t token = fields.notifyData;
    void* notifyData = tokens.ownerOf(token) == instance ? tokens.lookup(token) : nullptr;
    if (notifyData)
        tokens.release(token);
    if (NPP_table.urlnotify)
        NPP_table.urlnotify(instance->mNpp, fields.url, urlNotifyReason(fields.reasonCode), notifyData);
}

const browserRequestKind kKinds[] = {
    {msgQuit, serveQuit},
    {msgNppNew, serveNew},
    {msgNppDestroy, serveDestroy},
    {msgNppSetWindow, serveSetWindow},
    {msgNppNewStream, serveNewStream},
    {msgNppDestroyStream, serveDestroyStream},
    {msgNppWriteReady, serveWriteReady},
    {msgNppWrite, serveWrite},
    {msgNppStreamAsFile, serveStreamAsFile},
    {msgNppUrlNotify, serveUrlNotify},
};

} // namespace

browserRequest::browserRequest(pluginMessage& message)
    : mMessage(message), mInstanceId(readInstanceId(message)), mInstance(plugin.findInstanceById(mInstanceId))
{
    mReply.mId = message.mId;
    mReply.mType = msgReturnValue;
}

void browserRequest::hold(pluginStream* stream)
{
    mHold.emplace(mInstance, stream);
}

void browserRequest::answer()
{
    if (mAnswered)
        return;
    mAnswered = true;
    plugin.sendMessage(mReply);
}

const browserRequestKind* findBrowserRequestKind(int type)
{
    for (const browserRequestKind& k : kKinds) {
        if (k.type == type)
            return &k;
    }
    return nullptr;
}

} // namespace kelvo
