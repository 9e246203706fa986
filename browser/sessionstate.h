// What the browser knows of one host's instances and their streams, learned
// from the messages that pass in both directions, and the judge of every
// request the host makes.
//
// An instance exists from the moment its msgNppNew is sent (the plugin may
// call the browser from inside NPP_New) until the reply to its msgNppDestroy
// (it may call from inside NPP_Destroy too); a refused NPP_New removes it. A
// stream that the browser offers exists from its msgNppNewStream until the
// reply to its msgNppDestroyStream, or a refusal; a stream the plugin asks
// for exists once the browser has answered its msgNpnNewStream with error 0,
// until the browser has answered a msgNpnDestroyStream for it.
//
// A host request passes when its payload has exactly its type's layout and
// every instance and stream it names exists: NPN_Write only on the
// instance's own (plugin-made) streams, NPN_RequestRead only on streams the
// browser offered, NPN_DestroyStream on either. msgNpnStatus and
// msgNpnUserAgent are exempt from the instance test, since the host sends
// them with instance id 1 when the plugin gave no usable instance.
//
// browserConnection keeps one and feeds it every message; a browser only
// reads it (browserConnection::session(): which instances and streams the
// host has, the last window sent to each).
#ifndef KELVO_BROWSER_SESSIONSTATE_H
#define KELVO_BROWSER_SESSIONSTATE_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "browser/hostrequestkinds.h"
#include "wire/protocol.h"

namespace kelvo {

class sessionState {
public:
    enum class streamOrigin { browser, plugin };
    struct instanceRecord {
        uint16_t id = 0;
        bool confirmed = false;   // NPP_New has answered 0
        bool destroying = false;  // msgNppDestroy has gone out
        byteVector newPayload;    // the msgNppNew payload that created it
        byteVector windowPayload; // the last msgNppSetWindow payload, or empty
        std::map<uint16_t, streamOrigin> streams;
        uint64_t order = 0; // creation order
        // The window last sent to it, parsed: false when none was, or the
        // last one took it away (window 0).
        bool lastWindow(nppSetWindowRequest* window) const;
    };
    struct verdict {
        bool accepted = true;
        NPError error = NPERR_NO_ERROR; // the error a refusal answers with
        std::string reason;
    };

    void clear();

    // A message the browser sent, with the id it went out with.
    void noteSent(int type, int id, const byteVector& payload);
    // A reply of the host; false when it answers no request of the browser's.
    bool noteReply(int id, const byteVector& reply);
    // The browser answered a host request with `reply`.
    void noteAnswered(const hostRequest& request, const byteVector& reply);

    // Judges a request by its row in the table of request kinds (its
    // layout, whether it needs an instance, the streams it may name).
    verdict check(const parsedHostRequest& request) const;
    // The message type a reply with this id answers; 0 when unknown.
    int pendingType(int id) const;

    bool hasInstance(uint16_t id) const { return mInstances.count(id) != 0; }
    bool hasStream(uint16_t instance, uint16_t stream) const;
    // Every instance, oldest first.
    std::vector<instanceRecord> instances() const;
    size_t instanceCount() const { return mInstances.size(); }
    // The window last sent to the instance (instanceRecord::lastWindow);
    // false for an instance the host does not have.
    bool lastWindow(uint16_t instance, nppSetWindowRequest* window) const;
    // The lowest stream id from `from` on (1 after 65535) that the instance
    // does not use.
    uint16_t freeStreamId(uint16_t instance, uint16_t from) const;

private:
    struct pending {
        int type = 0;
        uint16_t instance = 0;
        uint16_t stream = 0;
    };
    std::map<uint16_t, instanceRecord> mInstances;
    std::map<int, pending> mPending; // by message id
    uint64_t mOrder = 0;
};

} // namespace kelvo

#endif
