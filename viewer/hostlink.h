// The viewer's connection to its plugin host: starts the process, sends
// the browser's requests and waits for their replies, serves the host's
// requests through the handlers it is given, and traces every message in
// both directions when asked to. The first call that fails (the host has
// gone, or stopped answering and was killed) breaks the link for good.
#ifndef KELVO_VIEWER_HOSTLINK_H
#define KELVO_VIEWER_HOSTLINK_H

#include <stdio.h>

#include <memory>
#include <string>

#include "browser/browserconnection.h"
#include "browser/hostprocess.h"
#include "viewer/traceformatter.h"

class hostLink {
public:
    hostLink();
    ~hostLink();
    hostLink(const hostLink&) = delete;
    hostLink& operator=(const hostLink&) = delete;

    // Trace lines go to `out` (null: no trace).
    void setTrace(FILE* out) { mTraceOut = out; }
    void setTimeout(int ms);

    // Spawns the host and checks its handshake. False with a one-line
    // reason in *error.
    bool start(const hostLaunch& launch, int handshakeTimeoutMs, std::string* error);
    bool started() const { return mConnection != nullptr; }

    // Every handler should be set: only the replies of set handlers are
    // traced.
    void setHandlers(const hostRequestHandlers& handlers);

    callStatus nppNew(const nppNewRequest& request, uint16_t* result);
    callStatus nppDestroy(uint16_t instanceId);
    callStatus nppSetWindow(const nppSetWindowRequest& request, NPError* error);
    callStatus nppNewStream(const nppNewStreamRequest& request, nppNewStreamReply* reply);
    callStatus nppWriteReady(uint16_t instanceId, uint16_t streamId, int32_t* ready);
    callStatus nppWrite(const nppWriteRequest& request, int32_t* consumed);
    callStatus nppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason, uint16_t* error);
    bool nppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName);
    bool nppUrlNotify(const nppUrlNotifyRequest& request);
    bool quit();
    // Answered by the host without the plugin: once it is back, everything
    // sent before has been handled and every request the host made
    // meanwhile has been served.
    callStatus roundTrip();

    // Serves what the host has sent so far, without waiting; for when the
    // descriptor is readable.
    callStatus servePending();
    // Messages already read and not yet served: poll would not show them.
    bool hasBufferedMessage() const;
    // The descriptor the host writes to, for poll; -1 before start.
    int fd() const;

    bool broken() const { return mBroken != callStatus::ok; }
    callStatus failure() const { return mBroken; }
    hostProcess& process() { return mProcess; }

private:
    callStatus call(const wireMessage& request, byteVector* reply);
    bool sendOnly(const wireMessage& message);
    template <typename T>
    callStatus typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*), T* result);
    void trace(const std::string& line);
    void traceReply(const byteVector& payload);
    callStatus fail(callStatus status);

    hostProcess mProcess;
    std::unique_ptr<browserConnection> mConnection;
    traceFormatter mFormatter;
    FILE* mTraceOut;
    int mTimeoutMs;
    callStatus mBroken;
    int mServingId; // the host request whose handler runs
};

#endif
