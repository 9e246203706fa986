#include "browser/tracetext.h"

#include <stdio.h>

namespace kelvo {

namespace traceText {

namespace {
const size_t kPreviewBytes = 40;
}

std::string quoted(const std::string& text, size_t limit)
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

std::string optional(const std::optional<std::string>& text)
{
    return text ? quoted(*text) : std::string("null");
}

std::string preview(const byteVector& data)
{
    const std::string head(reinterpret_cast<const char*>(data.data()),
                           data.size() < kPreviewBytes ? data.size() : kPreviewBytes);
    std::string out = std::to_string(data.size()) + ":" + quoted(head, kPreviewBytes);
    if (data.size() > kPreviewBytes)
        out += "...";
    return out;
}

std::string streamTypeName(int npType)
{
    switch (npType) {
    case NP_NORMAL: return "NP_NORMAL";
    case NP_SEEK: return "NP_SEEK";
    case NP_ASFILE: return "NP_ASFILE";
    case NP_ASFILEONLY: return "NP_ASFILEONLY";
    default: return "type " + std::to_string(npType);
    }
}

std::string variableName(int variable)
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

std::string malformed(bool parsed)
{
    return parsed ? "" : " (malformed)";
}

} // namespace traceText

} // namespace kelvo
