// What watches the traffic of a browserConnection without taking part in
// it: the message recorder, a trace. Every method has an empty default, so
// an observer overrides only what it shows. They run inside the call of
// the connection that moved the message and must not call it back.
#ifndef KELVO_TRAFFICOBSERVER_H
#define KELVO_TRAFFICOBSERVER_H

#include <string>

#include "kelvo/export.h"
#include "kelvo/records.h"

namespace kelvo {

class KELVO_API trafficObserver {
public:
    virtual ~trafficObserver();

    // Every message, once written whole, and once read whole (replies
    // and requests alike, before anything is done with them).
    virtual void messageSent(int type, int id, const byteVector& payload);
    virtual void messageReceived(const hostRequest& message);
    // "handshake" with its bytes in hex, "end" with how the host ended.
    virtual void hostEvent(const std::string& name, const std::string& text);

    // A reply has reached the call that waited for it.
    virtual void replyClaimed(int id, const byteVector& reply);
    // A host request passed the checks and goes to its answer (the
    // intercept, then its handler); and the answer that went out for it.
    virtual void requestServed(const hostRequest& request);
    virtual void requestAnswered(const hostRequest& request, const byteVector& reply);
};

} // namespace kelvo

#endif
