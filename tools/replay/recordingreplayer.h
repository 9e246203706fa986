// Plays the browser's side of a message recording against a fresh host and
// compares what the host sends with what the recording says it sent.
//
// The first host session of the recording is played: everything up to its
// first "end" or "restart" event. The browser's messages go out in recorded
// order, with their recorded ids; each host message the recording shows is
// read from the live host at that point and compared: type, message id,
// payload length and every payload byte. The browser's answers to the
// host's requests are taken from the recording: the answer to the k-th
// request of a type goes to the k-th live request of that type, under the
// live request's id. A recorded "end" event expects the host to end there,
// the same way (exit status or signal). Replay stops at the first
// difference.
#ifndef KELVO_TOOLS_REPLAY_RECORDINGREPLAYER_H
#define KELVO_TOOLS_REPLAY_RECORDINGREPLAYER_H

#include <map>
#include <string>
#include <vector>

#include "kelvo/hostprocess.h"
#include "kelvo/messagerecorder.h"
#include "wire/framedecoder.h"

namespace kelvo {

struct replayOptions {
    std::string recording;
    std::string pluginPath;
    std::string hostPath;
    int timeoutMs = 45000; // the longest wait for any one host message
};

class recordingReplayer {
public:
    enum outcome { same = 0, differs = 1, failed = 2 };

    explicit recordingReplayer(const replayOptions& options);
    // Lines of the report go to *report, the last one the verdict.
    outcome run(std::string* report);

    // The name of the field at `offset` in a payload of `type` (for a
    // reply, `answers` is the type of the request it answers); "" when the
    // layout has none there.
    static std::string fieldName(int type, int answers, size_t offset, const byteVector& payload);

    // After run(): the live host sent no message after its handshake (it
    // ended or stayed silent before its first one), as a host does that
    // cannot load its plugin.
    bool hostSentNothing() const { return mLiveMessages == 0; }

private:
    struct liveMessage {
        bool ended = false; // the host closed its end instead
        hostRequest message;
    };
    outcome fail(const std::string& why);
    outcome differ(const recordedEntry& e, const std::string& what);
    bool readHandshake(std::string* got);
    bool sendAll(const byteVector& bytes);
    // The next message of the live host within the time-out; false when
    // none came (time-out or read error), ended set at end of file.
    bool nextLive(liveMessage* out);
    bool pump(int waitMs);
    outcome compare(const recordedEntry& e, const hostRequest& got);
    outcome expectEnd(const recordedEntry& e);
    std::string where(const recordedEntry& e) const;

    replayOptions mOptions;
    std::vector<recordedEntry> mEntries;
    hostProcess mProcess;
    int mFromHost;
    int mToHost;
    bool mEof;
    frameDecoder mDecoder;
    std::vector<hostRequest> mInbox;
    std::map<int, int> mMessageNumber;                 // entry index -> message number
    std::map<int, int> mRequestType;                   // browser message id -> its type
    std::map<int, std::vector<int>> mRecordedRequests; // type -> recorded host ids, in order
    std::map<int, std::vector<int>> mLiveRequests;     // type -> live host ids, in order
    size_t mCurrent;
    int mLiveMessages;
    std::string mReport;
};

} // namespace kelvo

#endif
