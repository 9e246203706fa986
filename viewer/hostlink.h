// The viewer's connection to its plugin host: starts the process (through
// the library's plugin host owner, with strict checks of what the host
// sends), sends the browser's requests and waits for their replies, serves
// the host's requests through the handlers it is given, and traces every
// message in both directions when asked to; it can also record them to a
// file. The first call that fails (the host has gone, or stopped answering
// and was killed) breaks the link until restart() brings a fresh host.
#ifndef KELVO_VIEWER_HOSTLINK_H
#define KELVO_VIEWER_HOSTLINK_H

#include <stdio.h>

#include <string>

#include "browser/browserconnection.h"
#include "browser/pluginhost.h"
#include "viewer/traceformatter.h"

class hostLink {
public:
    hostLink();
    ~hostLink();
    hostLink(const hostLink&) = delete;
    hostLink& operator=(const hostLink&) = delete;

    // Trace lines go to `out` (null: no trace).
    void setTrace(FILE* out) { mTraceOut = out; }
    // The hang deadline of every wait, the handshake's included.
    void setTimeout(int ms);
    // Every message of this and every later host, with the handshake and
    // the ends, goes to `path`. Before start(). False with the reason.
    bool record(const std::string& path, std::string* error);

    // Spawns the host and checks its handshake. False with a one-line
    // reason in *error.
    bool start(const hostLaunch& launch, std::string* error);
    bool started() const { return mHost.started(); }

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
    // Sends msgQuit and serves the host until it has ended, at most
    // timeoutMs; then it is killed. True when it ended by itself.
    bool quitAndWait(int timeoutMs);
    // Answered by the host without the plugin: once it is back, everything
    // sent before has been handled and every request the host made
    // meanwhile has been served.
    callStatus roundTrip();

    // Serves what the host has sent so far, without waiting; for when the
    // descriptor is readable.
    callStatus servePending();
    // Messages already read and not yet served: poll would not show them.
    bool hasBufferedMessage();
    // The descriptor the host writes to, for poll; -1 before start.
    int fd();

    bool broken() const { return mBroken != callStatus::ok; }
    callStatus failure() const { return mBroken; }
    // Once broken: makes sure the connection has ended (a host that broke
    // it but still runs is killed), so that endReport() tells how.
    void settleEnd();
    bool ended() const { return mHost.ended(); }
    const hostEndReport& endReport() const { return mHost.endReport(); }
    // The host process of the moment; after start().
    pid_t hostPid() { return mHost.process().pid(); }
    // The instance exists on the current host (its msgNppNew went out and
    // was not refused), and its last window, if any was sent.
    bool hasInstance(uint16_t instanceId);
    bool windowSent(uint16_t instanceId, uint32_t* width, uint32_t* height);

    // After the end of a host: a fresh one, with every instance made again
    // and its last window sent again. The link works again unless the new
    // host ended as well. See pluginHost::restart for the results.
    pluginHost::restartResult restart(std::string* error);

private:
    callStatus call(const wireMessage& request, byteVector* reply);
    bool sendOnly(const wireMessage& message);
    template <typename T>
    callStatus typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*), T* result);
    void trace(const std::string& line);
    void traceReply(const byteVector& payload);
    callStatus fail(callStatus status);

    pluginHost mHost;
    traceFormatter mFormatter;
    FILE* mTraceOut;
    callStatus mBroken;
    int mServingId; // the host request whose handler runs
};

#endif
