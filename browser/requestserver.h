// Decides the browser's answer to each request of the host: with strict
// checks on it first judges the request against what the session knows (a
// refused one gets its kind's refusal answer, or none), then offers it to
// the intercept, then to its typed handler, and gives the kind's default
// answer where the browser set no handler. It neither reads nor writes:
// the connection sends what it decides.
#ifndef KELVO_BROWSER_REQUESTSERVER_H
#define KELVO_BROWSER_REQUESTSERVER_H

#include <stdint.h>

#include <string>

#include "browser/hostrequestkinds.h"
#include "browser/sessionstate.h"
#include "kelvo/hostrequesthandlers.h"

namespace kelvo {

class requestServer {
public:
    explicit requestServer(const sessionState& session);

    hostRequestHandlers& handlers() { return mHandlers; }
    void setUserAgent(const std::string& text) { mDefaults.userAgent = text; }
    void setStrictChecks(bool on) { mStrict = on; }
    bool strictChecks() const { return mStrict; }
    int malformedRequests() const { return mMalformed; }
    int refusedRequests() const { return mRefused; }
    const std::string& lastRefusal() const { return mLastRefusal; }
    // A new host: default stream ids start from 1 again.
    void restartStreamIds() { mNextStreamId = 1; }

    // With strict checks on, false when the request is refused; *answer
    // then says whether *reply is to be sent.
    bool admit(const parsedHostRequest& request, bool* answer, byteVector* reply);
    // The answer of an admitted request, through the intercept, its handler
    // or by default: false when none is to be sent.
    bool answer(const hostRequest& raw, const parsedHostRequest& request, byteVector* reply);

private:
    const sessionState& mSession;
    hostRequestHandlers mHandlers;
    uint16_t mNextStreamId;
    defaultAnswers mDefaults;
    bool mStrict;
    int mMalformed;
    int mRefused;
    std::string mLastRefusal;
};

} // namespace kelvo

#endif
