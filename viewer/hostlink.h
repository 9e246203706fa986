// The viewer's connection to its plugin host: starts the process (through
// the library's plugin host owner, with strict checks of what the host
// sends), runs the viewer's calls of the connection, and traces every
// message in both directions when asked to (messageTracer, an observer of
// the connection); it can also record them to a file. The first call that
// fails (the host has gone, or stopped answering and was killed) breaks the
// link until restart() brings a fresh host.
#ifndef KELVO_VIEWER_HOSTLINK_H
#define KELVO_VIEWER_HOSTLINK_H

#include <stdio.h>

#include <string>

#include "kelvo/browserconnection.h"
#include "kelvo/messagetracer.h"
#include "kelvo/pluginhost.h"

namespace kelvo {

class hostLink {
public:
    hostLink();
    ~hostLink();
    hostLink(const hostLink&) = delete;
    hostLink& operator=(const hostLink&) = delete;

    // Trace lines go to `out` (null: no trace).
    void setTrace(FILE* out) { mTracer.setOutput(out); }
    // The hang deadline of every wait, the handshake's included.
    void setTimeout(int ms);
    // Every message of this and every later host, with the handshake and
    // the ends, goes to `path`. Before start(). False with the reason.
    bool record(const std::string& path, std::string* error);

    // Spawns the host and checks its handshake. False with a one-line
    // reason in *error.
    bool start(const hostLaunch& launch, std::string* error);
    bool started() const { return mHost.started(); }

    // The viewer's handlers of the host's requests.
    void setHandlers(const hostRequestHandlers& handlers);

    // Runs one call of the connection's (c.nppNew(...), c.nppWrite(...),
    // ...): not before start() (sendFailed), nor once the link is broken
    // (the status that broke it). A call that finds the host gone breaks
    // the link; a reply without its layout (badReply) or a deferred
    // destroy does not.
    template <typename F>
    callStatus call(F&& request)
    {
        if (!mHost.started())
            return callStatus::sendFailed;
        if (broken())
            return mBroken;
        return fail(request(mHost.connection()));
    }
    // The same for a message that gets no reply (c.nppUrlNotify(...),
    // c.nppStreamAsFile(...)): false when it could not be sent, which
    // breaks the link.
    template <typename F>
    bool send(F&& message)
    {
        if (!mHost.started() || broken())
            return false;
        if (message(mHost.connection()))
            return true;
        fail(callStatus::sendFailed);
        return false;
    }
    // Sends msgQuit and serves the host until it has ended, at most
    // timeoutMs; then it is killed. True when it ended by itself.
    bool quitAndWait(int timeoutMs);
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
    callStatus fail(callStatus status);

    pluginHost mHost;
    messageTracer mTracer;
    callStatus mBroken;
};

} // namespace kelvo

#endif
