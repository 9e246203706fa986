// Delivers one stream to the plugin the way a browser does: offers it
// (msgNppNewStream) once its first data is there, then follows the stream
// type the plugin chose:
//   NP_NORMAL      write-ready, then a write of at most that much, until the
//                  data is all delivered;
//   NP_ASFILE      the same, then the file name;
//   NP_ASFILEONLY  only the file name, once the data is complete;
//   NP_SEEK        nothing until the plugin asks for byte ranges, which are
//                  written at their offsets; the plugin ends the stream.
// It ends the stream (msgNppDestroyStream) and, for a notify request, sends
// msgNppUrlNotify with the outcome. A plugin that takes nothing is asked
// again later, with a growing pause, never in a busy loop.
#ifndef KELVO_VIEWER_STREAMFEEDER_H
#define KELVO_VIEWER_STREAMFEEDER_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "viewer/dataspool.h"

namespace kelvo {

class hostLink;
class mimeSniffer;

struct streamOrigin {
    uint16_t instanceId = 0;
    uint16_t streamId = 0;
    std::string url;       // the stream's URL as the plugin sees it
    bool seekable = false; // offered as seekable
    bool notify = false;   // from a notify request: report the outcome
    uint32_t notifyData = 0;
    std::string notifyUrl; // the URL as the plugin asked for it
};

class streamFeeder {
public:
    streamFeeder(hostLink& link, mimeSniffer& sniffer, const streamOrigin& origin,
                 std::shared_ptr<dataSpool> spool);

    // Does the next piece of work that is due at `nowMs` (monotonic): at
    // most one write-ready/write round. True when it talked to the host.
    bool step(long long nowMs);
    // When a step would do something again on its own; -1: only when data
    // arrives or the plugin asks; 0: now.
    long long wakeAt() const;
    // Has work to do or data to wait for (a seekable stream that waits for
    // range requests is idle).
    bool busy() const;
    bool done() const { return mPhase == phase::done; }

    // The plugin asked for a byte range (NPN_RequestRead). Negative offsets
    // count from the end.
    void requestRange(int32_t offset, uint32_t length);
    // The plugin ended the stream itself (NPN_DestroyStream).
    void closedByPlugin(int16_t reason);
    // The viewer is closing: end the stream as a user break.
    void abort();

    uint16_t streamId() const { return mOrigin.streamId; }
    const streamOrigin& origin() const { return mOrigin; }
    // The stream type the plugin chose (0 before the offer).
    int streamType() const { return mType; }
    bool offered() const { return mOffered; }
    // Bytes the plugin has taken from the start of the stream.
    uint64_t delivered() const { return mOffset; }
    const dataSpool& spool() const { return *mSpool; }

    static constexpr int kFirstPauseMs = 10;
    static constexpr int kLongestPauseMs = 250;
    static constexpr int32_t kMaxWrite = 262144;

private:
    enum class phase { waiting, pushing, awaitingFile, seeking, notifying, done };
    struct range {
        uint64_t offset;
        uint64_t length;
    };

    bool readyToOffer() const;
    bool endedByPlugin() const;
    bool offer();
    // One write-ready/write round for bytes [offset, offset + most).
    // Returns the bytes the plugin took, or -1 when the stream ended.
    long long pushRound(uint64_t offset, uint64_t most, long long nowMs);
    void pause(long long nowMs);
    bool end(int16_t reason, bool asFile);
    void finish(int16_t reason);
    bool sendNotify();
    bool hostGone();

    hostLink& mLink;
    mimeSniffer& mSniffer;
    streamOrigin mOrigin;
    std::shared_ptr<dataSpool> mSpool;
    phase mPhase;
    bool mOffered;
    int mType;
    uint64_t mOffset;
    std::deque<range> mRanges;
    long long mRetryAt;
    int mPauseMs;
    int16_t mReason;
};

} // namespace kelvo

#endif
