// What the viewer serves of the plugin's calls: its URL requests (got and
// posted, to a window or with a notification), each fetched into a spool
// and fed to it as a stream, the streams it writes (to the plugin output),
// its status texts, its user agent and the values it asks for. Also the
// viewer's document stream, fed like the others.
#ifndef KELVO_VIEWER_PLUGINREQUESTS_H
#define KELVO_VIEWER_PLUGINREQUESTS_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npapi/npapi.h"
#include "viewer/dataspool.h"
#include "viewer/hostlink.h"
#include "viewer/mimesniffer.h"
#include "viewer/pluginoutput.h"
#include "viewer/streamfeeder.h"
#include "viewer/urlfetcher.h"
#include "viewer/urllocation.h"
#include "viewer/vieweroptions.h"
#include "viewer/viewerwindow.h"

namespace kelvo {

class pluginRequests {
public:
    pluginRequests(const viewerOptions& options, hostLink& link, urlFetcher& fetcher, mimeSniffer& sniffer,
                   viewerWindow& window);
    pluginRequests(const pluginRequests&) = delete;
    pluginRequests& operator=(const pluginRequests&) = delete;

    // Serves the requests of the link's hosts from now on.
    void install();
    // What relative URLs are resolved against: the document's.
    void setBase(const urlLocation& base) { mBase = base; }
    pluginOutput& output() { return mOutput; }

    uint16_t nextStreamId();
    // A stream that is not done yet.
    streamFeeder* findFeeder(uint16_t streamId);
    void addFeeder(const streamOrigin& origin, std::shared_ptr<dataSpool> spool);

    // One pass of the loop: every stream's next step (true when one did
    // work), and the notifications of requests that made no stream.
    bool runFeeders(long long now);
    void sendQueuedNotifies();
    // Something is still being fetched, fed or to be told.
    bool busy() const;
    // timeoutMs, or less when a stream wants to go on sooner.
    int waitMs(int timeoutMs) const;
    // The plugin has set a status text of its own.
    bool pluginSpoke() const { return mPluginSpoke; }

    // The host has gone: forgets every stream and request of it.
    void drop();
    // The viewer ends: every stream ends as a user break.
    void abortAll();

private:
    NPError requestUrl(uint16_t instanceId, const std::string& url, const std::optional<std::string>& target,
                       bool notify, uint32_t notifyData, const std::vector<uint8_t>* postData);
    void queueNotify(uint16_t instanceId, const std::string& url, uint32_t notifyData, NPReason reason);
    void cancelFetches();

    const viewerOptions& mOptions;
    hostLink& mLink;
    urlFetcher& mFetcher;
    mimeSniffer& mSniffer;
    viewerWindow& mWindow;
    pluginOutput mOutput;
    urlLocation mBase;
    std::vector<std::unique_ptr<streamFeeder>> mFeeders;
    std::vector<std::pair<uint16_t, int>> mFetches; // stream id, transfer id
    std::vector<nppUrlNotifyRequest> mQueuedNotifies;
    uint16_t mLastStreamId;
    bool mPluginSpoke;
};

} // namespace kelvo

#endif
