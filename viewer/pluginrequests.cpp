/*
 * Serves what a plugin asks of its browser: URLs to load or post to, output streams of its own,
 * status text and a few settings. install() gives the host link the handlers; a URL request
 * becomes a spool, filled from a local file or by the fetcher, and a feeder that runFeeders()
 * steps until it is done. Feeders and the plugin's output streams draw their ids from one
 * sequence, so an id alone tells which stream is meant. abortAll() ends the feeders over a working
 * link, while drop() just discards them once the host has gone.
 */
#include "viewer/pluginrequests.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "clientbase/monotonicclock.h"
#include "npapi/npapi.h"
#include "viewer/viewersay.h"

namespace kelvo {

namespace {

// On failure *out may hold the part read so far, so it is to be used only when this returns true.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->insert(out->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

} // namespace

pluginRequests::pluginRequests(const viewerOptions& options, hostLink& link, urlFetcher& fetcher,
                               mimeSniffer& sniffer, viewerWindow& window)
    : mOptions(options), mLink(link), mFetcher(fetcher), mSniffer(sniffer), mWindow(window),
      mOutput(options.pluginOutput()), mLastStreamId(0), mPluginSpoke(false)
{
}

// True when a step did some work. Finished feeders are removed in a second pass, since erasing in
// the first would shift the rest under its index.
bool pluginRequests::runFeeders(long long now)
{
    bool worked = false;
    // Index loop: a step may serve host requests that add feeders.
    for (size_t i = 0; i < mFeeders.size() && !mLink.broken(); ++i)
        worked |= mFeeders[i]->step(now);
    for (auto it = mFeeders.begin(); it != mFeeders.end();) {
        streamFeeder& f = **it;
        if (!f.done()) {
            ++it;
            continue;
        }
        const dataSpool& spool = f.spool();
        // A spool that failed as "cancelled", or one found failed after the link broke, is dropped
        // without a message.
        if (spool.failed() && spool.failure() != "cancelled" && !mLink.broken())
            viewerSay(f.origin().url + ": " + spool.failure());
        // The transfer goes with its feeder, so the id, once given out again, does not lead to an
        // old transfer.
        for (auto fetch = mFetches.begin(); fetch != mFetches.end(); ++fetch) {
            if (fetch->first == f.streamId()) {
                mFetcher.cancel(fetch->second);
                mFetches.erase(fetch);
                break;
            }
        }
        // f and spool must not be used past this point.
        it = mFeeders.erase(it);
    }
    return worked;
}

void pluginRequests::sendQueuedNotifies()
{
    std::vector<nppUrlNotifyRequest> queued;
    // The swap empties the member before the first send, so a notify queued meanwhile waits for
    // the next call instead of changing the vector being walked. When a send fails, the rest of
    // this batch is discarded.
    queued.swap(mQueuedNotifies);
    for (const auto& n : queued) {
        if (!mLink.send([&](browserConnection& c) { return c.nppUrlNotify(n); }))
            break;
    }
}

uint16_t pluginRequests::nextStreamId()
{
    for (;;) {
        // Wraps from 65535 to 0, which is skipped, so 1 follows. Ids still held by an unfinished
        // feeder or an open output stream are passed over; the loop ends only if some id is free.
        mLastStreamId = static_cast<uint16_t>(mLastStreamId + 1);
        if (mLastStreamId != 0 && !findFeeder(mLastStreamId) && !mOutput.has(mLastStreamId))
            return mLastStreamId;
    }
}

streamFeeder* pluginRequests::findFeeder(uint16_t streamId)
{
    // A done feeder stays in the list until runFeeders() removes it, but is no longer found here.
    for (const auto& f : mFeeders) {
        if (f->streamId() == streamId && !f->done())
            return f.get();
    }
    return nullptr;
}

// The feeder is stepped by runFeeders(), within the same pass if it was added during one and the
// link holds.
void pluginRequests::addFeeder(const streamOrigin& origin, std::shared_ptr<dataSpool> spool)
{
    mFeeders.emplace_back(new streamFeeder(mLink, mSniffer, origin, std::move(spool)));
}

// Nothing is sent here: the notify waits for sendQueuedNotifies(), and until then busy() is true
// and waitMs() gives 0.
void pluginRequests::queueNotify(uint16_t instanceId, const std::string& url, uint32_t notifyData,
                                 NPReason reason)
{
    nppUrlNotifyRequest n;
    n.instanceId = instanceId;
    n.setReason(reason);
    n.notifyData = notifyData;
    n.url = url;
    mQueuedNotifies.push_back(n);
}

// Common end of the four URL handlers. NPERR_NO_ERROR means that the request was dealt with, not
// that the data arrived. postData points to a body that lives only as long as the handler's call.
NPError pluginRequests::requestUrl(uint16_t instanceId, const std::string& url,
                                   const std::optional<std::string>& target, bool notify, uint32_t notifyData,
                                   const std::vector<uint8_t>* postData)
{
    if (target) {
        // Other windows and frames are the page's business; the viewer has
        // only the plugin's.
        viewerSay("not opening " + url + " in window \"" + *target + "\"");
        // The request is answered without an error, so a plugin that asked for a notification
        // learns only from this one that nothing was opened.
        if (notify)
            queueNotify(instanceId, url, notifyData, NPRES_USER_BREAK);
        return NPERR_NO_ERROR;
    }
    const urlLocation where = urlLocation::resolve(mBase, url);
    if (!where.valid()) {
        viewerSay(url + ": " + where.error());
        return NPERR_INVALID_URL;
    }
    auto spool = std::make_shared<dataSpool>();
    streamOrigin origin;
    origin.instanceId = instanceId;
    origin.url = where.url();
    origin.notify = notify;
    origin.notifyData = notifyData;
    // The notification carries the URL as the plugin wrote it, while origin.url holds the resolved
    // one.
    origin.notifyUrl = url;
    std::string why;
    if (where.isLocal()) {
        if (postData) {
            viewerSay(url + ": a local file cannot take posted data");
            return NPERR_GENERIC_ERROR;
        }
        // A file that cannot be read is a failed request, told to the
        // plugin through its notification.
        if (spool->openFile(where.path(), &why))
            origin.seekable = true;
        else
            spool->fail(why);
    } else if (!spool->createTemporary(&why)) {
        viewerSay(why);
        return NPERR_GENERIC_ERROR;
    }
    // Taken after the checks that can refuse the request, so a refused one uses up no id, and
    // before the transfer is recorded under it.
    origin.streamId = nextStreamId();
    if (where.isRemote()) {
        // Only a positive number is recorded, for runFeeders() or cancelFetches() to cancel later.
        const int transfer = mFetcher.start(where.url(), postData, spool);
        if (transfer > 0)
            mFetches.emplace_back(origin.streamId, transfer);
    }
    addFeeder(origin, spool);
    return NPERR_NO_ERROR;
}

void pluginRequests::install()
{
    // The handlers capture this, so the object has to be there for as long as the link may call
    // them.
    hostRequestHandlers h;
    h.getUrl = [this](const npnGetUrl& r) {
        return requestUrl(r.instanceId, r.url, r.target, false, 0, nullptr);
    };
    h.getUrlNotify = [this](const npnGetUrlNotify& r) {
        return requestUrl(r.instanceId, r.url, r.target, true, r.notifyData, nullptr);
    };
    // Both post handlers hold a copy of this lambda, since the local is gone when install()
    // returns.
    auto post = [this](uint16_t instance, const std::string& url, const std::optional<std::string>& target,
                       uint8_t fileFlag, const std::vector<uint8_t>& data, bool notify, uint32_t notifyData) {
        std::vector<uint8_t> body;
        // With flag 1 the name ends at the first zero byte, or at the end of the data if there is
        // none, and a file URL is turned into its path. Any other flag posts the data as it
        // stands.
        if (fileFlag == 1) {
            // The data is the name of the file to send.
            std::string name(data.begin(), std::find(data.begin(), data.end(), 0));
            if (urlLocation::schemeOf(name) == "file")
                name = urlLocation::resolve(mBase, name).path();
            if (!readWholeFile(name, &body)) {
                viewerSay("cannot post " + name + ": " + strerror(errno));
                return static_cast<NPError>(NPERR_FILE_NOT_FOUND);
            }
        } else {
            body = data;
        }
        return requestUrl(instance, url, target, notify, notifyData, &body);
    };
    h.postUrl = [post](const npnPostUrl& r) {
        return post(r.instanceId, r.url, r.target, r.fileFlag, r.data, false, 0);
    };
    h.postUrlNotify = [post](const npnPostUrlNotify& r) {
        return post(r.instanceId, r.url, r.target, r.fileFlag, r.data, true, r.notifyData);
    };
    h.newStream = [this](const npnNewStream&) {
        newStreamAnswer answer;
        const uint16_t id = nextStreamId();
        if (!mOutput.open(id)) {
            viewerSay("plugin output: " + mOutput.error());
            answer.error = NPERR_GENERIC_ERROR;
            return answer;
        }
        answer.error = NPERR_NO_ERROR;
        answer.streamId = id;
        return answer;
    };
    h.write = [this](const npnWrite& r) {
        const int32_t taken = mOutput.write(r.streamId, r.data.data(), r.data.size());
        // An unknown stream also gives -1 but sets no error text; the has() test keeps an older
        // message from being repeated for it.
        if (taken < 0 && mOutput.has(r.streamId))
            viewerSay("plugin output: " + mOutput.error());
        return taken;
    };
    h.destroyStream = [this](const npnDestroyStream& r) {
        // Output streams are tried first and feeders second; an id that neither knows is an error.
        if (mOutput.close(r.streamId))
            return static_cast<NPError>(NPERR_NO_ERROR);
        if (streamFeeder* f = findFeeder(r.streamId)) {
            f->closedByPlugin(r.reason);
            return static_cast<NPError>(NPERR_NO_ERROR);
        }
        return static_cast<NPError>(NPERR_GENERIC_ERROR);
    };
    h.requestRead = [this](const npnRequestRead& r) {
        streamFeeder* f = findFeeder(r.streamId);
        if (!f)
            return static_cast<NPError>(NPERR_GENERIC_ERROR);
        // The stream type counts only once the stream has been offered; before that, the ranges go
        // to the feeder whatever the type.
        if (f->offered() && f->streamType() != NP_SEEK)
            return static_cast<NPError>(NPERR_STREAM_NOT_SEEKABLE);
        for (const npnByteRange& range : r.ranges)
            f->requestRange(range.offset, range.length);
        return static_cast<NPError>(NPERR_NO_ERROR);
    };
    h.status = [this](const npnStatus& r) {
        mPluginSpoke = true;
        mWindow.setStatus(r.message);
    };
    h.userAgent = [this](const npnUserAgent&) { return mOptions.userAgent(); };
    h.getValue = [this](const npnGetValue& r) {
        getValueAnswer answer;
        // A boolean is answered as a single byte, 1 or 0; a variable not listed here gets an error
        // and no value.
        switch (r.variable) {
        case NPNVjavascriptEnabledBool:
            answer.value = {mOptions.javascriptEnabled() ? uint8_t(1) : uint8_t(0)};
            break;
        case NPNVasdEnabledBool: answer.value = {mOptions.asdEnabled() ? uint8_t(1) : uint8_t(0)}; break;
        case NPNVisOfflineBool: answer.value = {mOptions.offline() ? uint8_t(1) : uint8_t(0)}; break;
        default: answer.error = NPERR_GENERIC_ERROR; break;
        }
        return answer;
    };
    // Accepted without doing anything.
    h.reloadPlugins = [](const npnReloadPlugins&) {};
    mLink.setHandlers(h);
}

// A queued notify counts as work, because the plugin is still owed it.
bool pluginRequests::busy() const
{
    if (mFetcher.busy() || !mQueuedNotifies.empty())
        return true;
    return std::any_of(mFeeders.begin(), mFeeders.end(), [](const auto& f) { return f->busy(); });
}

// Shortens the timeout to the earliest wake time: with 1000 given and a feeder due in 250 ms the
// result is 250, and 0 when one is already due. A negative wakeAt() sets no limit.
int pluginRequests::waitMs(int timeoutMs) const
{
    for (const auto& f : mFeeders) {
        const long long at = f->wakeAt();
        if (at < 0)
            continue;
        const long long wait = std::max(0LL, at - nowMs());
        timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, wait));
    }
    if (!mQueuedNotifies.empty())
        timeoutMs = 0;
    return timeoutMs;
}

// Unlike abortAll(), this also discards the queued notifies and ends the plugin's output streams.
void pluginRequests::drop()
{
    // Their host has gone: there is no one to end them with.
    mFeeders.clear();
    cancelFetches();
    mQueuedNotifies.clear();
    mOutput.closeAll();
}

void pluginRequests::abortAll()
{
    // As when a page goes away: its streams end as a user break.
    for (const auto& f : mFeeders) {
        // abort() is not called over a broken link; the feeders left are then simply removed.
        if (mLink.broken())
            break;
        f->abort();
    }
    mFeeders.clear();
    cancelFetches();
}

// Emptying the list keeps a later drop() or abortAll() from cancelling the same transfers again.
void pluginRequests::cancelFetches()
{
    for (const auto& fetch : mFetches)
        mFetcher.cancel(fetch.second);
    mFetches.clear();
}

} // namespace kelvo
