// The pieces of text a trace of the messages is made of: quoted strings,
// previews of data and the names of NPAPI codes.
#ifndef KELVO_BROWSER_TRACETEXT_H
#define KELVO_BROWSER_TRACETEXT_H

#include <stddef.h>

#include <optional>
#include <string>

#include "wire/protocol.h"

namespace kelvo {

namespace traceText {

// Quoted and escaped text; at most `limit` bytes, "..." after a cut.
std::string quoted(const std::string& text, size_t limit = 200);
// Quoted, or null when absent.
std::string optional(const std::optional<std::string>& text);
// Length and the first bytes: 13:"Hello, world\n".
std::string preview(const byteVector& data);
std::string streamTypeName(int npType);
std::string variableName(int variable);
// "0 (no error)", "9 (invalid parameter)", or the bare number.
std::string npError(int error);
// "0 (done)", "1 (network error)", "2 (user break)", or the bare number.
std::string npReason(int reason);
// " (malformed)" after the fields of a payload that did not parse.
std::string malformed(bool parsed);

} // namespace traceText

} // namespace kelvo

#endif
