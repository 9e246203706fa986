#include "wire/protocol.h"

#include <string.h>

#include "wire/littleendian.h"

namespace kelvo {

namespace {

void put8(byteVector& out, unsigned v) { out.push_back(static_cast<uint8_t>(v)); }

void put16(byteVector& out, unsigned v) { appendLe16(out, v); }

void put32(byteVector& out, uint32_t v) { appendLe32(out, v); }

// Overwrites a u32 placed earlier (positions are known only once the fixed
// fields are laid out).
void set32(byteVector& out, size_t at, uint32_t v) { storeLe32(out.data() + at, v); }

void putString(byteVector& out, const std::string& s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

void putBytes(byteVector& out, const byteVector& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Bounds-checked reads of a received payload: false when the field does not
// lie wholly inside it.
bool get8(const byteVector& in, size_t at, uint8_t* v)
{
    if (at >= in.size())
        return false;
    *v = in[at];
    return true;
}

bool get16(const byteVector& in, size_t at, uint16_t* v)
{
    if (at + 2 > in.size())
        return false;
    *v = loadLe16(in.data() + at);
    return true;
}

bool get32(const byteVector& in, size_t at, uint32_t* v)
{
    if (at + 4 > in.size())
        return false;
    *v = loadLe32(in.data() + at);
    return true;
}

// The NUL-terminated string at `at`; *next is the offset after its NUL.
bool getString(const byteVector& in, size_t at, std::string* s, size_t* next)
{
    if (at >= in.size())
        return false;
    const void* nul = memchr(in.data() + at, 0, in.size() - at);
    if (!nul)
        return false;
    size_t end = static_cast<const uint8_t*>(nul) - in.data();
    s->assign(reinterpret_cast<const char*>(in.data() + at), end - at);
    *next = end + 1;
    return true;
}

// The optional target string that follows a URL or MIME type ending at
// `next`. `position` is the field the host sent, `expected` the value the
// layout demands for a target at `next`; *next moves past the target.
bool getTarget(const byteVector& in, uint32_t position, uint32_t expected, size_t* next,
               std::optional<std::string>* target)
{
    target->reset();
    if (position == 0)
        return true;
    std::string text;
    size_t after = 0;
    if (!getString(in, *next, &text, &after))
        return false;
    *target = text;
    *next = after;
    return position == expected;
}

// A message whose payload has room for `room` bytes from the start.
wireMessage message(int type, size_t room)
{
    wireMessage m{type, {}};
    m.payload.reserve(room);
    return m;
}

// A reply payload with room for `room` bytes.
byteVector replyPayload(size_t room)
{
    byteVector p;
    p.reserve(room);
    return p;
}

} // namespace

std::string messageTypeName(int type)
{
    switch (type) {
    case msgReturnValue: return "msgReturnValue";
    case msgQuit: return "msgQuit";
    case msgContinuation: return "msgContinuation";
    case msgNppDestroy: return "msgNppDestroy";
    case msgNppDestroyStream: return "msgNppDestroyStream";
    case msgNppNew: return "msgNppNew";
    case msgNppNewStream: return "msgNppNewStream";
    case msgNppSetWindow: return "msgNppSetWindow";
    case msgNppStreamAsFile: return "msgNppStreamAsFile";
    case msgNppUrlNotify: return "msgNppUrlNotify";
    case msgNppWrite: return "msgNppWrite";
    case msgNppWriteReady: return "msgNppWriteReady";
    case msgNpnDestroyStream: return "msgNpnDestroyStream";
    case msgNpnGetUrl: return "msgNpnGetUrl";
    case msgNpnGetUrlNotify: return "msgNpnGetUrlNotify";
    case msgNpnGetValue: return "msgNpnGetValue";
    case msgNpnNewStream: return "msgNpnNewStream";
    case msgNpnPostUrl: return "msgNpnPostUrl";
    case msgNpnPostUrlNotify: return "msgNpnPostUrlNotify";
    case msgNpnReloadPlugins: return "msgNpnReloadPlugins";
    case msgNpnRequestRead: return "msgNpnRequestRead";
    case msgNpnStatus: return "msgNpnStatus";
    case msgNpnUserAgent: return "msgNpnUserAgent";
    case msgNpnWrite: return "msgNpnWrite";
    case msgUnset: return "msgUnset";
    default: return "type " + std::to_string(type);
    }
}

// ---------------------------------------------------------------------------
// Browser requests

wireMessage buildQuit() { return message(msgQuit, 0); }

wireMessage buildNppNew(const nppNewRequest& request)
{
    wireMessage m = message(msgNppNew, 64);
    byteVector& p = m.payload;
    const size_t argc = request.parameters.size();
    put16(p, request.mode);
    put16(p, request.instanceId);
    put16(p, static_cast<uint16_t>(argc));
    put32(p, static_cast<uint32_t>(request.savedData.size()));
    const size_t mimeField = p.size();
    put32(p, 0);
    const size_t nameFields = p.size();
    p.resize(p.size() + 4 * argc);
    const size_t valueFields = p.size();
    p.resize(p.size() + 4 * argc);
    const size_t savedField = p.size();
    put32(p, 0);

    // Positions count from the type field, two bytes before the payload.
    set32(p, mimeField, static_cast<uint32_t>(p.size() + 2));
    putString(p, request.mimeType);
    for (size_t i = 0; i < argc; ++i) {
        const auto& name = request.parameters[i].name;
        if (!name)
            continue;
        set32(p, nameFields + 4 * i, static_cast<uint32_t>(p.size() + 2));
        putString(p, *name);
    }
    for (size_t i = 0; i < argc; ++i) {
        const auto& value = request.parameters[i].value;
        if (!value)
            continue;
        set32(p, valueFields + 4 * i, static_cast<uint32_t>(p.size() + 2));
        putString(p, *value);
    }
    if (!request.savedData.empty()) {
        set32(p, savedField, static_cast<uint32_t>(p.size() + 2));
        putBytes(p, request.savedData);
    }
    return m;
}

bool parseNppNewReply(const byteVector& reply, uint16_t* result)
{
    return reply.size() == 2 && get16(reply, 0, result);
}

wireMessage buildNppDestroy(uint16_t instanceId)
{
    wireMessage m = message(msgNppDestroy, 2);
    put16(m.payload, instanceId);
    return m;
}

bool parseNppDestroyReply(const byteVector& reply, byteVector* saved)
{
    uint32_t length = 0;
    saved->clear();
    if (!get32(reply, 0, &length))
        return false;
    const int32_t n = static_cast<int32_t>(length);
    if (n < 0 || reply.size() != 4 + static_cast<size_t>(n))
        return false;
    saved->assign(reply.begin() + 4, reply.end());
    return true;
}

wireMessage buildNppSetWindow(const nppSetWindowRequest& request)
{
    wireMessage m = message(msgNppSetWindow, 22);
    put16(m.payload, request.instanceId);
    put32(m.payload, request.window);
    put32(m.payload, 0);
    put32(m.payload, 0);
    put32(m.payload, request.width);
    put32(m.payload, request.height);
    return m;
}

bool parseNppSetWindow(const byteVector& in, nppSetWindowRequest* r)
{
    return get16(in, 0, &r->instanceId) && get32(in, 2, &r->window) &&
           get32(in, 14, &r->width) && get32(in, 18, &r->height);
}

bool parseNppSetWindowReply(const byteVector& reply, NPError* error)
{
    uint16_t v = 0;
    if (reply.size() != 2 || !get16(reply, 0, &v))
        return false;
    *error = static_cast<NPError>(v);
    return true;
}

wireMessage buildNppNewStream(const nppNewStreamRequest& request)
{
    wireMessage m =
        message(msgNppNewStream, 23 + request.mimeType.size() + request.url.size());
    byteVector& p = m.payload;
    put16(p, request.instanceId);
    put16(p, request.streamId);
    put32(p, request.end);
    put32(p, request.lastModified);
    put8(p, request.seekable ? 1 : 0);
    put32(p, request.notifyData);
    const size_t urlField = p.size();
    put32(p, 0);
    putString(p, request.mimeType);
    set32(p, urlField, static_cast<uint32_t>(p.size() + 2));
    putString(p, request.url);
    return m;
}

bool parseNppNewStreamReply(const byteVector& reply, nppNewStreamReply* result)
{
    uint16_t error = 0;
    if (reply.size() != 3 || !get16(reply, 0, &error))
        return false;
    result->error = static_cast<NPError>(error);
    result->typeCode = reply[2];
    return true;
}

uint16_t urlNotifyCode(NPReason reason)
{
    switch (reason) {
    case NPRES_DONE: return 0;
    case NPRES_USER_BREAK: return 1;
    default: return 2;
    }
}

NPReason urlNotifyReason(uint16_t code)
{
    if (code == 0)
        return NPRES_DONE;
    if (code == 1)
        return NPRES_USER_BREAK;
    return NPRES_NETWORK_ERR;
}

int streamTypeFromCode(uint8_t code)
{
    switch (code) {
    case 1: return NP_ASFILEONLY;
    case 2: return NP_ASFILE;
    case 3: return NP_SEEK;
    default: return NP_NORMAL;
    }
}

wireMessage buildNppWriteReady(uint16_t instanceId, uint16_t streamId)
{
    wireMessage m = message(msgNppWriteReady, 4);
    put16(m.payload, instanceId);
    put16(m.payload, streamId);
    return m;
}

wireMessage buildNppWrite(const nppWriteRequest& request)
{
    wireMessage m = message(msgNppWrite, 12 + request.data.size());
    byteVector& p = m.payload;
    put16(p, request.instanceId);
    put16(p, request.streamId);
    put32(p, static_cast<uint32_t>(request.offset));
    put32(p, static_cast<uint32_t>(request.count ? *request.count
                                                 : static_cast<int32_t>(request.data.size())));
    putBytes(p, request.data);
    return m;
}

bool parseInt32Reply(const byteVector& reply, int32_t* value)
{
    uint32_t v = 0;
    if (reply.size() != 4 || !get32(reply, 0, &v))
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

wireMessage buildNppStreamAsFile(uint16_t instanceId, uint16_t streamId,
                                 const std::string& fileName)
{
    wireMessage m = message(msgNppStreamAsFile, 5 + fileName.size());
    put16(m.payload, instanceId);
    put16(m.payload, streamId);
    putString(m.payload, fileName);
    return m;
}

wireMessage buildNppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason)
{
    wireMessage m = message(msgNppDestroyStream, 6);
    put16(m.payload, instanceId);
    put16(m.payload, streamId);
    put16(m.payload, reason);
    return m;
}

bool parseNppDestroyStreamReply(const byteVector& reply, uint16_t* error)
{
    return reply.size() == 2 && get16(reply, 0, error);
}

wireMessage buildNppUrlNotify(const nppUrlNotifyRequest& request)
{
    wireMessage m = message(msgNppUrlNotify, 9 + request.url.size());
    put16(m.payload, request.instanceId);
    put16(m.payload, request.reasonCode);
    put32(m.payload, request.notifyData);
    putString(m.payload, request.url);
    return m;
}

// ---------------------------------------------------------------------------
// Host requests

bool parseNpnGetUrl(const byteVector& in, npnGetUrl* r)
{
    size_t next = 0;
    if (!get16(in, 0, &r->instanceId) || !get32(in, 2, &r->targetPosition) ||
        !getString(in, 6, &r->url, &next))
        return false;
    const uint32_t expected = static_cast<uint32_t>(r->url.size() + 9);
    return getTarget(in, r->targetPosition, expected, &next, &r->target) && next == in.size();
}

bool parseNpnPostUrl(const byteVector& in, npnPostUrl* r)
{
    size_t next = 0;
    if (!get16(in, 0, &r->instanceId) || !get8(in, 2, &r->fileFlag) ||
        !get32(in, 3, &r->targetPosition) || !get32(in, 7, &r->dataPosition) ||
        !get32(in, 11, &r->length) || !getString(in, 15, &r->url, &next))
        return false;
    const size_t u = r->url.size();
    if (!getTarget(in, r->targetPosition, static_cast<uint32_t>(u + 18), &next, &r->target))
        return false;
    const size_t t = r->target ? r->target->size() + 1 : 0;
    if (next > in.size())
        return false;
    r->data.assign(in.begin() + next, in.end());
    return r->fileFlag <= 1 && r->dataPosition == u + t + 18 && r->length == r->data.size();
}

bool parseNpnGetUrlNotify(const byteVector& in, npnGetUrlNotify* r)
{
    size_t next = 0;
    if (!get16(in, 0, &r->instanceId) || !get32(in, 2, &r->notifyData) ||
        !get32(in, 6, &r->targetPosition) || !getString(in, 10, &r->url, &next))
        return false;
    const uint32_t expected = static_cast<uint32_t>(r->url.size() + 11);
    return getTarget(in, r->targetPosition, expected, &next, &r->target) && next == in.size();
}

bool parseNpnPostUrlNotify(const byteVector& in, npnPostUrlNotify* r)
{
    size_t next = 0;
    if (!get16(in, 0, &r->instanceId) || !get32(in, 2, &r->notifyData) ||
        !get32(in, 6, &r->targetPosition) || !get32(in, 10, &r->length) ||
        !get8(in, 14, &r->fileFlag) || !get32(in, 15, &r->dataPosition) ||
        !getString(in, 19, &r->url, &next))
        return false;
    const size_t u = r->url.size();
    if (!getTarget(in, r->targetPosition, static_cast<uint32_t>(u + 20), &next, &r->target))
        return false;
    const size_t t = r->target ? r->target->size() + 1 : 0;
    if (next > in.size())
        return false;
    r->data.assign(in.begin() + next, in.end());
    return r->fileFlag <= 1 && r->dataPosition == u + t + 20 && r->length == r->data.size();
}

bool parseNpnRequestRead(const byteVector& in, npnRequestRead* r)
{
    uint16_t count = 0;
    r->ranges.clear();
    if (!get16(in, 0, &r->instanceId) || !get16(in, 2, &r->streamId) || !get16(in, 4, &count))
        return false;
    for (size_t k = 0; k < count; ++k) {
        uint32_t offset = 0;
        npnByteRange range;
        if (!get32(in, 6 + 8 * k, &offset) || !get32(in, 10 + 8 * k, &range.length))
            return false;
        range.offset = static_cast<int32_t>(offset);
        r->ranges.push_back(range);
    }
    return in.size() == 6 + 8 * static_cast<size_t>(count);
}

bool parseNpnNewStream(const byteVector& in, npnNewStream* r)
{
    size_t next = 0;
    if (!get16(in, 0, &r->instanceId) || !get32(in, 2, &r->targetPosition) ||
        !getString(in, 6, &r->mimeType, &next))
        return false;
    const uint32_t expected = static_cast<uint32_t>(r->mimeType.size() + 7);
    return getTarget(in, r->targetPosition, expected, &next, &r->target) && next == in.size();
}

bool parseNpnWriteFields(const byteVector& in, npnWrite* r)
{
    uint32_t count = 0;
    r->data.clear();
    if (!get16(in, 0, &r->instanceId) || !get16(in, 2, &r->streamId) || !get32(in, 4, &count))
        return false;
    r->count = static_cast<int32_t>(count);
    return r->count >= 0 && in.size() - 8 == static_cast<size_t>(r->count);
}

bool parseNpnWrite(const byteVector& in, npnWrite* r)
{
    const bool ok = parseNpnWriteFields(in, r);
    if (in.size() >= 8)
        r->data.assign(in.begin() + 8, in.end());
    return ok;
}

bool parseNpnDestroyStream(const byteVector& in, npnDestroyStream* r)
{
    uint16_t reason = 0;
    if (!get16(in, 0, &r->instanceId) || !get16(in, 2, &r->streamId) || !get16(in, 4, &reason))
        return false;
    r->reason = static_cast<int16_t>(reason);
    return in.size() == 6;
}

bool parseNpnStatus(const byteVector& in, npnStatus* r)
{
    size_t next = 0;
    return get16(in, 0, &r->instanceId) && getString(in, 2, &r->message, &next) &&
           next == in.size();
}

bool parseNpnUserAgent(const byteVector& in, npnUserAgent* r)
{
    return get16(in, 0, &r->instanceId) && in.size() == 2;
}

bool parseNpnGetValue(const byteVector& in, npnGetValue* r)
{
    return get16(in, 0, &r->instanceId) && get16(in, 2, &r->variable) && in.size() == 4;
}

bool parseNpnReloadPlugins(const byteVector& in, npnReloadPlugins* r)
{
    uint8_t flag = 0;
    if (!get8(in, 0, &flag))
        return false;
    r->reloadPages = flag != 0;
    return in.size() == 1 && flag <= 1;
}

byteVector buildNpErrorReply(NPError error)
{
    byteVector p = replyPayload(2);
    put16(p, static_cast<uint16_t>(error));
    return p;
}

byteVector buildNpnNewStreamReply(NPError error, uint16_t streamId)
{
    byteVector p = replyPayload(4);
    put16(p, static_cast<uint16_t>(error));
    put16(p, streamId);
    return p;
}

byteVector buildNpnWriteReply(int32_t taken)
{
    byteVector p = replyPayload(4);
    put32(p, static_cast<uint32_t>(taken));
    return p;
}

byteVector buildNpnUserAgentReply(const std::string& text)
{
    byteVector p = replyPayload(text.size() + 1);
    putString(p, text);
    return p;
}

byteVector buildNpnGetValueReply(NPError error, const byteVector& value)
{
    byteVector p = replyPayload(4 + value.size());
    put16(p, static_cast<uint16_t>(error));
    put16(p, static_cast<uint16_t>(value.size()));
    putBytes(p, value);
    return p;
}

// ---------------------------------------------------------------------------
// The host's half: reading browser requests and replies out of a received
// pluginMessage, writing host requests and replies into one.

namespace {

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

// The URL, then the target when there is one.
bool appendUrlAndTarget(pluginMessage& request, const char* url, const char* target)
{
    bool ok = request.appendCStringPtr(url);
    if (target)
        ok = request.appendCStringPtr(target) && ok;
    return ok;
}

} // namespace

int readInstanceId(pluginMessage& message)
{
    return message.getDataLength() >= 2 ? message.getUint16(0) : -1;
}

bool readNppNew(pluginMessage& message, nppNewView* view)
{
    const int length = message.getDataLength();
    view->mode = static_cast<uint16_t>(message.getUint16(0));
    view->instanceId = static_cast<uint16_t>(message.getUint16(2));
    view->argc = message.getInt16(4);
    view->mimeType = nullptr;
    view->savedData = nullptr;
    view->savedLength = 0;
    const long mimeOffset = positionToOffset(message.getUint32(10));
    if (view->argc >= 0 && mimeOffset >= 0 &&
        message.isDataContiguous(static_cast<int>(mimeOffset), length))
        view->mimeType = stringAt(message, mimeOffset);
    if (!view->mimeType)
        return false;
    const long savedOffset = positionToOffset(message.getUint32(14 + 8 * view->argc));
    int available = 0;
    unsigned char* savedBytes =
        savedOffset >= 0 ? message.getDataPtrOffset(static_cast<unsigned int>(savedOffset), &available)
                         : nullptr;
    if (savedBytes) {
        const uint32_t announced = message.getUint32(6);
        view->savedData = savedBytes;
        view->savedLength = announced < static_cast<uint32_t>(available)
                                ? static_cast<int32_t>(announced)
                                : available;
    }
    return true;
}

void readNppNewParameter(pluginMessage& message, int argc, int index, const char** name,
                         const char** value)
{
    *name = stringAt(message, positionToOffset(message.getUint32(14 + 4 * index)));
    const uint32_t valuePosition = message.getUint32(14 + 4 * argc + 4 * index);
    *value = valuePosition == 0 ? nullptr : stringAt(message, positionToOffset(valuePosition));
}

bool writeNppNewReply(pluginMessage& reply, bool made)
{
    return reply.appendUint16(made ? 0 : 1);
}

bool writeNppDestroyReply(pluginMessage& reply, const void* saved, int32_t length)
{
    if (!saved || length <= 0)
        return reply.appendInt32(0);
    return reply.appendInt32(length) && reply.appendDataPtr(saved, length);
}

bool readNppSetWindow(pluginMessage& message, nppSetWindowRequest* request)
{
    if (message.getDataLength() <= 21)
        return false;
    request->instanceId = static_cast<uint16_t>(message.getUint16(0));
    request->window = message.getUint32(2);
    request->width = message.getUint32(14);
    request->height = message.getUint32(18);
    return true;
}

bool writeNppSetWindowReply(pluginMessage& reply, NPError error)
{
    return reply.appendInt16(error);
}

uint8_t streamTypeCode(uint16_t stype)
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

hostReadResult readNppNewStream(pluginMessage& message, nppNewStreamView* view)
{
    const int length = message.getDataLength();
    const uint32_t urlPosition = message.getUint32(17);
    view->mimeType = nullptr;
    view->url = nullptr;
    if (length < 21 || urlPosition >= static_cast<uint32_t>(length))
        return hostReadTooShort;
    view->instanceId = static_cast<uint16_t>(message.getUint16(0));
    view->streamId = static_cast<uint16_t>(message.getUint16(2));
    view->end = message.getUint32(4);
    view->lastModified = message.getUint32(8);
    view->seekable = message.getUint8(12) != 0;
    view->notifyData = message.getUint32(13);
    const long urlOffset = positionToOffset(urlPosition);
    if (urlOffset >= 0 && message.isDataContiguous(21, static_cast<int>(urlOffset)) &&
        message.isDataContiguous(static_cast<int>(urlOffset), length)) {
        view->url = stringAt(message, urlOffset);
        view->mimeType = stringAt(message, 21);
    }
    return view->url && view->mimeType ? hostReadComplete : hostReadBadStrings;
}

bool writeNppNewStreamReply(pluginMessage& reply, NPError error, uint8_t typeCode)
{
    return reply.appendInt16(error) && reply.appendUint8(typeCode);
}

bool readNppWriteReady(pluginMessage& message, uint16_t* streamId)
{
    if (message.getDataLength() <= 3)
        return false;
    *streamId = static_cast<uint16_t>(message.getUint16(2));
    return true;
}

bool readNppWrite(pluginMessage& message, nppWriteView* view)
{
    const int length = message.getDataLength();
    view->data = nullptr;
    if (length <= 11)
        return false;
    view->instanceId = static_cast<uint16_t>(message.getUint16(0));
    view->streamId = static_cast<uint16_t>(message.getUint16(2));
    view->offset = message.getInt32(4);
    int available = 0;
    unsigned char* data = message.getDataPtrOffset(12, &available);
    if (data && available >= length - 12)
        view->data = data;
    view->count = message.getInt32(8);
    if (view->count > length - 12)
        view->count = length - 12;
    return true;
}

bool writeInt32Reply(pluginMessage& reply, int32_t value)
{
    return reply.appendInt32(value);
}

bool readNppStreamAsFile(pluginMessage& message, nppStreamAsFileView* view)
{
    const int length = message.getDataLength();
    view->fileName = nullptr;
    if (length <= 4)
        return false;
    view->instanceId = static_cast<uint16_t>(message.getUint16(0));
    view->streamId = static_cast<uint16_t>(message.getUint16(2));
    if (message.isDataContiguous(4, length))
        view->fileName = stringAt(message, 4);
    return true;
}

bool readNppDestroyStream(pluginMessage& message, nppDestroyStreamView* view)
{
    if (message.getDataLength() <= 5)
        return false;
    view->instanceId = static_cast<uint16_t>(message.getUint16(0));
    view->streamId = static_cast<uint16_t>(message.getUint16(2));
    view->reason = static_cast<int16_t>(message.getUint16(4));
    return true;
}

bool writeNppDestroyStreamReply(pluginMessage& reply, int error)
{
    return reply.appendUint16(error);
}

bool readNppUrlNotify(pluginMessage& message, nppUrlNotifyView* view)
{
    const int length = message.getDataLength();
    view->url = nullptr;
    if (length < 9)
        return false;
    view->instanceId = static_cast<uint16_t>(message.getUint16(0));
    view->reasonCode = static_cast<uint16_t>(message.getUint16(2));
    view->notifyData = message.getUint32(4);
    if (message.isDataContiguous(8, length))
        view->url = stringAt(message, 8);
    return true;
}

bool writeNpnGetUrl(pluginMessage& request, uint16_t instanceId, const char* url,
                    const char* target)
{
    const int u = static_cast<int>(strlen(url));
    request.mType = msgNpnGetUrl;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint32(target ? u + 9 : 0) && ok;
    return appendUrlAndTarget(request, url, target) && ok;
}

NPError readNpnGetUrlReply(pluginMessage& reply)
{
    return static_cast<NPError>(reply.getUint16(0));
}

bool writeNpnPostUrl(pluginMessage& request, uint16_t instanceId, const char* url,
                     const char* target, uint32_t length, const void* data, bool file)
{
    const int u = static_cast<int>(strlen(url));
    const int t = target ? static_cast<int>(strlen(target)) + 1 : 0;
    request.mType = msgNpnPostUrl;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint8(file ? 1 : 0) && ok;
    ok = request.appendUint32(target ? u + 18 : 0) && ok;
    ok = request.appendUint32(u + t + 18) && ok;
    ok = request.appendUint32(static_cast<int>(length)) && ok;
    ok = appendUrlAndTarget(request, url, target) && ok;
    return request.appendDataPtr(data, static_cast<int>(length)) && ok;
}

bool readNpErrorReply(pluginMessage& reply, NPError* error)
{
    if (reply.getDataLength() < 2)
        return false;
    *error = static_cast<NPError>(reply.getUint16(0));
    return true;
}

bool writeNpnGetUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData,
                          const char* url, const char* target)
{
    const int u = static_cast<int>(strlen(url));
    request.mType = msgNpnGetUrlNotify;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint32(static_cast<int>(notifyData)) && ok;
    ok = request.appendUint32(target ? u + 11 : 0) && ok;
    return appendUrlAndTarget(request, url, target) && ok;
}

bool writeNpnPostUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData,
                           const char* url, const char* target, uint32_t length,
                           const void* data, bool file)
{
    const int u = static_cast<int>(strlen(url));
    const int t = target ? static_cast<int>(strlen(target)) + 1 : 0;
    request.mType = msgNpnPostUrlNotify;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint32(static_cast<int>(notifyData)) && ok;
    ok = request.appendUint32(target ? u + 20 : 0) && ok;
    ok = request.appendUint32(static_cast<int>(length)) && ok;
    ok = request.appendUint8(file ? 1 : 0) && ok;
    ok = request.appendUint32(u + t + 20) && ok;
    ok = appendUrlAndTarget(request, url, target) && ok;
    return request.appendDataPtr(data, static_cast<int>(length)) && ok;
}

bool writeNpnRequestRead(pluginMessage& request, uint16_t instanceId, uint16_t streamId,
                         int count, const NPByteRange* ranges)
{
    request.mType = msgNpnRequestRead;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint16(streamId) && ok;
    ok = request.appendUint16(count) && ok;
    int written = 0;
    for (const NPByteRange* r = ranges; r && written < count; r = r->next, ++written) {
        ok = request.appendInt32(r->offset) && ok;
        ok = request.appendUint32(static_cast<int>(r->length)) && ok;
    }
    return ok;
}

bool readNpnRequestReadReply(pluginMessage& reply, NPError* error)
{
    if (reply.getDataLength() != 2)
        return false;
    *error = static_cast<NPError>(reply.getUint16(0));
    return true;
}

bool writeNpnNewStream(pluginMessage& request, uint16_t instanceId, const char* mimeType,
                       const char* target)
{
    const int m = static_cast<int>(strlen(mimeType));
    request.mType = msgNpnNewStream;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint32(target ? m + 7 : 0) && ok;
    return appendUrlAndTarget(request, mimeType, target) && ok;
}

bool readNpnNewStreamReply(pluginMessage& reply, NPError* error, uint16_t* streamId)
{
    if (reply.getDataLength() < 4)
        return false;
    *error = static_cast<NPError>(reply.getUint16(0));
    *streamId = static_cast<uint16_t>(reply.getUint16(2));
    return true;
}

bool writeNpnWrite(pluginMessage& request, uint16_t instanceId, uint16_t streamId, int32_t count,
                   const void* data)
{
    request.mType = msgNpnWrite;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint16(streamId) && ok;
    ok = request.appendInt32(count) && ok;
    return request.appendDataPtr(data, count) && ok;
}

bool readNpnWriteReply(pluginMessage& reply, int32_t* taken)
{
    if (reply.getDataLength() < 4)
        return false;
    *taken = reply.getInt32(0);
    return true;
}

bool writeNpnDestroyStream(pluginMessage& request, uint16_t instanceId, uint16_t streamId,
                           uint16_t reason)
{
    request.mType = msgNpnDestroyStream;
    bool ok = request.appendUint16(instanceId);
    ok = request.appendUint16(streamId) && ok;
    return request.appendUint16(reason) && ok;
}

bool writeNpnStatus(pluginMessage& request, uint16_t instanceId, const char* text)
{
    request.mType = msgNpnStatus;
    bool ok = request.appendUint16(instanceId);
    return request.appendCStringPtr(text) && ok;
}

bool writeNpnUserAgent(pluginMessage& request, uint16_t instanceId)
{
    request.mType = msgNpnUserAgent;
    return request.appendUint16(instanceId);
}

bool readNpnUserAgentReply(pluginMessage& reply, const char** text, size_t* length)
{
    const int n = reply.getDataLength();
    if (n < 1 || !reply.isDataContiguous(0, n))
        return false;
    *text = reinterpret_cast<const char*>(reply.getDataPtrOffset(0, nullptr));
    *length = strnlen(*text, static_cast<size_t>(n));
    return true;
}

bool writeNpnGetValue(pluginMessage& request, uint16_t instanceId, uint16_t variable)
{
    request.mType = msgNpnGetValue;
    bool ok = request.appendUint16(instanceId);
    return request.appendUint16(variable) && ok;
}

bool readNpnGetValueReply(pluginMessage& reply, NPError* error, const unsigned char** value,
                          int* valueLength)
{
    const int length = reply.getDataLength();
    const int n = reply.getUint16(2);
    if (length < 4 || length < n + 4 || !reply.isDataContiguous(4, length))
        return false;
    *error = static_cast<NPError>(reply.getUint16(0));
    *valueLength = n;
    *value = n > 0 ? reply.getDataPtrOffset(4, nullptr) : nullptr;
    return true;
}

bool writeNpnReloadPlugins(pluginMessage& request, bool reloadPages)
{
    request.mType = msgNpnReloadPlugins;
    return request.appendUint8(reloadPages ? 1 : 0);
}

}  // namespace kelvo
