// The browser's end of the connection to one plugin host: checks the
// handshake, sends requests, waits for their replies and meanwhile serves the
// host's own requests through handlers the caller registers.
//
// Waiting is re-entrant: a handler may send a request of its own and wait for
// it; a reply is always matched to its waiter by message id, so a reply that
// arrives during an inner wait is kept for the outer one.
//
// The host is not trusted. Every wait for a reply has a deadline (timeout(),
// 45 s unless set) that runs only while the host sends nothing: any data
// from it starts the deadline again. A wait whose deadline passes declares
// the host hung: the connection ends, the host process (when one is
// attached) is killed by its pid and reaped, and every wait still open,
// nested ones included, returns callStatus::hung. End of file, a process
// that has died, or a stream that cannot be read on (bad framing, a message
// over the size limit) end the connection as well. Each end is reported once
// to the end observer, with how the process ended and whether quit had been
// asked; after it every call fails at once with the status of the end.
//
// Messages are read whole and checked before use: the framing by the
// decoder, every payload by its strict parser. With strict checks on (the
// plugin host owner turns them on), a host request that does not have its
// type's exact layout, or names an instance or stream the browser does not
// know, never reaches a handler; it gets an error answer instead (see
// sessionState). Without them, malformed requests still reach their
// handlers, as they always have, and are only counted.
//
// The descriptors are a socket (one AF_UNIX stream socket for both
// directions, as hostProcess makes by default) or two pipes. On a socket a
// wait for the host is one blocking receive whose time-out (SO_RCVTIMEO) is
// what is left of the deadline, and the connection makes the descriptor
// blocking when it takes it (anyone else who reads it directly may block);
// its own looks that must not wait and all its sends say so per call. Pipes
// are made non-blocking instead (anyone else must expect EAGAIN), and waits
// go through poll.
//
// Neither side can block the other: while a message the connection writes
// does not fit, it goes on reading what the host writes. A write that meets
// a host that has gone fails with EPIPE and never raises SIGPIPE in this
// process: a socket is sent to with MSG_NOSIGNAL. For a pipe, when SIGPIPE
// is ignored (as a browser has it, as a rule) nothing is changed; else it is
// blocked from the first write of a call (send, call, a wait, a serve) until
// that call returns, handlers run inside it included, and then unblocked
// again unless it was blocked before; a SIGPIPE that such a write raised is
// taken back off first.
//
// The order of calls (pluginHost makes the connection and reads the
// handshake; examples/embed/embed.cpp shows the whole of it):
//
//   c.handlers().getUrl = ...;            // before anything is sent
//   c.nppNew(...);                        // the instance, with its <embed> parameters
//   c.nppSetWindow(...);                  // its window; again after each resize
//   c.nppNewStream(...); c.nppWriteReady(...); c.nppWrite(...); ...
//   c.nppDestroyStream(...);              // one document
//   poll(c.fromHostFd()) -> c.servePending();   // between calls, in the event loop
//   c.nppDestroy(...); c.quit();          // or pluginHost::stop()
//
// Inside, the connection coordinates pieces that each do one thing:
// frameWriter writes a message in chunks without blocking, replyWaiter
// reads the host's stream and keeps the deadlines, requestServer decides the
// answer to each host request by its row in hostRequestKinds, sessionState
// knows the instances and streams, messageHistory keeps seen() and
// strayReplies(), destroyDeferral holds back a destroy while a handler of
// its instance runs, and sigpipeGuard keeps SIGPIPE away. What watches the
// traffic (the recorder, a trace) is a trafficObserver (addObserver).
//
// Threads: one. The connection and everything it hands out belong to the
// thread that made it; it takes no locks and is not thread-safe, and its
// handlers and observers run on that thread, inside whichever call of it
// was waiting. A browser with several threads keeps every call to one
// connection on one of them (its event loop).
//
// Nesting: a handler may call the connection again (send a request and wait
// for its reply, serve, stream); waits nest as deep as the handlers go, each
// reply going to its own waiter. Two calls are not taken from inside a
// handler: a destroy of the instance whose request is being served is
// deferred until that handler has returned (nppDestroy says
// callStatus::deferred, the deferred-destroy observer gets the result), and
// reconnect() is refused while a wait is open. The end observer runs inside
// the wait that saw the end: it records what happened and returns; a restart
// is made later, from the event loop (pluginHost::restart).
//
// Event loops: requests that do not wait. Each typed request has a form
// that returns at once (nppNewAsync, ...; sendAsync for any request): it
// says whether the request went out and which id it has, and its handler
// gets the reply later, parsed by the same parser as the blocking form,
// from inside servePending() or any other wait of the connection (waits
// nest: a blocking call, a serveUntil, another handler's wait). The host's
// own requests are served by the same dispatch. Each handler is called
// exactly once: with ok and the reply, with badReply when the reply does
// not have its layout, or, when the host ends first (crash, hang, broken
// stream, terminate, reconnect), with the status of that end; the handlers
// of an end run after the end observer, under the same rule as it (record,
// return; never restart from there). Handlers still open when the
// connection is destroyed are not called.
// The hang deadline covers them: while one is open and the host sends
// nothing for timeout() ms (data in either direction starts it again), the
// next servePending() or serveUntil() that looks declares the host hung and
// kills it as a blocking wait would. nextDeadlineMs() says when to look.
//
// An event loop (GLib, Qt, a poll loop) that uses them, on the connection's
// one thread:
//   - watch fromHostFd() for input, and call servePending() when it is
//     readable;
//   - after every call into the connection (servePending, a request, a
//     handler that returned) ask hasBufferedMessage(): reading ahead may
//     have left a whole message in memory that the descriptor no longer
//     shows; while it says true, dispatch again (an idle source) without
//     waiting for the descriptor;
//   - while outstandingRequests() > 0, arm a timer for nextDeadlineMs() and
//     call servePending() when it fires, so that a silent host is found out;
//   - stop watching once ended(); examples/glibloop/glibloop.cpp has the
//     whole of it.
// send() + servePending() + awaitReply(id) works too: a reply that comes
// while no wait is open is kept (the last few, by id) for the awaitReply
// that follows.
//
// Logging: the library writes nothing itself; a log handler
// (setLogHandler) gets what it would log, with a level: each end of the
// host (a hang as an error), a host request refused by the strict checks,
// a reply that no call waited for.
#ifndef KELVO_BROWSERCONNECTION_H
#define KELVO_BROWSERCONNECTION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/callstatus.h"
#include "kelvo/export.h"
#include "kelvo/hostendreport.h"
#include "kelvo/hostprocess.h"
#include "kelvo/hostrequesthandlers.h"
#include "kelvo/loghandler.h"
#include "kelvo/records.h"
#include "kelvo/trafficobserver.h"

namespace kelvo {

class asyncRequests;
class destroyDeferral;
class frameWriter;
class messageHistory;
class messageRecorder;
class replyWaiter;
class requestServer;
class sessionState;
class sigpipeGuard;
class unclaimedReplies;
class waitClock;

class KELVO_API browserConnection {
public:
    // Takes over both descriptors: the one the host writes to (read here)
    // and the one it reads from (written here).
    browserConnection(int fromHostFd, int toHostFd);
    ~browserConnection();
    browserConnection(const browserConnection&) = delete;
    browserConnection& operator=(const browserConnection&) = delete;

    // Reads exactly six bytes within timeoutMs; true when they are the
    // handshake. The bytes read are kept in handshakeBytes().
    bool readHandshake(int timeoutMs);
    const std::string& handshakeBytes() const { return mHandshake; }

    // The hang deadline of every wait for a reply, in milliseconds; also
    // the time-out of serveUntil.
    void setTimeout(int ms) { mTimeoutMs = ms; }
    int timeout() const { return mTimeoutMs; }
    static constexpr int kDefaultTimeoutMs = 45000;
    // The clock of every deadline of this connection (not owned; null, as
    // at first, is the system's monotonic one). Not part of the library's
    // face: the library's tests drive a clock of their own.
    KELVO_LOCAL void setClock(waitClock* clock);
    // Text of the default user-agent handler.
    void setUserAgent(const std::string& text);

    hostRequestHandlers& handlers();

    // Sends without waiting for anything; id -1 takes the next id. The id
    // used is stored through sentId. Returns a transferResult.
    int send(const wireMessage& message, int id = -1, int* sentId = nullptr);
    int sendRaw(int type, const byteVector& payload, int id = -1, int* sentId = nullptr);
    // Sends a request and waits for the reply of the same id, serving host
    // requests while it waits.
    callStatus call(const wireMessage& request, byteVector* reply);
    callStatus callRaw(int type, const byteVector& payload, byteVector* reply);
    // Waits for the reply to a request already sent with `id`.
    callStatus awaitReply(int id, byteVector* reply);

    // Typed requests. On badReply the raw reply is in lastReply().
    callStatus nppNew(const nppNewRequest& request, uint16_t* result);
    // A destroy asked for while a handler of a host request of that instance
    // runs (the plugin waits for that answer; a page closed from a script
    // that the request ran, say) is not sent then: it goes once that handler
    // has returned and its answer is out, and its result goes to the
    // deferred-destroy observer. The call says deferred. A destroy of any
    // other instance is sent at once, as every other request is.
    callStatus nppDestroy(uint16_t instanceId, byteVector* saved);
    // True while a destroy of the instance waits for a handler to return.
    bool destroyDeferred(uint16_t instanceId) const;
    void setDeferredDestroyObserver(
        std::function<void(uint16_t instanceId, callStatus status, const byteVector& saved)> observer)
    {
        mDeferredDestroyObserver = std::move(observer);
    }
    callStatus nppSetWindow(const nppSetWindowRequest& request, npErrorCode* error);
    callStatus nppNewStream(const nppNewStreamRequest& request, nppNewStreamReply* reply);
    callStatus nppWriteReady(uint16_t instanceId, uint16_t streamId, int32_t* ready);
    callStatus nppWrite(const nppWriteRequest& request, int32_t* consumed);
    callStatus nppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason, uint16_t* error);
    bool nppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName);
    bool nppUrlNotify(const nppUrlNotifyRequest& request);
    bool quit();
    const byteVector& lastReply() const { return mLastReply; }

    // A request the host answers without calling the plugin, so that once
    // its reply is in, every message sent before it has been handled.
    callStatus roundTrip();

    // Serves host requests until `done` returns true (checked before each
    // wait) or the time-out passes; timedOut then. Messages already read
    // whole are served before it returns even when `done` is true, so that
    // a poll on fromHostFd() never misses one.
    callStatus serveUntil(const std::function<bool()>& done);
    // Serves host requests until one of `type` arrives.
    callStatus serveUntilRequest(int type);
    // Serves whatever the host has sent so far without waiting; for an event
    // loop that watches fromHostFd(). ok, or the status of the end.
    callStatus servePending();
    // A message has been read whole but not yet served.
    bool hasBufferedMessage() const;

    // Every host message other than a claimed reply, in arrival order. A
    // request is there from before its handler runs, but gets its payload
    // only once it has been served (the handler has the request itself).
    const std::vector<hostRequest>& seen() const;
    std::vector<hostRequest> seenOfType(int type) const;
    void clearSeen();
    // Replies that arrived for no waiting request.
    const std::vector<hostRequest>& strayReplies() const;
    int malformedRequests() const;

    // The host's read descriptor sees end of file; later sends go nowhere
    // (or fail, on a socket, which stays open for reading).
    void closeWriteSide();
    // True once the host's side has closed.
    bool hostClosed() const { return mClosed; }
    int fromHostFd() const { return mFromHost; }
    int toHostFd() const { return mToHost; }

    // --- Surviving the host

    // The process at the other end: on a hang or a broken stream it is
    // killed (SIGKILL, by its pid) and reaped; after end of file it is given
    // kExitGraceMs to exit before that. While waiting, the connection also
    // notices a process that died without closing its end. Not owned.
    void attachProcess(hostProcess* process) { mProcess = process; }
    hostProcess* process() const { return mProcess; }
    static constexpr int kExitGraceMs = 2000;

    // Called once when the connection ends, from inside whichever wait saw
    // it. It must not restart the host from there: the waits still open
    // return first.
    void setEndObserver(std::function<void(const hostEndReport&)> observer)
    {
        mEndObserver = std::move(observer);
    }
    bool ended() const { return mEnd.reason != hostEndReason::none; }
    const hostEndReport& endReport() const { return mEnd; }
    // The browser sent msgQuit on this connection.
    bool quitRequested() const { return mQuitRequested; }

    // Strict checks of host requests (see above); off unless set.
    void setStrictChecks(bool on);
    bool strictChecks() const;
    int refusedRequests() const;
    const std::string& lastRefusal() const;
    // What the connection knows of the host's instances and streams.
    // (sessionState is the tree's own: its header is not installed.)
    const sessionState& session() const { return mSession; }
    // Asked of it: whether the host has the instance (from its msgNppNew
    // until the reply to its msgNppDestroy), and the window last sent to
    // it (false when none was, or the last one took it away).
    bool hasInstance(uint16_t instanceId) const;
    bool lastWindow(uint16_t instanceId, nppSetWindowRequest* window) const;

    // Keep every served message in seen() and strayReplies() (the default);
    // a long-lived browser turns this off so that they do not grow.
    void setKeepSeen(bool keep);
    // Messages larger than this break the stream (64 MiB unless set).
    void setMessageLimit(size_t bytes);

    // Every message in both directions, the handshake and the end go to the
    // recorder (see messageRecorder for the format).
    bool startRecording(const std::string& path, std::string* error = nullptr);
    void setRecorder(messageRecorder* recorder); // not owned; null stops
    void stopRecording() { setRecorder(nullptr); }
    messageRecorder* recorder() const { return mRecorder; }
    // Everything that watches the traffic (the recorder is one of them);
    // not owned, each taken once, in the order added.
    void addObserver(trafficObserver* observer);
    void removeObserver(trafficObserver* observer);

    // Ends the connection on the browser's own decision, as a hang would:
    // the process is killed and reaped, the end is reported (reason
    // dropped) and open waits return closed.
    void terminate(const std::string& why);
    // Waits for replies are open (a handler is running inside one).
    bool waiting() const { return !mWaiting.empty(); }

    // The same settings and handlers on a fresh pair of descriptors (of a
    // new host): everything learnt from the old host is forgotten and the
    // message ids start again at 0. Refused (false) while a wait is open.
    bool reconnect(int fromHostFd, int toHostFd);

    // --- Requests that do not wait, the event loop's view, logging (see
    // "Event loops" and "Logging" above)

    // The id of the request, how it went and, when ok, its reply.
    using replyHandler = std::function<void(int id, callStatus status, const byteVector& reply)>;
    // Sends the request and returns at once: ok (the id is in *requestId,
    // the handler gets the reply later), or the status of the failure
    // (sendFailed, or the end's status when the connection has ended; the
    // handler is then never called). A send that fails because the host has
    // gone ends the connection there, as the blocking calls do.
    callStatus sendAsync(const wireMessage& request, replyHandler done, int* requestId = nullptr);
    callStatus sendRawAsync(int type, const byteVector& payload, replyHandler done, int* requestId = nullptr);
    // Typed forms: the handler gets the status and the parsed reply (a
    // value-initialised one unless ok).
    callStatus nppNewAsync(const nppNewRequest& request, std::function<void(callStatus, uint16_t result)> done,
                           int* requestId = nullptr);
    callStatus nppSetWindowAsync(const nppSetWindowRequest& request,
                                 std::function<void(callStatus, npErrorCode error)> done,
                                 int* requestId = nullptr);
    callStatus nppNewStreamAsync(const nppNewStreamRequest& request,
                                 std::function<void(callStatus, const nppNewStreamReply&)> done,
                                 int* requestId = nullptr);
    callStatus nppWriteReadyAsync(uint16_t instanceId, uint16_t streamId,
                                  std::function<void(callStatus, int32_t ready)> done,
                                  int* requestId = nullptr);
    callStatus nppWriteAsync(const nppWriteRequest& request,
                             std::function<void(callStatus, int32_t consumed)> done, int* requestId = nullptr);
    callStatus nppDestroyStreamAsync(uint16_t instanceId, uint16_t streamId, uint16_t reason,
                                     std::function<void(callStatus, uint16_t error)> done,
                                     int* requestId = nullptr);
    // Deferred as nppDestroy is while a handler of the instance runs: then
    // it says deferred, the handler is not called, and the result goes to
    // the deferred-destroy observer.
    callStatus nppDestroyAsync(uint16_t instanceId,
                               std::function<void(callStatus, const byteVector& saved)> done,
                               int* requestId = nullptr);
    // Requests sent with a handler whose reply has not come.
    size_t outstandingRequests() const;
    bool outstanding(int requestId) const;
    // Milliseconds from now until the hang deadline of the open requests
    // passes (0: it has passed, servePending() now declares the host hung);
    // -1 while none is open or the connection has ended.
    int nextDeadlineMs();

    // Gets what the library would log; none (nothing is logged) unless set.
    void setLogHandler(logHandler handler) { mLog = std::move(handler); }
    // Words that explain an end, asked once before the end is reported;
    // what it returns ("" for nothing) is added to the report's detail.
    // pluginHost uses it for the load check of a plugin the host could not
    // load.
    void setEndExplainer(std::function<std::string(const hostEndReport&)> explain)
    {
        mEndExplainer = std::move(explain);
    }

private:
    // --- Parts of the requests that do not wait and of logging
    template <typename T>
    KELVO_LOCAL callStatus typedAsync(const wireMessage& request, bool (*parse)(const byteVector&, T*),
                                      std::function<void(callStatus, const T&)> done, int* requestId);
    // A reply for an open request that does not wait: its handler runs.
    // False, and nothing done, when no such request is open.
    KELVO_LOCAL bool dispatchAsyncReply(hostRequest& reply);
    // The end has come: every open request's handler gets its status.
    KELVO_LOCAL void finishOutstanding(callStatus status);
    // While requests are open: true when their hang deadline has passed.
    KELVO_LOCAL bool outstandingHangPassed();
    // A send failed: an end of the host that caused it is found now. The
    // status of the end when one had come while writing, else sendFailed.
    KELVO_LOCAL callStatus failedSendStatus();
    KELVO_LOCAL void log(logLevel level, const std::string& text) const;

private:
    // A read of the host's descriptor failed (the waiter knows how): the
    // connection ends as broken; the status that calls then return.
    callStatus endOnReadError();
    class writeWait;

    // Handles one message, reading it first when none is buffered; with
    // `replyWait` the hang deadline applies, else the fixed `deadline`.
    callStatus readAndHandleOne(long long deadline, bool replyWait);
    // Takes the next whole message, reading as little as that needs.
    callStatus nextMessage(hostRequest* out, long long deadline, bool replyWait);
    void handleMessage(hostRequest& message);
    // Sets the descriptors' modes for their kind (see above).
    void takeDescriptors();
    void serveRequest(const hostRequest& request);
    // Sends the deferred destroys whose instances no handler serves now.
    void sendDeferredDestroys();
    int writeMessage(int type, int id, const byteVector& payload);
    bool takeArrived(int id, byteVector* reply);
    void end(hostEndReason reason, const std::string& detail);
    callStatus endStatus() const;
    bool processGone();
    template <typename T>
    KELVO_LOCAL callStatus typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*),
                                     T* result);

    // Everything the connection holds but plain numbers, flags and the
    // pointers it does not own is out of this header, in one hidden struct:
    // the parts it coordinates and its own lists and records. The
    // references below name them as members.
    struct parts;
    std::unique_ptr<parts> mParts;
    int mFromHost;
    int mToHost;
    int mTimeoutMs;
    bool mClosed;
    int mNextId;
    bool mWriteSocket; // mToHost is a socket
    bool mQuitRequested;
    hostProcess* mProcess;
    messageRecorder* mRecorder;
    std::string& mHandshake;
    std::vector<int>& mWaiting;                        // ids of open waits
    std::vector<std::pair<int, byteVector>>& mArrived; // their replies
    byteVector& mLastReply;
    hostEndReport& mEnd;
    std::function<void(const hostEndReport&)>& mEndObserver;
    std::function<void(uint16_t, callStatus, const byteVector&)>& mDeferredDestroyObserver;
    std::unique_ptr<messageRecorder>& mOwnRecorder;
    std::vector<trafficObserver*>& mObservers;
    messageHistory& mHistory;
    replyWaiter& mWaiter;
    frameWriter& mWriter;
    sigpipeGuard& mSigpipe;
    sessionState& mSession;
    requestServer& mServer;
    destroyDeferral& mDeferral;

    // --- Of the requests that do not wait and of logging (in mParts too)
    asyncRequests& mAsync;
    unclaimedReplies& mUnclaimed;
    logHandler& mLog;
    std::function<std::string(const hostEndReport&)>& mEndExplainer;
};

} // namespace kelvo

#endif
