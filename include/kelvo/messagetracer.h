// A trace of a connection: one line of text for every message between the
// browser and the host, decoded field by field (the requests both ways with
// their fields by name, each reply with the request it answers), written to
// a stream as it happens. pluginviewer's --trace is this; the browser's
// side is named "viewer" in it:
//
//   viewer->host msgNppSetWindow id=1 instance=1 window=0x200003 width=400 height=300
//   host->viewer msgReturnValue id=1 re msgNppSetWindow error=0 (no error)
//
// It is an observer of the connection (trafficObserver): the requests the
// browser sends, the replies its calls get, the host requests that pass the
// checks and the answers they get, in the order they happen. Requests the
// connection refuses are not shown, nor replies that no call waited for.
//
//   messageTracer trace;
//   trace.setOutput(stderr);
//   connection.addObserver(&trace);   // before the first message
//   ...
//   connection.removeObserver(&trace);
//
// It keeps the type of every request waiting for its reply, so it watches
// one connection from its first message on (a reconnect starts the ids
// again: a fresh tracer then). Not owned by the connection; it must outlive
// its place there.
#ifndef KELVO_MESSAGETRACER_H
#define KELVO_MESSAGETRACER_H

#include <stdio.h>

#include <memory>

#include "kelvo/export.h"
#include "kelvo/trafficobserver.h"

namespace kelvo {

class traceFormatter;

class KELVO_API messageTracer : public trafficObserver {
public:
    messageTracer();
    ~messageTracer() override;
    messageTracer(const messageTracer&) = delete;
    messageTracer& operator=(const messageTracer&) = delete;

    // Lines go to `out`, each flushed when written (null, the default:
    // none, and nothing is decoded).
    void setOutput(FILE* out) { mOut = out; }
    FILE* output() const { return mOut; }

    void messageSent(int type, int id, const byteVector& payload) override;
    void replyClaimed(int id, const byteVector& reply) override;
    void requestServed(const hostRequest& request) override;
    void requestAnswered(const hostRequest& request, const byteVector& reply) override;

private:
    KELVO_LOCAL void write(const std::string& line);

    FILE* mOut = nullptr;
    std::unique_ptr<traceFormatter> mFormatter;
};

} // namespace kelvo

#endif
