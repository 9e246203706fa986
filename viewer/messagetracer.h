// The viewer's trace: one line for every message between it and the host
// (see traceFormatter), written to a stream as it happens. It watches the
// connection as one of its observers: the requests the viewer sends, the
// replies its calls get, the host requests that pass the checks and the
// answers they get. Requests the connection refuses are not shown.
#ifndef KELVO_VIEWER_MESSAGETRACER_H
#define KELVO_VIEWER_MESSAGETRACER_H

#include <stdio.h>

#include "browser/trafficobserver.h"
#include "viewer/traceformatter.h"

namespace kelvo {

class messageTracer : public trafficObserver {
public:
    // Lines go to `out` (null: none).
    void setOutput(FILE* out) { mOut = out; }
    FILE* output() const { return mOut; }

    void messageSent(int type, int id, const byteVector& payload) override;
    void replyClaimed(int id, const byteVector& reply) override;
    void requestServed(const hostRequest& request) override;
    void requestAnswered(const hostRequest& request, const byteVector& reply) override;

private:
    void write(const std::string& line);

    FILE* mOut = nullptr;
    traceFormatter mFormatter;
};

}  // namespace kelvo

#endif
