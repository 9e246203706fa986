/*
 * Builds one piece of trace text for each message that passes between the viewer (the browser
 * side) and the host. A reply carries only the id of its request, so fromViewer and fromHost
 * remember the type of each request that expects an answer, and the opposite function looks it up
 * to choose how to read the reply. Both must therefore see the messages in the order they pass.
 * Requests of the host are described by the table of request kinds, those of the viewer by the
 * switches here. Payloads may be short or wrong: the text then shows what could be read.
 */
#include "browser/traceformatter.h"

#include "browser/hostrequestkinds.h"
#include "browser/tracetext.h"
#include "wire/littleendian.h"
#include "wire/messagelayout.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace kelvo {

namespace {

// Bounds-checked little-endian reads; a field outside the payload reads as
// absent and is shown as "?".
class fieldReader {
public:
    // Keeps a reference, not a copy: the payload has to outlive the reader.
    explicit fieldReader(const byteVector& p) : mP(p) {}
    // In a payload of 10 bytes, a u16 at 8 is there, while a u32 at 8 is not and shows as "?".
    bool has(size_t at, size_t n) const { return at + n <= mP.size(); }
    std::string u8(size_t at) const { return has(at, 1) ? std::to_string(mP[at]) : "?"; }
    std::string u16(size_t at) const { return has(at, 2) ? std::to_string(get16(at)) : "?"; }
    std::string i16(size_t at) const
    {
        // The cast brings back the sign: the bytes FF FF load as 65535 and are shown as -1.
        return has(at, 2) ? std::to_string(static_cast<int16_t>(get16(at))) : "?";
    }
    std::string u32(size_t at) const { return has(at, 4) ? std::to_string(get32(at)) : "?"; }
    std::string i32(size_t at) const
    {
        return has(at, 4) ? std::to_string(static_cast<int32_t>(get32(at))) : "?";
    }
    std::string hex32(size_t at) const
    {
        if (!has(at, 4))
            return "?";
        // The longest text is "0x" and 8 digits with its NUL, 11 bytes.
        char buffer[16];
        snprintf(buffer, sizeof buffer, "0x%x", get32(at));
        return buffer;
    }
    // These two do not check: call has() for the same bytes first, or they read past the payload.
    uint16_t get16(size_t at) const { return loadLe16(mP.data() + at); }
    uint32_t get32(size_t at) const { return loadLe32(mP.data() + at); }
    // The string at `at` up to its NUL (or the end).
    std::string str(size_t at) const
    {
        // An offset right at the end counts as absent too, so it gives "?" and not an empty
        // string.
        if (at >= mP.size())
            return "?";
        const uint8_t* start = mP.data() + at;
        // The search is bounded by the payload, so a string without a NUL ends where the payload
        // does.
        const void* nul = memchr(start, 0, mP.size() - at);
        const size_t n = nul ? static_cast<const uint8_t*>(nul) - start : mP.size() - at;
        return traceFormatter::quoted(std::string(reinterpret_cast<const char*>(start), n));
    }
    // The string at the position in the u32 at `at`; bias is what the
    // position of payload offset 0 is (the message's layout says).
    std::string strAtPosition(size_t at, uint32_t bias) const
    {
        if (!has(at, 4))
            return "?";
        const uint32_t pos = get32(at);
        // A position below the bias lies before the payload and stands for no string; testing for
        // it also keeps the unsigned subtraction from wrapping. With a bias of 12, position 0
        // gives "null" and position 20 the string at offset 8.
        return pos < bias ? "null" : str(pos - bias);
    }
    byteVector bytesFrom(size_t at) const
    {
        return at < mP.size() ? byteVector(mP.begin() + static_cast<long>(at), mP.end()) : byteVector();
    }
    size_t size() const { return mP.size(); }

private:
    const byteVector& mP;
};

// A quoted parameter name without its quotes when it needs none.
std::string bareName(const std::string& quotedName)
{
    // Text without quotes, such as "?" or null, passes through as it is, and an empty name keeps
    // its quotes, since two characters are too few.
    if (quotedName.size() < 3 || quotedName.front() != '"' || quotedName.back() != '"')
        return quotedName;
    const std::string name = quotedName.substr(1, quotedName.size() - 2);
    for (char c : name) {
        // isalnum needs the cast, as its behaviour is undefined for a negative char. One other
        // character, such as a space, is enough to keep the quotes.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return quotedName;
    }
    return name;
}

using traceText::malformed;
using traceText::npError;
using traceText::npReason;

// Whether a message sent this way waits for a reply: all but the list's
// unanswered requests of that direction.
bool answerExpected(int type, messageTable::direction way)
{
    const messageTable::messageRow* row = messageTable::find(type);
    // A type that the table lacks, or lists for the other direction, counts as answered, so that a
    // reply to it can still be matched.
    return !row || row->way != way || row->answered;
}

// Works on the text that u16 gave, so an absent field stays "?" and gets no label.
std::string notifyReasonCode(const std::string& code)
{
    if (code == "0")
        return "0 (done)";
    if (code == "1")
        return "1 (user break)";
    if (code == "?")
        return code;
    return code + " (network error)";
}

} // namespace

std::string traceFormatter::quoted(const std::string& text, size_t limit)
{
    return traceText::quoted(text, limit);
}

std::string traceFormatter::preview(const byteVector& data)
{
    return traceText::preview(data);
}

std::string traceFormatter::fromViewer(int type, int id, const byteVector& payload)
{
    std::string line = "viewer->host " + messageTypeName(type) + " id=" + std::to_string(id);
    if (type == msgReturnValue) {
        // Requests of the two sides are kept in separate maps, so a viewer request and a host
        // request with the same id do not get mixed up.
        auto it = mHostRequests.find(id);
        if (it == mHostRequests.end())
            return line + " (reply to no request) " + preview(payload);
        const int request = it->second;
        // Dropped once answered: a second reply with this id is shown as a reply to no request.
        mHostRequests.erase(it);
        return line + " re " + messageTypeName(request) + replyToHost(request, payload);
    }
    // Only requests that expect an answer are remembered, since no reply would ever remove the
    // others. If an id is used again, the later type replaces the earlier one.
    if (answerExpected(type, messageTable::toHost))
        mViewerRequests[id] = type;
    return line + viewerRequest(type, payload);
}

std::string traceFormatter::fromHost(int type, int id, const byteVector& payload)
{
    std::string line = "host->viewer " + messageTypeName(type) + " id=" + std::to_string(id);
    if (type == msgReturnValue) {
        // The mirror of fromViewer: the host's reply is looked up among the viewer's requests.
        auto it = mViewerRequests.find(id);
        if (it == mViewerRequests.end())
            return line + " (reply to no request) " + preview(payload);
        const int request = it->second;
        mViewerRequests.erase(it);
        return line + " re " + messageTypeName(request) + replyToViewer(request, payload);
    }
    if (answerExpected(type, messageTable::toBrowser))
        mHostRequests[id] = type;
    return line + hostRequest(type, id, payload);
}

std::string traceFormatter::viewerRequest(int type, const byteVector& p) const
{
    const fieldReader f(p);
    switch (type) {
    case msgQuit: return "";
    case msgNppNew: {
        namespace L = layout::msgNppNew;
        const size_t slot = messageTable::kPositionBytes;
        std::string out = " mode=" + f.u16(L::mode) + " instance=" + f.u16(L::instanceId) +
                          " argc=" + f.i16(L::argc) + " saved=" + f.u32(L::savedLength) +
                          " type=" + f.strAtPosition(L::mimePosition, L::positionBias);
        // An absent argc counts as 0, and a negative one makes the loop below do nothing.
        const int argc = f.has(L::argc, 2) ? static_cast<int16_t>(f.get16(L::argc)) : 0;
        // All name positions come first, then all value positions: with argc 2, slots 0 and 1 are
        // names and 2 and 3 their values. The test at slot 2 * i ends the loop early when argc
        // claims far more than the payload holds. It never cuts a complete table short, as 2 * i
        // stays below 2 * argc; a value slot past the end shows as "?".
        for (int i = 0; i < argc && f.has(L::namePositions + 2 * slot * size_t(i), slot); ++i) {
            out += " " + bareName(f.strAtPosition(L::namePositions + slot * size_t(i), L::positionBias)) + "=" +
                   f.strAtPosition(L::namePositions + slot * (size_t(argc) + size_t(i)), L::positionBias);
        }
        return out;
    }
    case msgNppDestroy: return " instance=" + f.u16(layout::msgNppDestroy::instanceId);
    case msgNppSetWindow: {
        namespace L = layout::msgNppSetWindow;
        return " instance=" + f.u16(L::instanceId) + " window=" + f.hex32(L::window) +
               " width=" + f.u32(L::width) + " height=" + f.u32(L::height);
    }
    case msgNppNewStream: {
        namespace L = layout::msgNppNewStream;
        return " instance=" + f.u16(L::instanceId) + " stream=" + f.u16(L::streamId) + " end=" + f.u32(L::end) +
               " lastmodified=" + f.u32(L::lastModified) + " seekable=" + f.u8(L::seekable) +
               " notify=" + f.hex32(L::notifyData) + " type=" + f.str(L::mimeType) +
               " url=" + f.strAtPosition(L::urlPosition, L::positionBias);
    }
    case msgNppWriteReady: {
        namespace L = layout::msgNppWriteReady;
        // Instance and stream 65535 match nothing: a round trip.
        return " instance=" + f.u16(L::instanceId) + " stream=" + f.u16(L::streamId) +
               (f.u16(L::instanceId) == "65535" && f.u16(L::streamId) == "65535" ? " (round trip)" : "");
    }
    case msgNppWrite: {
        namespace L = layout::msgNppWrite;
        // The data shown is whatever follows the fixed fields, whatever count says, so a mismatch
        // between the two can be seen.
        return " instance=" + f.u16(L::instanceId) + " stream=" + f.u16(L::streamId) +
               " offset=" + f.i32(L::offset) + " count=" + f.i32(L::count) +
               " data=" + preview(f.bytesFrom(L::data));
    }
    case msgNppStreamAsFile: {
        namespace L = layout::msgNppStreamAsFile;
        return " instance=" + f.u16(L::instanceId) + " stream=" + f.u16(L::streamId) +
               " file=" + f.str(L::fileName);
    }
    case msgNppDestroyStream: {
        namespace L = layout::msgNppDestroyStream;
        // get16 does not check its bounds, hence the test with has() before it.
        return " instance=" + f.u16(L::instanceId) + " stream=" + f.u16(L::streamId) +
               " reason=" + (f.has(L::reason, 2) ? npReason(static_cast<int16_t>(f.get16(L::reason))) : "?");
    }
    case msgNppUrlNotify: {
        namespace L = layout::msgNppUrlNotify;
        return " instance=" + f.u16(L::instanceId) + " reason=" + notifyReasonCode(f.u16(L::reasonCode)) +
               " notify=" + f.hex32(L::notifyData) + " url=" + f.str(L::url);
    }
    default: return " " + preview(p);
    }
}

// Each parsed reply is shown with the value its parser left and malformed(ok), so a bad reply
// still gets its text instead of being dropped.
std::string traceFormatter::replyToViewer(int requestType, const byteVector& p) const
{
    switch (requestType) {
    case msgNppNew: {
        // Starts as a refusal, so a reply without a readable result does not pass for a made
        // instance. Any result other than 0 is shown as 1.
        uint16_t result = 1;
        const bool ok = parseNppNewReply(p, &result);
        return std::string(" result=") + (result == 0 ? "0 (made)" : "1 (refused)") + malformed(ok);
    }
    case msgNppDestroy: {
        byteVector saved;
        const bool ok = parseNppDestroyReply(p, &saved);
        return " saved=" + preview(saved) + malformed(ok);
    }
    case msgNppSetWindow: {
        NPError error = 0;
        const bool ok = parseNppSetWindowReply(p, &error);
        return " error=" + npError(error) + malformed(ok);
    }
    case msgNppNewStream: {
        nppNewStreamReply reply;
        const bool ok = parseNppNewStreamReply(p, &reply);
        return " error=" + npError(reply.error) + " stype=" + traceText::streamTypeName(reply.stype()) +
               malformed(ok);
    }
    // Both replies are a single int32; only the label differs.
    case msgNppWriteReady:
    case msgNppWrite: {
        int32_t value = 0;
        const bool ok = parseInt32Reply(p, &value);
        return (requestType == msgNppWrite ? " consumed=" : " ready=") + std::to_string(value) + malformed(ok);
    }
    case msgNppDestroyStream: {
        uint16_t error = 0;
        const bool ok = parseNppDestroyStreamReply(p, &error);
        return " error=" + npError(static_cast<int16_t>(error)) + malformed(ok);
    }
    default: return " " + preview(p);
    }
}

std::string traceFormatter::hostRequest(int type, int id, const byteVector& p) const
{
    // Qualified because inside this class the plain name hostRequest means this method.
    const parsedHostRequest parsed = parseHostRequest(kelvo::hostRequest{type, id, p});
    return parsed.kind ? parsed.kind->traceRequest(parsed) : " " + preview(p);
}

std::string traceFormatter::replyToHost(int requestType, const byteVector& p) const
{
    // The request's own kind knows the layout of its answer. For a type without one, just the
    // error is shown, read where the msgNpnGetUrl reply has it, and "?" when the reply is shorter
    // than that layout.
    if (const hostRequestKind* kind = findHostRequestKind(requestType))
        return kind->traceAnswer(p);
    namespace R = layout::msgNpnGetUrl::reply;
    return " error=" +
           (p.size() >= R::fixedBytes ? npError(static_cast<int16_t>(loadLe16(p.data() + R::error))) : "?");
}

} // namespace kelvo
