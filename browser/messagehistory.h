// What the connection keeps of the host's messages once they are served:
// every host request in arrival order (seen()), and the replies that came
// for no waiting call (strays()). A long-lived browser turns keeping off, so
// that neither grows. Apart from that history it watches for request types
// that an open serveUntilRequest waits for.
#ifndef KELVO_BROWSER_MESSAGEHISTORY_H
#define KELVO_BROWSER_MESSAGEHISTORY_H

#include <stddef.h>

#include <utility>
#include <vector>

#include "wire/protocol.h"

namespace kelvo {

class messageHistory {
public:
    void setKeep(bool keep) { mKeep = keep; }
    bool keeps() const { return mKeep; }

    const std::vector<hostRequest>& seen() const { return mSeen; }
    std::vector<hostRequest> seenOfType(int type) const;
    void clearSeen()
    {
        mSeen.clear();
        ++mGeneration;
    }
    const std::vector<hostRequest>& strays() const { return mStray; }

    // A host request about to be served goes in seen() at once, without
    // its payload; the payload follows once it has been served.
    struct place {
        size_t index = 0;
        unsigned long long generation = 0;
        bool kept = false;
    };
    place noteRequest(int type, int id);
    // True when the payload went to its place; false (payload untouched)
    // when nothing is kept or seen() was cleared meanwhile.
    bool served(const place& where, byteVector& payload);
    // A reply no call waited for; false (reply untouched) when nothing is
    // kept.
    bool noteStray(hostRequest& reply);

    // Watches for a request of `type` until unwatch(); seen() may be off
    // or cleared meanwhile.
    size_t watch(int type);
    bool arrived(size_t watch) const { return mWatches[watch].second; }
    void unwatch(size_t watch) { mWatches.resize(watch); }

private:
    bool mKeep = true;
    std::vector<hostRequest> mSeen;
    unsigned long long mGeneration = 0; // counts clearSeen()
    std::vector<hostRequest> mStray;
    std::vector<std::pair<int, bool>> mWatches;
};

} // namespace kelvo

#endif
