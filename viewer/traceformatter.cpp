#include "viewer/traceformatter.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

const size_t kPreviewBytes = 40;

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
    uint16_t get16(size_t at) const { return static_cast<uint16_t>(mP[at] | (mP[at + 1] << 8)); }
    uint32_t get32(size_t at) const
    {
        return uint32_t(mP[at]) | (uint32_t(mP[at + 1]) << 8) | (uint32_t(mP[at + 2]) << 16) |
               (uint32_t(mP[at + 3]) << 24);
    }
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

std::string optionalText(const std::optional<std::string>& s)
{
    return s ? traceFormatter::quoted(*s) : std::string("null");
}

std::string malformed(bool ok) { return ok ? "" : " (malformed)"; }

std::string npError(int error)
{
    switch (error) {
    case NPERR_NO_ERROR: return "0 (no error)";
    case NPERR_GENERIC_ERROR: return "1 (generic error)";
    case NPERR_INVALID_INSTANCE_ERROR: return "2 (invalid instance)";
    case NPERR_INVALID_FUNCTABLE_ERROR: return "3 (invalid function table)";
    case NPERR_MODULE_LOAD_FAILED_ERROR: return "4 (module load failed)";
    case NPERR_OUT_OF_MEMORY_ERROR: return "5 (out of memory)";
    case NPERR_INVALID_PLUGIN_ERROR: return "6 (invalid plugin)";
    case NPERR_INVALID_PLUGIN_DIR_ERROR: return "7 (invalid plugin directory)";
    case NPERR_INCOMPATIBLE_VERSION_ERROR: return "8 (incompatible version)";
    case NPERR_INVALID_PARAM: return "9 (invalid parameter)";
    case NPERR_INVALID_URL: return "10 (invalid URL)";
    case NPERR_FILE_NOT_FOUND: return "11 (file not found)";
    case NPERR_NO_DATA: return "12 (no data)";
    case NPERR_STREAM_NOT_SEEKABLE: return "13 (stream not seekable)";
    default: return std::to_string(error);
    }
}

std::string npReason(int reason)
{
    switch (reason) {
    case NPRES_DONE: return "0 (done)";
    case NPRES_NETWORK_ERR: return "1 (network error)";
    case NPRES_USER_BREAK: return "2 (user break)";
    default: return std::to_string(reason);
    }
}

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
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char buffer[8];
                snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    if (text.size() > limit)
        out += "...";
    return out;
}

std::string traceFormatter::preview(const byteVector& data)
{
    const std::string head(reinterpret_cast<const char*>(data.data()),
                           data.size() < kPreviewBytes ? data.size() : kPreviewBytes);
    std::string out = std::to_string(data.size()) + ":" + quoted(head, kPreviewBytes);
    if (data.size() > kPreviewBytes)
        out += "...";
    return out;
}

std::string traceFormatter::streamTypeName(int npType)
{
    switch (npType) {
    case NP_NORMAL: return "NP_NORMAL";
    case NP_SEEK: return "NP_SEEK";
    case NP_ASFILE: return "NP_ASFILE";
    case NP_ASFILEONLY: return "NP_ASFILEONLY";
    default: return "type " + std::to_string(npType);
    }
}

std::string traceFormatter::variableName(int variable)
{
    switch (variable) {
    case NPNVxDisplay: return "NPNVxDisplay";
    case NPNVxtAppContext: return "NPNVxtAppContext";
    case NPNVnetscapeWindow: return "NPNVnetscapeWindow";
    case NPNVjavascriptEnabledBool: return "NPNVjavascriptEnabledBool";
    case NPNVasdEnabledBool: return "NPNVasdEnabledBool";
    case NPNVisOfflineBool: return "NPNVisOfflineBool";
    default: return "variable " + std::to_string(variable);
    }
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
    return line + hostRequest(type, payload);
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

std::string traceFormatter::hostRequest(int type, const byteVector& p) const
{
    switch (type) {
    case msgNpnGetUrl: {
        npnGetUrl r;
        const bool ok = parseNpnGetUrl(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
               " target=" + optionalText(r.target) + malformed(ok);
    }
    case msgNpnGetUrlNotify: {
        npnGetUrlNotify r;
        const bool ok = parseNpnGetUrlNotify(p, &r);
        char notify[16];
        snprintf(notify, sizeof notify, "0x%x", r.notifyData);
        return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
               " target=" + optionalText(r.target) + " notify=" + notify + malformed(ok);
    }
    case msgNpnPostUrl: {
        npnPostUrl r;
        const bool ok = parseNpnPostUrl(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
               " target=" + optionalText(r.target) + " file=" + std::to_string(r.fileFlag) +
               " data=" + preview(r.data) + malformed(ok);
    }
    case msgNpnPostUrlNotify: {
        npnPostUrlNotify r;
        const bool ok = parseNpnPostUrlNotify(p, &r);
        char notify[16];
        snprintf(notify, sizeof notify, "0x%x", r.notifyData);
        return " instance=" + std::to_string(r.instanceId) + " url=" + quoted(r.url) +
               " target=" + optionalText(r.target) + " file=" + std::to_string(r.fileFlag) +
               " data=" + preview(r.data) + " notify=" + notify + malformed(ok);
    }
    case msgNpnRequestRead: {
        npnRequestRead r;
        const bool ok = parseNpnRequestRead(p, &r);
        std::string out = " instance=" + std::to_string(r.instanceId) +
                          " stream=" + std::to_string(r.streamId) + " ranges=" +
                          std::to_string(r.ranges.size());
        for (const npnByteRange& range : r.ranges)
            out += " " + std::to_string(range.offset) + "+" + std::to_string(range.length);
        return out + malformed(ok);
    }
    case msgNpnNewStream: {
        npnNewStream r;
        const bool ok = parseNpnNewStream(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " type=" + quoted(r.mimeType) +
               " target=" + optionalText(r.target) + malformed(ok);
    }
    case msgNpnWrite: {
        npnWrite r;
        const bool ok = parseNpnWrite(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " stream=" + std::to_string(r.streamId) +
               " count=" + std::to_string(r.count) + " data=" + preview(r.data) + malformed(ok);
    }
    case msgNpnDestroyStream: {
        npnDestroyStream r;
        const bool ok = parseNpnDestroyStream(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " stream=" + std::to_string(r.streamId) +
               " reason=" + npReason(r.reason) + malformed(ok);
    }
    case msgNpnStatus: {
        npnStatus r;
        const bool ok = parseNpnStatus(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " text=" + quoted(r.message) + malformed(ok);
    }
    case msgNpnUserAgent: {
        npnUserAgent r;
        const bool ok = parseNpnUserAgent(p, &r);
        return " instance=" + std::to_string(r.instanceId) + malformed(ok);
    }
    case msgNpnGetValue: {
        npnGetValue r;
        const bool ok = parseNpnGetValue(p, &r);
        return " instance=" + std::to_string(r.instanceId) + " variable=" + variableName(r.variable) +
               malformed(ok);
    }
    case msgNpnReloadPlugins: {
        npnReloadPlugins r;
        const bool ok = parseNpnReloadPlugins(p, &r);
        return std::string(" pages=") + (r.reloadPages ? "1" : "0") + malformed(ok);
    }
    default:
        return " " + preview(p);
    }
}

std::string traceFormatter::replyToHost(int requestType, const byteVector& p) const
{
    const fieldReader f(p);
    switch (requestType) {
    case msgNpnNewStream:
        return " error=" + (f.has(0, 2) ? npError(static_cast<int16_t>(f.get16(0))) : "?") +
               " stream=" + f.u16(2);
    case msgNpnWrite:
        return " taken=" + f.i32(0);
    case msgNpnUserAgent:
        return " text=" + f.str(0);
    case msgNpnGetValue: {
        std::string out = " error=" + (f.has(0, 2) ? npError(static_cast<int16_t>(f.get16(0))) : "?") +
                          " length=" + f.u16(2) + " value=";
        for (size_t i = 4; i < f.size(); ++i) {
            char buffer[4];
            snprintf(buffer, sizeof buffer, "%02x", p[i]);
            out += buffer;
        }
        return out;
    }
    default:
        return " error=" + (f.has(0, 2) ? npError(static_cast<int16_t>(f.get16(0))) : "?");
    }
}
