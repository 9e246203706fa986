// The browser's answers to the host's requests: one handler per request
// type, each given the parsed request and returning the typed reply.
#ifndef KELVO_HOSTREQUESTHANDLERS_H
#define KELVO_HOSTREQUESTHANDLERS_H

#include <stdint.h>

#include <functional>
#include <string>

#include "kelvo/export.h"
#include "kelvo/records.h"

namespace kelvo {

// Typed answers of the host requests that carry more than one field.
struct KELVO_API newStreamAnswer {
    npErrorCode error = kNpErrNoError;
    uint16_t streamId = 0;
};
struct KELVO_API getValueAnswer {
    npErrorCode error = kNpErrNoError;
    byteVector value;
};

// How to answer one host request instead of through its typed handler.
enum class interceptAction {
    useHandler,  // go on with the typed handler
    sendPayload, // answer with the payload the intercept filled in
    sendNothing  // do not answer (the intercept may send something itself)
};

// One handler per host request type. Each gets the parsed request and returns
// the typed reply. A handler left empty gives the default answer: error 0 for
// every npErrorCode reply, the next stream id (from 1) for NewStream, every byte
// taken for Write, the connection's user-agent text, and for GetValue error 0
// with a one-byte false. A request whose payload does not parse still reaches
// its handler with the fields that could be read (and is counted in
// malformedRequests()).
struct KELVO_API hostRequestHandlers {
    std::function<npErrorCode(const npnGetUrl&)> getUrl;
    std::function<npErrorCode(const npnGetUrlNotify&)> getUrlNotify;
    std::function<npErrorCode(const npnPostUrl&)> postUrl;
    std::function<npErrorCode(const npnPostUrlNotify&)> postUrlNotify;
    std::function<newStreamAnswer(const npnNewStream&)> newStream;
    std::function<int32_t(const npnWrite&)> write;
    std::function<npErrorCode(const npnDestroyStream&)> destroyStream;
    std::function<void(const npnStatus&)> status;
    std::function<std::string(const npnUserAgent&)> userAgent;
    std::function<getValueAnswer(const npnGetValue&)> getValue;
    std::function<npErrorCode(const npnRequestRead&)> requestRead;
    std::function<void(const npnReloadPlugins&)> reloadPlugins;
    // Consulted first for every host request, when set.
    std::function<interceptAction(const hostRequest&, byteVector* reply)> intercept;
};

} // namespace kelvo

#endif
