// One line of text for each message between the browser (named "viewer"
// in the lines) and the host, decoded field by field: what messageTracer
// writes. It remembers the type of every request that is waiting for its
// reply, so that replies are decoded as what they answer.
#ifndef KELVO_BROWSER_TRACEFORMATTER_H
#define KELVO_BROWSER_TRACEFORMATTER_H

#include <map>
#include <string>

#include "wire/protocol.h"

namespace kelvo {

class traceFormatter {
public:
    // A message the viewer sends (a request, or a reply to a host request).
    std::string fromViewer(int type, int id, const byteVector& payload);
    // A message the host sent (its own request, or a reply to ours).
    std::string fromHost(int type, int id, const byteVector& payload);

    // Quoted and escaped text; at most `limit` bytes, "..." after a cut.
    static std::string quoted(const std::string& text, size_t limit = 200);
    // Length and the first bytes: 13:"Hello, world\n".
    static std::string preview(const byteVector& data);

private:
    std::string viewerRequest(int type, const byteVector& p) const;
    std::string hostRequest(int type, int id, const byteVector& p) const;
    std::string replyToViewer(int requestType, const byteVector& p) const;
    std::string replyToHost(int requestType, const byteVector& p) const;

    // Open requests by message id: ours and the host's.
    std::map<int, int> mViewerRequests;
    std::map<int, int> mHostRequests;
};

} // namespace kelvo

#endif
