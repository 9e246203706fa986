/*
 * Converts NPAPI requests and replies to and from payload bytes, for both ends of the connection.
 * The browser's half works on byte vectors and copies what it parses; the host's half works on
 * pluginMessage chains, and its views point into the message, which must outlive them. Both take
 * offsets and field order from the same layouts, so a field list here has to match its layout and
 * its counterpart in the other half. Strings and data are found through position fields, which are
 * payload offsets plus a bias that depends on the message type; 0 marks an absent optional part.
 */
#include "wire/protocol.h"

#include <string.h>

#include "wire/fieldsequence.h"
#include "wire/littleendian.h"
#include "wire/messagelayout.h"

namespace kelvo {

namespace {

using namespace fieldSequence;
using messageTable::kPositionBytes;
using messageTable::kRangeBytes;
using messageTable::kRangeLength;
using messageTable::kRangeOffset;

// Stores a field at its offset in a payload laid out that far.
void set16(byteVector& out, size_t at, unsigned v)
{
    storeLe16(out.data() + at, v);
}

void set32(byteVector& out, size_t at, uint32_t v)
{
    storeLe32(out.data() + at, v);
}

// The position field's value for what starts at payload offset `at`.
template <int type>
uint32_t positionOf(size_t at)
{
    // positionToOffset takes the same bias off again, so the two must change together.
    return static_cast<uint32_t>(at + messageTable::positionBias(type));
}

// The position a layout demands for what follows the string that starts at
// payload offset `at` and is `length` bytes long without its NUL.
template <int type>
uint32_t positionAfter(size_t at, size_t length)
{
    // The extra 1 is the NUL: a string of 5 characters at offset 10 ends with its NUL at 15, so
    // the next part starts at 16.
    return positionOf<type>(at + length + 1);
}

// The NUL-terminated string at `at`; *next is the offset after its NUL.
bool getString(const byteVector& in, size_t at, std::string* s, size_t* next)
{
    // Checked first because in.size() - at is unsigned and would wrap for an offset past the end.
    if (at >= in.size())
        return false;
    // The search stops at the end of the payload, so a string without its NUL is refused instead
    // of being read on into other memory.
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
    // No target was sent: *next stays where it is, and whatever follows is expected right after
    // the first string.
    if (position == 0)
        return true;
    std::string text;
    size_t after = 0;
    if (!getString(in, *next, &text, &after))
        return false;
    *target = text;
    *next = after;
    // The position is compared last, so after a mismatch the target is already filled in although
    // the result is false.
    return position == expected;
}

// A message whose payload has room for `room` bytes from the start and
// holds `fixed` zero bytes, where its fixed fields are then stored.
wireMessage message(int type, size_t fixed, size_t room)
{
    wireMessage m{type, {}};
    // Only saves reallocations; the payload may still grow past room.
    m.payload.reserve(room);
    // The zeros matter: a position field that is never stored stays 0, which readers take as
    // absent.
    m.payload.assign(fixed, 0);
    return m;
}

} // namespace

// A type that is not in the table still gets a readable name, for example "type 999" for 999.
std::string messageTypeName(int type)
{
    const messageTable::messageRow* row = messageTable::find(type);
    return row ? row->name : "type " + std::to_string(type);
}

// ---------------------------------------------------------------------------
// Browser requests

wireMessage buildQuit()
{
    return message(msgQuit, 0, 0);
}

// The fixed part is laid out at full size first, then each string is appended and its position
// stored back into the zeroed fields. With two parameters the position slots are name 0, name 1,
// value 0, value 1, saved data; readNppNew and readNppNewParameter compute the same slots.
wireMessage buildNppNew(const nppNewRequest& request)
{
    namespace L = layout::msgNppNew;
    const size_t argc = request.parameters.size();
    // The fixed fields, then a name and a value position per parameter and
    // the saved data's position; the strings and saved bytes follow.
    const size_t valueFields = L::namePositions + kPositionBytes * argc;
    const size_t savedField = valueFields + kPositionBytes * argc;
    wireMessage m = message(msgNppNew, savedField + kPositionBytes, 64);
    byteVector& p = m.payload;
    set16(p, L::mode, request.mode);
    set16(p, L::instanceId, request.instanceId);
    // The count field has 16 bits, so a request can describe at most 65535 parameters.
    set16(p, L::argc, static_cast<uint16_t>(argc));
    set32(p, L::savedLength, static_cast<uint32_t>(request.savedData.size()));

    // p.size() is the start of the string only until the string is appended, so the position is
    // stored first. The same order holds for each part below.
    set32(p, L::mimePosition, positionOf<msgNppNew>(p.size()));
    putString(p, request.mimeType);
    for (size_t i = 0; i < argc; ++i) {
        const auto& name = request.parameters[i].name;
        // A missing name keeps position 0 and adds no bytes, whereas an empty one gets a position
        // and a lone NUL.
        if (!name)
            continue;
        set32(p, L::namePositions + kPositionBytes * i, positionOf<msgNppNew>(p.size()));
        putString(p, *name);
    }
    // Values follow in a loop of their own, so that all names lie before all values in the
    // payload.
    for (size_t i = 0; i < argc; ++i) {
        const auto& value = request.parameters[i].value;
        if (!value)
            continue;
        set32(p, valueFields + kPositionBytes * i, positionOf<msgNppNew>(p.size()));
        putString(p, *value);
    }
    // Without saved data both its length and its position stay 0.
    if (!request.savedData.empty()) {
        set32(p, savedField, positionOf<msgNppNew>(p.size()));
        putBytes(p, request.savedData);
    }
    return m;
}

// The size must match exactly; a reply with extra bytes is refused like a short one.
bool parseNppNewReply(const byteVector& reply, uint16_t* result)
{
    return reply.size() == layout::msgNppNew::reply::fixedBytes && getReplyFields<msgNppNew>(reply, result);
}

wireMessage buildNppDestroy(uint16_t instanceId)
{
    return buildRequest<msgNppDestroy>(layout::msgNppDestroy::fixedBytes, instanceId);
}

// Succeeds with an empty vector when the plugin saved nothing. Because saved is cleared first, old
// contents do not survive a failure either.
bool parseNppDestroyReply(const byteVector& reply, byteVector* saved)
{
    namespace R = layout::msgNppDestroy::reply;
    uint32_t length = 0;
    saved->clear();
    if (!get32(reply, R::savedLength, &length))
        return false;
    const int32_t n = static_cast<int32_t>(length);
    // The sign is tested before the cast, since a negative length would become a huge size_t. The
    // data must then fill the rest of the reply exactly.
    if (n < 0 || reply.size() != R::saved + static_cast<size_t>(n))
        return false;
    saved->assign(reply.begin() + R::saved, reply.end());
    return true;
}

// The skipped field between window and width is ignored by parseNppSetWindow and readNppSetWindow
// too, but it must stay in the list so that width and height land at their own offsets.
wireMessage buildNppSetWindow(const nppSetWindowRequest& request)
{
    return buildRequest<msgNppSetWindow>(layout::msgNppSetWindow::fixedBytes, request.instanceId,
                                         request.window, skipField{}, request.width, request.height);
}

bool parseNppSetWindow(const byteVector& in, nppSetWindowRequest* r)
{
    return getRequestFields<msgNppSetWindow>(in, &r->instanceId, &r->window, kSkip, &r->width, &r->height);
}

bool parseNppSetWindowReply(const byteVector& reply, NPError* error)
{
    return reply.size() == layout::msgNppSetWindow::reply::fixedBytes &&
           getReplyFields<msgNppSetWindow>(reply, error);
}

wireMessage buildNppNewStream(const nppNewStreamRequest& request)
{
    namespace L = layout::msgNppNewStream;
    // The URL follows the MIME type directly, so its position is known before anything is written.
    // For "text/html", 9 characters, the URL starts 10 bytes after the start of the MIME type.
    const uint32_t urlPosition = positionAfter<msgNppNewStream>(L::mimeType, request.mimeType.size());
    // The 2 makes room for the NULs of both strings.
    return buildRequest<msgNppNewStream>(L::fixedBytes + 2 + request.mimeType.size() + request.url.size(),
                                         request.instanceId, request.streamId, request.end,
                                         request.lastModified, request.seekable ? 1 : 0, request.notifyData,
                                         urlPosition, request.mimeType, request.url);
}

// The stream type arrives as a small code, not as the NPAPI constant; nppNewStreamReply::stype
// translates it.
bool parseNppNewStreamReply(const byteVector& reply, nppNewStreamReply* result)
{
    return reply.size() == layout::msgNppNewStream::reply::fixedBytes &&
           getReplyFields<msgNppNewStream>(reply, &result->error, &result->typeCode);
}

namespace {

// The NPAPI stream type of each stream type code, the code being the index.
const uint16_t kStreamTypeOfCode[] = {NP_NORMAL, NP_ASFILEONLY, NP_ASFILE, NP_SEEK};

} // namespace

// Code 2 gives NP_ASFILE, while a code outside the table, such as 9, falls back to NP_NORMAL.
int streamTypeFromCode(uint8_t code)
{
    return code < sizeof kStreamTypeOfCode / sizeof kStreamTypeOfCode[0] ? kStreamTypeOfCode[code] : NP_NORMAL;
}

// The reverse of streamTypeFromCode. An unknown type gives 0, the code of NP_NORMAL, so both
// directions share one fallback.
uint8_t streamTypeCode(uint16_t stype)
{
    for (uint8_t code = 0; code < sizeof kStreamTypeOfCode / sizeof kStreamTypeOfCode[0]; ++code) {
        if (kStreamTypeOfCode[code] == stype)
            return code;
    }
    return 0;
}

// Every reason other than done and user break travels as 2, the network error included.
uint16_t urlNotifyCode(NPReason reason)
{
    switch (reason) {
    case NPRES_DONE: return 0;
    case NPRES_USER_BREAK: return 1;
    default: return 2;
    }
}

// Codes from 2 upwards all become NPRES_NETWORK_ERR, so a reason that urlNotifyCode had no code
// for does not come back as itself.
NPReason urlNotifyReason(uint16_t code)
{
    if (code == 0)
        return NPRES_DONE;
    if (code == 1)
        return NPRES_USER_BREAK;
    return NPRES_NETWORK_ERR;
}

uint16_t nppNewStreamReply::stype() const
{
    return static_cast<uint16_t>(streamTypeFromCode(typeCode));
}

// Stores the wire code, not the NPAPI reason, because buildNppUrlNotify sends reasonCode
// unchanged.
void nppUrlNotifyRequest::setReason(npReasonCode reason)
{
    reasonCode = urlNotifyCode(static_cast<NPReason>(reason));
}

wireMessage buildNppWriteReady(uint16_t instanceId, uint16_t streamId)
{
    return buildRequest<msgNppWriteReady>(layout::msgNppWriteReady::fixedBytes, instanceId, streamId);
}

wireMessage buildNppWrite(const nppWriteRequest& request)
{
    // A count set by the caller wins over the size of the data. A count of 100 with 40 bytes of
    // data is sent as it is, and readNppWrite then cuts it to 40.
    const int32_t count = request.count ? *request.count : static_cast<int32_t>(request.data.size());
    return buildRequest<msgNppWrite>(layout::msgNppWrite::fixedBytes + request.data.size(), request.instanceId,
                                     request.streamId, request.offset, count, request.data);
}

static_assert(layout::msgNppWrite::reply::fixedBytes == layout::msgNppWriteReady::reply::fixedBytes,
              "one parser reads the i32 replies of both");

// Reads the replies to both NPP_WriteReady and NPP_Write, using the layout of the latter.
bool parseInt32Reply(const byteVector& reply, int32_t* value)
{
    return reply.size() == layout::msgNppWrite::reply::fixedBytes && getReplyFields<msgNppWrite>(reply, value);
}

wireMessage buildNppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName)
{
    // The 1 is the NUL after the file name.
    return buildRequest<msgNppStreamAsFile>(layout::msgNppStreamAsFile::fixedBytes + 1 + fileName.size(),
                                            instanceId, streamId, fileName);
}

wireMessage buildNppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason)
{
    return buildRequest<msgNppDestroyStream>(layout::msgNppDestroyStream::fixedBytes, instanceId, streamId,
                                             reason);
}

bool parseNppDestroyStreamReply(const byteVector& reply, uint16_t* error)
{
    return reply.size() == layout::msgNppDestroyStream::reply::fixedBytes &&
           getReplyFields<msgNppDestroyStream>(reply, error);
}

wireMessage buildNppUrlNotify(const nppUrlNotifyRequest& request)
{
    return buildRequest<msgNppUrlNotify>(layout::msgNppUrlNotify::fixedBytes + 1 + request.url.size(),
                                         request.instanceId, request.reasonCode, request.notifyData,
                                         request.url);
}

// ---------------------------------------------------------------------------
// Host requests

namespace {

// The URL (or MIME type) at L::url-like offset `at`, then the optional target
// whose position field is `targetPosition`; false unless the payload ends
// right after them.
template <int type>
bool getStringAndTarget(const byteVector& in, size_t at, std::string* text, uint32_t position,
                        std::optional<std::string>* target)
{
    size_t next = 0;
    if (!getString(in, at, text, &next))
        return false;
    // The order within this line matters: getTarget first moves next past the target, and only
    // then can next be compared with the end. Stray bytes after the strings make the request
    // invalid.
    return getTarget(in, position, positionAfter<type>(at, text->size()), &next, target) && next == in.size();
}

} // namespace

// The fixed fields must be read first, because the second call uses the targetPosition that the
// first one stored. The other parsers with a target depend on the same order.
bool parseNpnGetUrl(const byteVector& in, npnGetUrl* r)
{
    return getRequestFields<msgNpnGetUrl>(in, &r->instanceId, &r->targetPosition) &&
           getStringAndTarget<msgNpnGetUrl>(in, layout::msgNpnGetUrl::url, &r->url, r->targetPosition,
                                            &r->target);
}

namespace {

// The URL, the optional target and the data that runs to the end of a post:
// false unless the target and data positions and the length are the ones
// the layout demands.
template <int type, typename R>
bool getPostTail(const byteVector& in, size_t urlAt, R* r)
{
    size_t next = 0;
    if (!getString(in, urlAt, &r->url, &next))
        return false;
    const size_t u = r->url.size();
    if (!getTarget(in, r->targetPosition, positionAfter<type>(urlAt, u), &next, &r->target))
        return false;
    // With a 10-character URL and the target "_top", the target starts 11 bytes after urlAt, t is
    // 5 and the data starts 16 bytes after urlAt. Without a target t is 0 and the data starts at
    // 11.
    const size_t t = r->target ? r->target->size() + 1 : 0;
    if (next > in.size())
        return false;
    // The data is whatever remains, and the checks below compare it with the announced length. On
    // a mismatch the data is therefore already in r.
    r->data.assign(in.begin() + next, in.end());
    // The file flag may only be 0 or 1, the two values that writeNpnPostUrl and
    // writeNpnPostUrlNotify send.
    return r->fileFlag <= 1 && r->dataPosition == positionAfter<type>(urlAt, u) + t &&
           r->length == r->data.size();
}

} // namespace

bool parseNpnPostUrl(const byteVector& in, npnPostUrl* r)
{
    return getRequestFields<msgNpnPostUrl>(in, &r->instanceId, &r->fileFlag, &r->targetPosition,
                                           &r->dataPosition, &r->length) &&
           getPostTail<msgNpnPostUrl>(in, layout::msgNpnPostUrl::url, r);
}

bool parseNpnGetUrlNotify(const byteVector& in, npnGetUrlNotify* r)
{
    return getRequestFields<msgNpnGetUrlNotify>(in, &r->instanceId, &r->notifyData, &r->targetPosition) &&
           getStringAndTarget<msgNpnGetUrlNotify>(in, layout::msgNpnGetUrlNotify::url, &r->url,
                                                  r->targetPosition, &r->target);
}

// The length and the flag stand in a different order here than in parseNpnPostUrl, so the two
// argument lists must not be copied from one another.
bool parseNpnPostUrlNotify(const byteVector& in, npnPostUrlNotify* r)
{
    return getRequestFields<msgNpnPostUrlNotify>(in, &r->instanceId, &r->notifyData, &r->targetPosition,
                                                 &r->length, &r->fileFlag, &r->dataPosition) &&
           getPostTail<msgNpnPostUrlNotify>(in, layout::msgNpnPostUrlNotify::url, r);
}

bool parseNpnRequestRead(const byteVector& in, npnRequestRead* r)
{
    namespace L = layout::msgNpnRequestRead;
    uint16_t count = 0;
    r->ranges.clear();
    if (!getRequestFields<msgNpnRequestRead>(in, &r->instanceId, &r->streamId, &count))
        return false;
    // The count comes from the message, so the vector is not sized from it: ranges are added one
    // by one, and a count larger than the payload ends at the first range that cannot be read.
    for (size_t k = 0; k < count; ++k) {
        const size_t at = L::ranges + kRangeBytes * k;
        uint32_t offset = 0;
        npnByteRange range;
        if (!get32(in, at + kRangeOffset, &offset) || !get32(in, at + kRangeLength, &range.length))
            return false;
        // Offsets are signed: 0xFFFFFFF0 on the wire becomes -16.
        range.offset = static_cast<int32_t>(offset);
        r->ranges.push_back(range);
    }
    // Bytes left over after the last range make the request invalid, although the ranges have been
    // filled in.
    return in.size() == L::ranges + kRangeBytes * static_cast<size_t>(count);
}

bool parseNpnNewStream(const byteVector& in, npnNewStream* r)
{
    return getRequestFields<msgNpnNewStream>(in, &r->instanceId, &r->targetPosition) &&
           getStringAndTarget<msgNpnNewStream>(in, layout::msgNpnNewStream::mimeType, &r->mimeType,
                                               r->targetPosition, &r->target);
}

// Checks the fields and the amount of data without copying it; r->data is left empty.
// parseNpnWrite adds the copy.
bool parseNpnWriteFields(const byteVector& in, npnWrite* r)
{
    namespace L = layout::msgNpnWrite;
    uint32_t count = 0;
    r->data.clear();
    if (!getRequestFields<msgNpnWrite>(in, &r->instanceId, &r->streamId, &count))
        return false;
    r->count = static_cast<int32_t>(count);
    // A negative count is refused before it can be cast to a large size_t. The count must equal
    // the number of bytes after the fixed fields.
    return r->count >= 0 && in.size() - L::data == static_cast<size_t>(r->count);
}

// Copies the data even when the announced count is wrong: the result is then false, but r->data
// holds the bytes that came.
bool parseNpnWrite(const byteVector& in, npnWrite* r)
{
    namespace L = layout::msgNpnWrite;
    const bool ok = parseNpnWriteFields(in, r);
    // Without this test the start iterator could lie past the end of a short payload.
    if (in.size() >= L::data)
        r->data.assign(in.begin() + L::data, in.end());
    return ok;
}

bool parseNpnDestroyStream(const byteVector& in, npnDestroyStream* r)
{
    return getRequestFields<msgNpnDestroyStream>(in, &r->instanceId, &r->streamId, &r->reason) &&
           in.size() == layout::msgNpnDestroyStream::fixedBytes;
}

bool parseNpnStatus(const byteVector& in, npnStatus* r)
{
    size_t next = 0;
    // The text must end with its NUL exactly at the end of the payload.
    return getRequestFields<msgNpnStatus>(in, &r->instanceId) &&
           getString(in, layout::msgNpnStatus::text, &r->message, &next) && next == in.size();
}

bool parseNpnUserAgent(const byteVector& in, npnUserAgent* r)
{
    return getRequestFields<msgNpnUserAgent>(in, &r->instanceId) &&
           in.size() == layout::msgNpnUserAgent::fixedBytes;
}

bool parseNpnGetValue(const byteVector& in, npnGetValue* r)
{
    return getRequestFields<msgNpnGetValue>(in, &r->instanceId, &r->variable) &&
           in.size() == layout::msgNpnGetValue::fixedBytes;
}

bool parseNpnReloadPlugins(const byteVector& in, npnReloadPlugins* r)
{
    namespace L = layout::msgNpnReloadPlugins;
    uint8_t flag = 0;
    if (!getRequestFields<msgNpnReloadPlugins>(in, &flag))
        return false;
    // Set before the value is judged: a flag of 2 stores true here, yet the request is refused
    // below.
    r->reloadPages = flag != 0;
    return in.size() == L::fixedBytes && flag <= 1;
}

static_assert(layout::msgNpnGetUrl::reply::fixedBytes == 2 && layout::msgNpnPostUrl::reply::fixedBytes == 2 &&
                  layout::msgNpnGetUrlNotify::reply::fixedBytes == 2 &&
                  layout::msgNpnPostUrlNotify::reply::fixedBytes == 2 &&
                  layout::msgNpnRequestRead::reply::fixedBytes == 2 &&
                  layout::msgNpnDestroyStream::reply::fixedBytes == 2,
              "one NPError reply serves these requests");

// Written with the layout of the NPN_GetURL reply; the assertion above keeps the other requests'
// replies at the same size.
byteVector buildNpErrorReply(NPError error)
{
    return buildReply<msgNpnGetUrl>(layout::msgNpnGetUrl::reply::fixedBytes, error);
}

byteVector buildNpnNewStreamReply(NPError error, uint16_t streamId)
{
    return buildReply<msgNpnNewStream>(layout::msgNpnNewStream::reply::fixedBytes, error, streamId);
}

byteVector buildNpnWriteReply(int32_t taken)
{
    return buildReply<msgNpnWrite>(layout::msgNpnWrite::reply::fixedBytes, taken);
}

// The NUL is sent along and counted in the size, and readNpnUserAgentReply leaves it out of the
// length it reports.
byteVector buildNpnUserAgentReply(const std::string& text)
{
    return buildReply<msgNpnUserAgent>(text.size() + 1, text);
}

byteVector buildNpnGetValueReply(NPError error, const byteVector& value)
{
    namespace R = layout::msgNpnGetValue::reply;
    // The value's length travels in 16 bits, so a value can be at most 65535 bytes long.
    return buildReply<msgNpnGetValue>(R::fixedBytes + value.size(), error, static_cast<uint16_t>(value.size()),
                                      value);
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
    // positionToOffset gives a negative offset for a position below the bias; cast to unsigned it
    // would become a huge one.
    if (off < 0)
        return nullptr;
    int available = 0;
    unsigned char* p = message.getDataPtrOffset(static_cast<unsigned int>(off), &available);
    if (!p)
        return nullptr;
    // Only the bytes left in this item are searched, because the next item may lie anywhere in
    // memory.
    if (memchr(p, 0, static_cast<size_t>(available)))
        return reinterpret_cast<const char*>(p);
    if (off + available == message.getDataLength())
        return reinterpret_cast<const char*>(p);
    return nullptr;
}

// The string from payload offset `at` to the end of the payload; null when
// that part of the message is not in one piece.
const char* trailingString(pluginMessage& message, size_t at)
{
    const int offset = static_cast<int>(at);
    // A C string cannot continue in another item, so the whole tail has to lie in one. An empty
    // tail gives null as well, since isDataContiguous needs a byte to start from.
    return message.isDataContiguous(offset, message.getDataLength()) ? stringAt(message, offset) : nullptr;
}

// Payload offset of a position field of a message of the type.
template <int type>
long positionToOffset(uint32_t position)
{
    // Computed in signed numbers, so that a position smaller than the bias turns negative and can
    // be recognised instead of wrapping.
    return static_cast<long>(position) - static_cast<long>(messageTable::positionBias(type));
}

int textLength(const char* s)
{
    return static_cast<int>(strlen(s));
}

} // namespace

// Gives 0 to 65535, or -1 when the payload is too short to hold an id, so that an id of 0 stays
// distinct from none.
int readInstanceId(pluginMessage& message)
{
    return message.getDataLength() >= static_cast<int>(kLeadingInstanceId + 2)
               ? message.getUint16(kLeadingInstanceId)
               : -1;
}

// Fails only when there is no usable MIME type. Missing saved data is no error: the pointer is
// then null and the length 0. Parameters are not read here but one at a time by
// readNppNewParameter, with the argc found here.
bool readNppNew(pluginMessage& message, nppNewView* view)
{
    namespace L = layout::msgNppNew;
    const int length = message.getDataLength();
    readRequestFields<msgNppNew>(message, &view->mode, &view->instanceId, &view->argc);
    view->mimeType = nullptr;
    view->savedData = nullptr;
    view->savedLength = 0;
    const long mimeOffset = positionToOffset<msgNppNew>(message.getUint32(L::mimePosition));
    // Everything from the MIME type to the end must lie in one item. buildNppNew puts the
    // parameter strings and the saved data in that stretch.
    if (view->argc >= 0 && mimeOffset >= 0 && message.isDataContiguous(static_cast<int>(mimeOffset), length))
        view->mimeType = stringAt(message, mimeOffset);
    if (!view->mimeType)
        return false;
    // The saved data's position follows argc name positions and argc value positions, hence the
    // factor 2.
    const long savedOffset =
        positionToOffset<msgNppNew>(message.getUint32(L::namePositions + 2 * kPositionBytes * view->argc));
    int available = 0;
    unsigned char* savedBytes =
        savedOffset >= 0 ? message.getDataPtrOffset(static_cast<unsigned int>(savedOffset), &available)
                         : nullptr;
    if (savedBytes) {
        const uint32_t announced = message.getUint32(L::savedLength);
        view->savedData = savedBytes;
        // The smaller of the two lengths counts: 100 announced with 60 available gives 60. Being
        // below available, the announced length also fits the signed field.
        view->savedLength =
            announced < static_cast<uint32_t>(available) ? static_cast<int32_t>(announced) : available;
    }
    return true;
}

// The index must lie between 0 and argc - 1, with the argc of the same message. For argc 3 and
// index 1 the name's position is in slot 1 and the value's in slot 4. The strings point into the
// message and live only as long as it does.
void readNppNewParameter(pluginMessage& message, int argc, int index, const char** name, const char** value)
{
    namespace L = layout::msgNppNew;
    *name = stringAt(message,
                     positionToOffset<msgNppNew>(message.getUint32(L::namePositions + kPositionBytes * index)));
    // Tested for 0 before the bias comes off, which tells a parameter without a value from one
    // whose value is empty.
    const uint32_t valuePosition = message.getUint32(L::namePositions + kPositionBytes * (argc + index));
    *value = valuePosition == 0 ? nullptr : stringAt(message, positionToOffset<msgNppNew>(valuePosition));
}

// On the wire 0 means that the instance was made and 1 that it was not.
bool writeNppNewReply(pluginMessage& reply, bool made)
{
    return writeReply<msgNppNew>(reply, made ? 0 : 1);
}

bool writeNppDestroyReply(pluginMessage& reply, const void* saved, int32_t length)
{
    // No saved data: the length alone, without an empty data item.
    if (!saved || length <= 0)
        return reply.appendInt32(0);
    return writeReply<msgNppDestroy>(reply, length, bytesRef{saved, length});
}

bool readNppSetWindow(pluginMessage& message, nppSetWindowRequest* request)
{
    namespace L = layout::msgNppSetWindow;
    // At least the fixed fields must be there; a longer payload is accepted and its extra bytes
    // ignored.
    if (message.getDataLength() < static_cast<int>(L::fixedBytes))
        return false;
    readRequestFields<msgNppSetWindow>(message, &request->instanceId, &request->window, kSkip, &request->width,
                                       &request->height);
    return true;
}

bool writeNppSetWindowReply(pluginMessage& reply, NPError error)
{
    return writeReply<msgNppSetWindow>(reply, error);
}

// Tells two failures apart: hostReadTooShort when the fixed fields are incomplete or the URL
// position lies outside the payload, hostReadBadStrings when a string is missing or split. After
// hostReadTooShort only the two string pointers of the view have been set.
hostReadResult readNppNewStream(pluginMessage& message, nppNewStreamView* view)
{
    namespace L = layout::msgNppNewStream;
    const int length = message.getDataLength();
    // May be read before the length is checked, because getUint32 gives 0 for missing bytes.
    const uint32_t urlPosition = message.getUint32(L::urlPosition);
    view->mimeType = nullptr;
    view->url = nullptr;
    if (length < static_cast<int>(L::fixedBytes) || urlPosition >= static_cast<uint32_t>(length))
        return hostReadTooShort;
    readRequestFields<msgNppNewStream>(message, &view->instanceId, &view->streamId, &view->end,
                                       &view->lastModified, &view->seekable, &view->notifyData);
    const long urlOffset = positionToOffset<msgNppNewStream>(urlPosition);
    // The MIME type has to be whole up to the URL, and the URL whole up to the end, but the two
    // may lie in different items.
    if (urlOffset >= 0 && message.isDataContiguous(L::mimeType, static_cast<int>(urlOffset)) &&
        message.isDataContiguous(static_cast<int>(urlOffset), length)) {
        view->url = stringAt(message, urlOffset);
        view->mimeType = stringAt(message, L::mimeType);
    }
    return view->url && view->mimeType ? hostReadComplete : hostReadBadStrings;
}

bool writeNppNewStreamReply(pluginMessage& reply, NPError error, uint8_t typeCode)
{
    return writeReply<msgNppNewStream>(reply, error, typeCode);
}

bool readNppWriteReady(pluginMessage& message, uint16_t* streamId)
{
    namespace L = layout::msgNppWriteReady;
    if (message.getDataLength() < static_cast<int>(L::fixedBytes))
        return false;
    // The instance id is skipped here; readInstanceId can fetch it from the same message.
    readRequestFields<msgNppWriteReady>(message, kSkip, streamId);
    return true;
}

// True means only that the fixed fields were there. The data pointer is null when no data came or
// when it is split over several items, so callers must test it before using the count.
bool readNppWrite(pluginMessage& message, nppWriteView* view)
{
    namespace L = layout::msgNppWrite;
    const int length = message.getDataLength();
    const int fixed = static_cast<int>(L::data);
    view->data = nullptr;
    if (length < fixed)
        return false;
    readRequestFields<msgNppWrite>(message, &view->instanceId, &view->streamId, &view->offset, &view->count);
    int available = 0;
    unsigned char* data = message.getDataPtrOffset(L::data, &available);
    if (data && available >= length - fixed)
        view->data = data;
    // Never promises more than arrived: a count of 80 with 50 data bytes becomes 50. A negative
    // count passes through unchanged.
    if (view->count > length - fixed)
        view->count = length - fixed;
    return true;
}

// Answers both NPP_WriteReady and NPP_Write; parseInt32Reply is its counterpart.
bool writeInt32Reply(pluginMessage& reply, int32_t value)
{
    return writeReply<msgNppWrite>(reply, value);
}

bool readNppStreamAsFile(pluginMessage& message, nppStreamAsFileView* view)
{
    namespace L = layout::msgNppStreamAsFile;
    view->fileName = nullptr;
    // At least one byte must follow the fixed fields, since even an empty name has its NUL.
    if (message.getDataLength() <= static_cast<int>(L::fileName))
        return false;
    readRequestFields<msgNppStreamAsFile>(message, &view->instanceId, &view->streamId);
    // May be null when the name is not in one piece, although the result is still true, so callers
    // must check it.
    view->fileName = trailingString(message, L::fileName);
    return true;
}

bool readNppDestroyStream(pluginMessage& message, nppDestroyStreamView* view)
{
    namespace L = layout::msgNppDestroyStream;
    if (message.getDataLength() < static_cast<int>(L::fixedBytes))
        return false;
    readRequestFields<msgNppDestroyStream>(message, &view->instanceId, &view->streamId, &view->reason);
    return true;
}

bool writeNppDestroyStreamReply(pluginMessage& reply, int error)
{
    return writeReply<msgNppDestroyStream>(reply, error);
}

bool readNppUrlNotify(pluginMessage& message, nppUrlNotifyView* view)
{
    namespace L = layout::msgNppUrlNotify;
    view->url = nullptr;
    // As in readNppStreamAsFile, true does not promise a string: the URL is null when it is split.
    if (message.getDataLength() <= static_cast<int>(L::url))
        return false;
    readRequestFields<msgNppUrlNotify>(message, &view->instanceId, &view->reasonCode, &view->notifyData);
    view->url = trailingString(message, L::url);
    return true;
}

// The url must not be null, because its length decides where the target starts. Without a target
// the position is 0, and parseNpnGetUrl then expects the payload to end after the URL.
bool writeNpnGetUrl(pluginMessage& request, uint16_t instanceId, const char* url, const char* target)
{
    namespace L = layout::msgNpnGetUrl;
    const uint32_t targetPosition = target ? positionAfter<msgNpnGetUrl>(L::url, textLength(url)) : 0;
    return writeRequest<msgNpnGetUrl>(request, instanceId, targetPosition, url, target);
}

NPError readNpnGetUrlReply(pluginMessage& reply)
{
    // A reply too short for the error gives 0 here; readNpErrorReply reports that case separately.
    return static_cast<NPError>(reply.getUint16(layout::msgNpnGetUrl::reply::error));
}

bool writeNpnPostUrl(pluginMessage& request, uint16_t instanceId, const char* url, const char* target,
                     uint32_t length, const void* data, bool file)
{
    namespace L = layout::msgNpnPostUrl;
    // This is where the target goes, or the data when there is no target. With the target "_self"
    // t is 6, which moves the data 6 bytes further on. getPostTail demands exactly these
    // positions.
    const uint32_t afterUrl = positionAfter<msgNpnPostUrl>(L::url, kelvo::textLength(url));
    const uint32_t t = target ? textLength(target) + 1 : 0;
    // The length is sent as 32 bits but cast to int for the data, so it must not exceed INT32_MAX.
    return writeRequest<msgNpnPostUrl>(request, instanceId, file ? 1 : 0, target ? afterUrl : 0, afterUrl + t,
                                       length, url, target, bytesRef{data, static_cast<int>(length)});
}

// On false *error is left untouched. Bytes after the error are ignored.
bool readNpErrorReply(pluginMessage& reply, NPError* error)
{
    namespace R = layout::msgNpnGetUrl::reply;
    if (reply.getDataLength() < static_cast<int>(R::fixedBytes))
        return false;
    *error = static_cast<NPError>(reply.getUint16(R::error));
    return true;
}

bool writeNpnGetUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData, const char* url,
                          const char* target)
{
    namespace L = layout::msgNpnGetUrlNotify;
    const uint32_t targetPosition = target ? positionAfter<msgNpnGetUrlNotify>(L::url, textLength(url)) : 0;
    return writeRequest<msgNpnGetUrlNotify>(request, instanceId, notifyData, targetPosition, url, target);
}

bool writeNpnPostUrlNotify(pluginMessage& request, uint16_t instanceId, uint32_t notifyData, const char* url,
                           const char* target, uint32_t length, const void* data, bool file)
{
    namespace L = layout::msgNpnPostUrlNotify;
    const uint32_t afterUrl = positionAfter<msgNpnPostUrlNotify>(L::url, kelvo::textLength(url));
    const uint32_t t = target ? textLength(target) + 1 : 0;
    // The positions are computed as in writeNpnPostUrl, but the length goes before the file flag,
    // the order that parseNpnPostUrlNotify reads.
    return writeRequest<msgNpnPostUrlNotify>(request, instanceId, notifyData, target ? afterUrl : 0, length,
                                             file ? 1 : 0, afterUrl + t, url, target,
                                             bytesRef{data, static_cast<int>(length)});
}

bool writeNpnRequestRead(pluginMessage& request, uint16_t instanceId, uint16_t streamId, int count,
                         const NPByteRange* ranges)
{
    // The same count fills the field and limits the array, so ranges must hold at least that many
    // entries.
    return writeRequest<msgNpnRequestRead>(request, instanceId, streamId, count, rangesRef{ranges, count});
}

bool readNpnRequestReadReply(pluginMessage& reply, NPError* error)
{
    namespace R = layout::msgNpnRequestRead::reply;
    // Stricter than readNpErrorReply: a reply longer than the error is refused too.
    if (reply.getDataLength() != static_cast<int>(R::fixedBytes))
        return false;
    *error = static_cast<NPError>(reply.getUint16(R::error));
    return true;
}

bool writeNpnNewStream(pluginMessage& request, uint16_t instanceId, const char* mimeType, const char* target)
{
    namespace L = layout::msgNpnNewStream;
    const uint32_t targetPosition =
        target ? positionAfter<msgNpnNewStream>(L::mimeType, textLength(mimeType)) : 0;
    return writeRequest<msgNpnNewStream>(request, instanceId, targetPosition, mimeType, target);
}

bool readNpnNewStreamReply(pluginMessage& reply, NPError* error, uint16_t* streamId)
{
    namespace R = layout::msgNpnNewStream::reply;
    // Both results are written only once the whole reply is known to be there, so a short one
    // changes neither.
    if (reply.getDataLength() < static_cast<int>(R::fixedBytes))
        return false;
    *error = static_cast<NPError>(reply.getUint16(R::error));
    *streamId = static_cast<uint16_t>(reply.getUint16(R::streamId));
    return true;
}

bool writeNpnWrite(pluginMessage& request, uint16_t instanceId, uint16_t streamId, int32_t count,
                   const void* data)
{
    // The count is both sent and used as the size of data, which gives parseNpnWrite the equality
    // it demands.
    return writeRequest<msgNpnWrite>(request, instanceId, streamId, count, bytesRef{data, count});
}

bool readNpnWriteReply(pluginMessage& reply, int32_t* taken)
{
    namespace R = layout::msgNpnWrite::reply;
    if (reply.getDataLength() < static_cast<int>(R::fixedBytes))
        return false;
    *taken = reply.getInt32(R::taken);
    return true;
}

bool writeNpnDestroyStream(pluginMessage& request, uint16_t instanceId, uint16_t streamId, uint16_t reason)
{
    return writeRequest<msgNpnDestroyStream>(request, instanceId, streamId, reason);
}

bool writeNpnStatus(pluginMessage& request, uint16_t instanceId, const char* text)
{
    return writeRequest<msgNpnStatus>(request, instanceId, text);
}

bool writeNpnUserAgent(pluginMessage& request, uint16_t instanceId)
{
    return writeRequest<msgNpnUserAgent>(request, instanceId);
}

// The text points into the reply, so the reply must be kept while the text is used.
bool readNpnUserAgentReply(pluginMessage& reply, const char** text, size_t* length)
{
    namespace R = layout::msgNpnUserAgent::reply;
    const int n = reply.getDataLength();
    // An empty reply is refused, and the text must lie in one item to be usable as one string.
    if (n < 1 || !reply.isDataContiguous(R::text, n))
        return false;
    *text = reinterpret_cast<const char*>(reply.getDataPtrOffset(R::text, nullptr));
    *length = strnlen(*text, static_cast<size_t>(n));
    return true;
}

bool writeNpnGetValue(pluginMessage& request, uint16_t instanceId, uint16_t variable)
{
    return writeRequest<msgNpnGetValue>(request, instanceId, variable);
}

bool readNpnGetValueReply(pluginMessage& reply, NPError* error, const unsigned char** value, int* valueLength)
{
    namespace R = layout::msgNpnGetValue::reply;
    const int fixed = static_cast<int>(R::value);
    const int length = reply.getDataLength();
    // Read before the length is checked, which is possible because getUint16 gives 0 for missing
    // bytes; the test below then refuses the short reply.
    const int n = reply.getUint16(R::valueLength);
    // The announced value must fit in the reply and lie in one item, since the caller gets a bare
    // pointer into the reply. A reply longer than announced is accepted.
    if (length < fixed || length < n + fixed || !reply.isDataContiguous(R::value, length))
        return false;
    *error = static_cast<NPError>(reply.getUint16(R::error));
    *valueLength = n;
    *value = n > 0 ? reply.getDataPtrOffset(R::value, nullptr) : nullptr;
    return true;
}

bool writeNpnReloadPlugins(pluginMessage& request, bool reloadPages)
{
    // Sends exactly 0 or 1, as parseNpnReloadPlugins refuses any other value.
    return writeRequest<msgNpnReloadPlugins>(request, reloadPages ? 1 : 0);
}

} // namespace kelvo
