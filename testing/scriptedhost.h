// The host's end of a connection (two pipes, or a socket pair), driven by a
// test, and the browser connection on the other end: what the test writes
// is on the way before the browser reads, so a case runs on one thread and
// in a fixed order.
#ifndef KELVO_TESTING_SCRIPTEDHOST_H
#define KELVO_TESTING_SCRIPTEDHOST_H

#include <memory>

#include "kelvo/browserconnection.h"
#include "kelvo/hostprocess.h"
#include "wire/messagetransceiver.h"

namespace kelvo {

class scriptedHost {
public:
    // The connection, made as the client library makes it for a host, and a
    // browser connection on it with a 5 s timeout.
    explicit scriptedHost(hostLaunch::transport channel = hostLaunch::transport::pipes);
    scriptedHost(const scriptedHost&) = delete;
    scriptedHost& operator=(const scriptedHost&) = delete;

    browserConnection& browser() { return *mBrowser; }

    // Writes one message of the host's to the browser.
    void send(int type, int id, const byteVector& payload);
    // Writes the reply to the browser's request `id`.
    void reply(int id, const byteVector& payload) { send(msgReturnValue, id, payload); }
    // Writes `bytes` as they are, framed or not.
    void raw(const byteVector& bytes);

    // The next message the browser wrote; false when there is none.
    bool next(hostRequest* out);
    // Drops everything the browser wrote so far.
    void skipAll();

    // Lets the host's side have this much on the way before the browser
    // reads (and the browser's side as much before the host reads).
    void widen(int bytes);

    // Closes the host's ends.
    void closeAll() { mPeer.reset(); }

private:
    std::unique_ptr<messageTransceiver> mPeer;
    std::unique_ptr<browserConnection> mBrowser;
};

} // namespace kelvo

#endif
