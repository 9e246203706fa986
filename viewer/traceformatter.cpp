#include "viewer/traceformatter.h"

#include "browser/hostrequestkinds.h"
#include "browser/tracetext.h"
#include "wire/littleendian.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace kelvo {

namespace {

// Bounds-checked little-endian reads; a field outside the payload reads as
// absent and is shown as "?".
class fieldReader {
public:
    explicit fieldReader(const byteVector& p) : mP(p) {}
    bool has(size_t at, size_t n) const { return at + n <= mP.size(); }
    std::string u8(size_t at) const { return has(at, 1) ? std::to_string(mP[at]) : "?"; }
    std::string u16(size_t at) const { return has(at, 2) ? std::to_string(get16(at)) : "?"; }
    std::string i16(size_t at) const
    {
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
        char buffer[16];
        snprintf(buffer, sizeof buffer, "0x%x", get32(at));
        return buffer;
    }
    uint16_t get16(size_t at) const { return loadLe16(mP.data() + at); }
    uint32_t get32(size_t at) const { return loadLe32(mP.data() + at); }
    // The string at `at` up to its NUL (or the end).
    std::string str(size_t at) const
    {
        if (at >= mP.size())
            return "?";
        const uint8_t* start = mP.data() + at;
        const void* nul = memchr(start, 0, mP.size() - at);
        const size_t n = nul ? static_cast<const uint8_t*>(nul) - start : mP.size() - at;
        return traceFormatter::quoted(std::string(reinterpret_cast<const char*>(start), n));
    }
    // A string at a position that counts from the type field.
    std::string strAtPosition(size_t at) const
    {
        if (!has(at, 4))
            return "?";
        const uint32_t pos = get32(at);
        return pos < 2 ? "null" : str(pos - 2);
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
    if (quotedName.size() < 3 || quotedName.front() != '"' || quotedName.back() != '"')
        return quotedName;
    const std::string name = quotedName.substr(1, quotedName.size() - 2);
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return quotedName;
    }
    return name;
}

std::string malformed(bool ok) { return traceText::malformed(ok); }
std::string npError(int error) { return traceText::npError(error); }
std::string npReason(int reason) { return traceText::npReason(reason); }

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

std::string traceFormatter::preview(const byteVector& data) { return traceText::preview(data); }

std::string traceFormatter::streamTypeName(int npType)
{
    return traceText::streamTypeName(npType);
}

std::string traceFormatter::variableName(int variable)
{
    return traceText::variableName(variable);
}

std::string traceFormatter::fromViewer(int type, int id, const byteVector& payload)
{
    std::string line = "viewer->host " + messageTypeName(type) + " id=" + std::to_string(id);
    if (type == msgReturnValue) {
        auto it = mHostRequests.find(id);
        if (it == mHostRequests.end())
            return line + " (reply to no request) " + preview(payload);
        const int request = it->second;
        mHostRequests.erase(it);
        return line + " re " + messageTypeName(request) + replyToHost(request, payload);
    }
    // Requests the host answers; msgQuit, msgNppStreamAsFile and
    // msgNppUrlNotify are never answered.
    if (type != msgQuit && type != msgNppStreamAsFile && type != msgNppUrlNotify)
        mViewerRequests[id] = type;
    return line + viewerRequest(type, payload);
}

std::string traceFormatter::fromHost(int type, int id, const byteVector& payload)
{
    std::string line = "host->viewer " + messageTypeName(type) + " id=" + std::to_string(id);
    if (type == msgReturnValue) {
        auto it = mViewerRequests.find(id);
        if (it == mViewerRequests.end())
            return line + " (reply to no request) " + preview(payload);
        const int request = it->second;
        mViewerRequests.erase(it);
        return line + " re " + messageTypeName(request) + replyToViewer(request, payload);
    }
    if (type != msgNpnStatus && type != msgNpnReloadPlugins)
        mHostRequests[id] = type;
    return line + hostRequest(type, id, payload);
}

std::string traceFormatter::viewerRequest(int type, const byteVector& p) const
{
    const fieldReader f(p);
    switch (type) {
    case msgQuit:
        return "";
    case msgNppNew: {
        std::string out = " mode=" + f.u16(0) + " instance=" + f.u16(2) + " argc=" + f.i16(4) +
                          " saved=" + f.u32(6) + " type=" + f.strAtPosition(10);
        const int argc = f.has(4, 2) ? static_cast<int16_t>(f.get16(4)) : 0;
        for (int i = 0; i < argc && f.has(14 + 8 * size_t(i), 4); ++i) {
            out += " " + bareName(f.strAtPosition(14 + 4 * size_t(i))) + "=" +
                   f.strAtPosition(14 + 4 * size_t(argc) + 4 * size_t(i));
        }
        return out;
    }
    case msgNppDestroy:
        return " instance=" + f.u16(0);
    case msgNppSetWindow:
        return " instance=" + f.u16(0) + " window=" + f.hex32(2) + " width=" + f.u32(14) +
               " height=" + f.u32(18);
    case msgNppNewStream:
        return " instance=" + f.u16(0) + " stream=" + f.u16(2) + " end=" + f.u32(4) +
               " lastmodified=" + f.u32(8) + " seekable=" + f.u8(12) + " notify=" + f.hex32(13) +
               " type=" + f.str(21) + " url=" + f.strAtPosition(17);
    case msgNppWriteReady:
        // Instance and stream 65535 match nothing: a round trip.
        return " instance=" + f.u16(0) + " stream=" + f.u16(2) +
               (f.u16(0) == "65535" && f.u16(2) == "65535" ? " (round trip)" : "");
    case msgNppWrite:
        return " instance=" + f.u16(0) + " stream=" + f.u16(2) + " offset=" + f.i32(4) +
               " count=" + f.i32(8) + " data=" + preview(f.bytesFrom(12));
    case msgNppStreamAsFile:
        return " instance=" + f.u16(0) + " stream=" + f.u16(2) + " file=" + f.str(4);
    case msgNppDestroyStream:
        return " instance=" + f.u16(0) + " stream=" + f.u16(2) + " reason=" +
               (f.has(4, 2) ? npReason(static_cast<int16_t>(f.get16(4))) : "?");
    case msgNppUrlNotify:
        return " instance=" + f.u16(0) + " reason=" + notifyReasonCode(f.u16(2)) +
               " notify=" + f.hex32(4) + " url=" + f.str(8);
    default:
        return " " + preview(p);
    }
}

std::string traceFormatter::replyToViewer(int requestType, const byteVector& p) const
{
    switch (requestType) {
    case msgNppNew: {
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
        return " error=" + npError(reply.error) + " stype=" +
               streamTypeName(streamTypeFromCode(reply.typeCode)) + malformed(ok);
    }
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
    default:
        return " " + preview(p);
    }
}

std::string traceFormatter::hostRequest(int type, int id, const byteVector& p) const
{
    const parsedHostRequest parsed = parseHostRequest(kelvo::hostRequest{type, id, p});
    return parsed.kind ? parsed.kind->traceRequest(parsed) : " " + preview(p);
}

std::string traceFormatter::replyToHost(int requestType, const byteVector& p) const
{
    if (const hostRequestKind* kind = findHostRequestKind(requestType))
        return kind->traceAnswer(p);
    return " error=" + (p.size() >= 2 ? npError(static_cast<int16_t>(loadLe16(p.data()))) : "?");
}

}  // namespace kelvo
