// The browser's end of the connection to one plugin host: checks the
// handshake, sends requests, waits for their replies and meanwhile serves the
// host's own requests through handlers the caller registers.
//
// Waiting is re-entrant: a handler may send a request of its own and wait for
// it; a reply is always matched to its waiter by message id, so a reply that
// arrives during an inner wait is kept for the outer one.
#ifndef KELVO_BROWSER_BROWSERCONNECTION_H
#define KELVO_BROWSER_BROWSERCONNECTION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/protocol.h"

class messageTransceiver;
class pluginMessage;

enum class callStatus {
    ok,
    sendFailed,  // the request could not be written (the host has gone)
    closed,      // the host closed its end before the reply came
    timedOut,    // no reply within the connection's time-out
    readFailed,  // a broken message or another read error
    badReply     // a reply came but does not have its type's layout
};
const char* callStatusName(callStatus status);

// One message the host sent, as it came off the wire.
struct hostRequest {
    int type = 0;
    int id = 0;
    byteVector payload;
};

// Typed answers of the host requests that carry more than one field.
struct newStreamAnswer {
    NPError error = NPERR_NO_ERROR;
    uint16_t streamId = 0;
};
struct getValueAnswer {
    NPError error = NPERR_NO_ERROR;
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
// every NPError reply, the next stream id (from 1) for NewStream, every byte
// taken for Write, the connection's user-agent text, and for GetValue error 0
// with a one-byte false. A request whose payload does not parse still reaches
// its handler with the fields that could be read (and is counted in
// malformedRequests()).
struct hostRequestHandlers {
    std::function<NPError(const npnGetUrl&)> getUrl;
    std::function<NPError(const npnGetUrlNotify&)> getUrlNotify;
    std::function<NPError(const npnPostUrl&)> postUrl;
    std::function<NPError(const npnPostUrlNotify&)> postUrlNotify;
    std::function<newStreamAnswer(const npnNewStream&)> newStream;
    std::function<int32_t(const npnWrite&)> write;
    std::function<NPError(const npnDestroyStream&)> destroyStream;
    std::function<void(const npnStatus&)> status;
    std::function<std::string(const npnUserAgent&)> userAgent;
    std::function<getValueAnswer(const npnGetValue&)> getValue;
    std::function<NPError(const npnRequestRead&)> requestRead;
    std::function<void(const npnReloadPlugins&)> reloadPlugins;
    // Consulted first for every host request, when set.
    std::function<interceptAction(const hostRequest&, byteVector* reply)> intercept;
};

class browserConnection {
public:
    // Takes over both descriptors: the one the host writes to (read here)
    // and the one it reads from (written here).
    browserConnection(int fromHostFd, int toHostFd);
    ~browserConnection();
    browserConnection(const browserConnection&) = delete;
    browserConnection& operator=(const browserConnection&) = delete;

    static const char kHandshake[6]; // "KELV2" and its NUL

    // Reads exactly six bytes within timeoutMs; true when they are the
    // handshake. The bytes read are kept in handshakeBytes().
    bool readHandshake(int timeoutMs);
    const std::string& handshakeBytes() const { return mHandshake; }

    // Time-out of every wait for a reply or a message, in milliseconds.
    void setTimeout(int ms) { mTimeoutMs = ms; }
    int timeout() const { return mTimeoutMs; }
    // Text of the default user-agent handler.
    void setUserAgent(const std::string& text) { mUserAgent = text; }

    hostRequestHandlers& handlers() { return mHandlers; }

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
    callStatus nppDestroy(uint16_t instanceId, byteVector* saved);
    callStatus nppSetWindow(const nppSetWindowRequest& request, NPError* error);
    callStatus nppNewStream(const nppNewStreamRequest& request, nppNewStreamReply* reply);
    callStatus nppWriteReady(uint16_t instanceId, uint16_t streamId, int32_t* ready);
    callStatus nppWrite(const nppWriteRequest& request, int32_t* consumed);
    callStatus nppDestroyStream(uint16_t instanceId, uint16_t streamId, uint16_t reason,
                                uint16_t* error);
    bool nppStreamAsFile(uint16_t instanceId, uint16_t streamId, const std::string& fileName);
    bool nppUrlNotify(const nppUrlNotifyRequest& request);
    bool quit();
    const byteVector& lastReply() const { return mLastReply; }

    // A request the host answers without calling the plugin, so that once
    // its reply is in, every message sent before it has been handled.
    callStatus roundTrip();

    // Serves host requests until `done` returns true (checked before each
    // wait) or the time-out passes; timedOut then.
    callStatus serveUntil(const std::function<bool()>& done);
    // Serves host requests until one of `type` arrives.
    callStatus serveUntilRequest(int type);

    // Every host message other than a claimed reply, in arrival order.
    const std::vector<hostRequest>& seen() const { return mSeen; }
    std::vector<hostRequest> seenOfType(int type) const;
    void clearSeen() { mSeen.clear(); }
    // Replies that arrived for no waiting request.
    const std::vector<hostRequest>& strayReplies() const { return mStray; }
    int malformedRequests() const { return mMalformed; }

    // The host's read descriptor sees end of file; later sends go nowhere.
    void closeWriteSide();
    // True once the host's side has closed.
    bool hostClosed() const { return mClosed; }
    int fromHostFd() const { return mFromHost; }
    int toHostFd() const { return mToHost; }

private:
    // Reads one message within the time-out and handles it: a reply goes to
    // its waiter (or the stray list), anything else is served.
    callStatus readAndHandleOne(long long deadline);
    void serveRequest(const hostRequest& request);
    byteVector answer(const hostRequest& request, bool* reply);
    int sendMessage(pluginMessage& message);
    bool takeArrived(int id, byteVector* reply);
    template <typename T>
    callStatus typedCall(const wireMessage& request, bool (*parse)(const byteVector&, T*),
                         T* result);

    std::unique_ptr<messageTransceiver> mTransceiver;
    int mFromHost;
    int mToHost;
    int mTimeoutMs;
    bool mClosed;
    std::string mHandshake;
    std::string mUserAgent;
    hostRequestHandlers mHandlers;
    std::vector<int> mWaiting;                             // ids of open waits
    std::vector<std::pair<int, byteVector>> mArrived;      // their replies
    std::vector<hostRequest> mSeen;
    std::vector<hostRequest> mStray;
    byteVector mLastReply;
    int mMalformed;
    uint16_t mNextStreamId;
};

#endif
