// The browser's requests to the host, one row each: the message type,
// whether the browser waits for its answer, and the function that serves it.
// pluginController::handleMessage serves every message by its row; a type
// without a row is not the browser's to send and is dropped unanswered. A
// new request is one row, and its function, in browserrequests.cpp.
#ifndef KELVO_BROWSERREQUESTS_H
#define KELVO_BROWSERREQUESTS_H

#include <optional>

#include "wire/pluginmessage.h"

#include "motifwrapper/callhold.h"

namespace kelvo {

class pluginInstance;
class pluginStream;

// One request while it is served: the message, its answer as far as it is
// written, and the live instance it names. A hold taken through it lasts
// until the answer has gone, so that what the plugin hears as the hold ends
// (NPP_DestroyStream, NPP_Destroy of what the browser destroyed meanwhile)
// comes after the answer, as the browser expects.
class browserRequest {
public:
    explicit browserRequest(pluginMessage& message);
    browserRequest(const browserRequest&) = delete;
    browserRequest& operator=(const browserRequest&) = delete;

    // Holds the instance, and the stream when given, until the request ends.
    void hold(pluginStream* stream = nullptr);
    // Sends the answer as written, once. The dispatch sends it after the
    // serving function for an answered request; a function whose answer
    // points into what it frees sends it itself first.
    void answer();

    pluginMessage& mMessage;
    pluginMessage mReply;
    const int mInstanceId;
    // Found when the request came; null for none. A function that ends the
    // instance does not touch it afterwards.
    pluginInstance* const mInstance;

private:
    std::optional<callHold> mHold;
    bool mAnswered = false;
};

// Whether the browser waits for a msgReturnValue with the request's id is
// the message list's to say (messageTable::isAnswered).
struct browserRequestKind {
    int type;
    void (*serve)(browserRequest& request);
};

// The row of a message type; null for one the browser does not send.
const browserRequestKind* findBrowserRequestKind(int type);

} // namespace kelvo

#endif
