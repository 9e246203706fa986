// Every request the host may make of the browser, one row each: how its
// payload is parsed, which of the instance's streams it may name, whether
// it needs a known instance at all, how it is answered (through the
// browser's handler, or by default), how a refusal is answered, and how it
// and its answer read in a trace. The session's checks, the connection's
// answers and the viewer's trace all go through this table, so a new kind
// of request is one row in hostrequestkinds.cpp.
//
// A request is parsed once, by parseHostRequest(); everything after works
// on the parsed fields.
#ifndef KELVO_BROWSER_HOSTREQUESTKINDS_H
#define KELVO_BROWSER_HOSTREQUESTKINDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <variant>

#include "kelvo/hostrequesthandlers.h"
#include "wire/protocol.h"

namespace kelvo {

class sessionState;

// The streams of its instance that a request may name.
enum class streamRule {
    none,           // it names no stream
    pluginMade,     // only one the plugin asked for (msgNpnNewStream)
    browserOffered, // only one the browser offered (msgNppNewStream)
    either
};

struct hostRequestKind;

// One host request after its single parse.
struct parsedHostRequest {
    int type = 0;
    int id = 0;
    const hostRequestKind* kind = nullptr; // null: not a request the host may send
    bool parsed = false;                   // the payload has its type's layout
    bool acceptable = false;               // ... and every field is in its range
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    std::variant<std::monostate, npnGetUrl, npnGetUrlNotify, npnPostUrl, npnPostUrlNotify, npnNewStream,
                 npnWrite, npnDestroyStream, npnRequestRead, npnGetValue, npnStatus, npnUserAgent,
                 npnReloadPlugins>
        fields;
};

// What a default answer may draw on.
struct defaultAnswers {
    const sessionState* session = nullptr; // for a stream id no stream uses
    uint16_t* nextStreamId = nullptr;      // where the default stream ids go on from
    std::string userAgent;
};

struct hostRequestKind {
    int type;
    streamRule streams;
    // It must name an instance the browser knows.
    bool needsInstance;
    // Fills `out` from the payload (type and id are set already).
    void (*parse)(const byteVector& payload, parsedHostRequest* out);
    // Through the handler, or the default answer when none is set; false
    // for a kind that takes no answer.
    bool (*answer)(const parsedHostRequest& request, const hostRequestHandlers& handlers,
                   defaultAnswers& defaults, byteVector* reply);
    // The answer to a refused request; null for a kind that takes none.
    byteVector (*refusal)(NPError error);
    // The fields of the request, and of the browser's answer to it, for a
    // trace line (each begins with a space).
    std::string (*traceRequest)(const parsedHostRequest& request);
    std::string (*traceAnswer)(const byteVector& reply);
};

// The rows, and their number.
const hostRequestKind* hostRequestKinds(size_t* count);
// The row of a message type; null when the host may not send it.
const hostRequestKind* findHostRequestKind(int type);
parsedHostRequest parseHostRequest(const hostRequest& request);

} // namespace kelvo

#endif
