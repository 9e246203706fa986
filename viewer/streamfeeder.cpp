#include "viewer/streamfeeder.h"

#include <algorithm>

#include "npapi/npapi.h"
#include "viewer/hostlink.h"
#include "viewer/mimesniffer.h"

namespace kelvo {

streamFeeder::streamFeeder(hostLink& link, mimeSniffer& sniffer, const streamOrigin& origin,
                           std::shared_ptr<dataSpool> spool)
    : mLink(link), mSniffer(sniffer), mOrigin(origin), mSpool(std::move(spool)), mPhase(phase::waiting),
      mOffered(false), mType(0), mOffset(0), mRetryAt(0), mPauseMs(0), mReason(NPRES_DONE)
{
}

bool streamFeeder::hostGone()
{
    mPhase = phase::done;
    mReason = NPRES_NETWORK_ERR;
    return false;
}

bool streamFeeder::endedByPlugin() const
{
    return mPhase == phase::notifying || mPhase == phase::done;
}

bool streamFeeder::readyToOffer() const
{
    if (mSpool->ended())
        return true;
    if (!mSpool->mimeType().empty())
        return mSpool->size() > 0;
    // Without a type, what content sniffing wants to see (or all there
    // is, once the data has ended).
    return mSpool->size() >= mimeSniffer::kBytesLookedAt;
}

bool streamFeeder::offer()
{
    std::string type = mSpool->mimeType();
    if (type.empty()) {
        if (!mSpool->temporary()) {
            type = mSniffer.ofFile(mSpool->path());
        } else {
            std::vector<uint8_t> head;
            mSpool->read(0, mimeSniffer::kBytesLookedAt, &head);
            type = mSniffer.ofBytes(head.data(), head.size());
        }
        mSpool->setMimeType(type);
    }
    nppNewStreamRequest request;
    request.instanceId = mOrigin.instanceId;
    request.streamId = mOrigin.streamId;
    request.end = mSpool->endField();
    request.lastModified = mSpool->lastModified();
    request.seekable = mOrigin.seekable;
    request.notifyData = mOrigin.notify ? mOrigin.notifyData : 0;
    request.mimeType = type;
    request.url = mOrigin.url;
    nppNewStreamReply reply;
    if (mLink.call([&](browserConnection& c) { return c.nppNewStream(request, &reply); }) != callStatus::ok)
        return hostGone();
    if (endedByPlugin())
        return true;
    mOffered = reply.error == NPERR_NO_ERROR;
    if (!mOffered) {
        // The plugin did not want it.
        finish(NPRES_USER_BREAK);
        return true;
    }
    mType = reply.stype();
    switch (mType) {
    case NP_ASFILEONLY: mPhase = phase::awaitingFile; break;
    case NP_SEEK: mPhase = phase::seeking; break;
    default: mPhase = phase::pushing; break;
    }
    return true;
}

void streamFeeder::pause(long long nowMs)
{
    mPauseMs = mPauseMs == 0 ? kFirstPauseMs : std::min(2 * mPauseMs, kLongestPauseMs);
    mRetryAt = nowMs + mPauseMs;
}

long long streamFeeder::pushRound(uint64_t offset, uint64_t most, long long nowMs)
{
    int32_t ready = 0;
    if (mLink.call([&](browserConnection& c) {
            return c.nppWriteReady(mOrigin.instanceId, mOrigin.streamId, &ready);
        }) != callStatus::ok) {
        hostGone();
        return -1;
    }
    // The plugin may have ended the stream from inside the call.
    if (endedByPlugin())
        return -1;
    if (ready < 0) {
        end(NPRES_NETWORK_ERR, false);
        return -1;
    }
    if (ready == 0) {
        pause(nowMs);
        return 0;
    }
    const uint64_t n =
        std::min<uint64_t>({static_cast<uint64_t>(ready), most, static_cast<uint64_t>(kMaxWrite)});
    nppWriteRequest write;
    write.instanceId = mOrigin.instanceId;
    write.streamId = mOrigin.streamId;
    write.offset = static_cast<int32_t>(offset);
    if (!mSpool->read(offset, static_cast<size_t>(n), &write.data) || write.data.empty()) {
        end(NPRES_NETWORK_ERR, false);
        return -1;
    }
    int32_t consumed = 0;
    if (mLink.call([&](browserConnection& c) { return c.nppWrite(write, &consumed); }) != callStatus::ok) {
        hostGone();
        return -1;
    }
    if (endedByPlugin())
        return -1;
    if (consumed < 0) {
        end(NPRES_NETWORK_ERR, false);
        return -1;
    }
    if (consumed == 0) {
        pause(nowMs);
        return 0;
    }
    const long long taken = std::min<long long>(consumed, static_cast<long long>(write.data.size()));
    mPauseMs = 0;
    mRetryAt = 0;
    return taken;
}

bool streamFeeder::end(int16_t reason, bool asFile)
{
    if (asFile && !mLink.send([&](browserConnection& c) {
            return c.nppStreamAsFile(mOrigin.instanceId, mOrigin.streamId, mSpool->path());
        }))
        return hostGone();
    uint16_t error = 0;
    if (mLink.call([&](browserConnection& c) {
            return c.nppDestroyStream(mOrigin.instanceId, mOrigin.streamId, static_cast<uint16_t>(reason),
                                      &error);
        }) != callStatus::ok)
        return hostGone();
    finish(reason);
    return true;
}

void streamFeeder::finish(int16_t reason)
{
    mReason = reason;
    mPhase = mOrigin.notify ? phase::notifying : phase::done;
}

bool streamFeeder::sendNotify()
{
    nppUrlNotifyRequest notify;
    notify.instanceId = mOrigin.instanceId;
    notify.setReason(mReason);
    notify.notifyData = mOrigin.notifyData;
    notify.url = mOrigin.notifyUrl;
    mPhase = phase::done;
    return mLink.send([&](browserConnection& c) { return c.nppUrlNotify(notify); });
}

bool streamFeeder::step(long long nowMs)
{
    if (mPhase != phase::done && mLink.broken())
        return hostGone();
    switch (mPhase) {
    case phase::waiting:
        if (mSpool->failed() && mSpool->size() == 0) {
            finish(NPRES_NETWORK_ERR);
            return true;
        }
        return readyToOffer() ? offer() : false;

    case phase::pushing: {
        if (nowMs < mRetryAt)
            return false;
        const uint64_t available = mSpool->size() - std::min(mOffset, mSpool->size());
        if (available == 0) {
            if (mSpool->complete())
                return end(NPRES_DONE, mType == NP_ASFILE);
            if (mSpool->failed())
                return end(NPRES_NETWORK_ERR, false);
            return false;
        }
        const long long taken = pushRound(mOffset, available, nowMs);
        if (taken > 0)
            mOffset += static_cast<uint64_t>(taken);
        return true;
    }

    case phase::awaitingFile:
        if (mSpool->complete())
            return end(NPRES_DONE, true);
        if (mSpool->failed())
            return end(NPRES_NETWORK_ERR, false);
        return false;

    case phase::seeking: {
        if (mSpool->failed())
            return end(NPRES_NETWORK_ERR, false);
        if (mRanges.empty() || nowMs < mRetryAt)
            return false;
        range& r = mRanges.front();
        if (r.offset >= mSpool->size()) {
            if (!mSpool->ended())
                return false;
            mRanges.pop_front(); // past the end: nothing to write
            return true;
        }
        const uint64_t available = std::min(r.length, mSpool->size() - r.offset);
        const long long taken = pushRound(r.offset, available, nowMs);
        // The plugin may have asked for more ranges, or ended the stream,
        // while it was being written to: look at the list afresh.
        if (taken > 0 && mPhase == phase::seeking && !mRanges.empty()) {
            range& front = mRanges.front();
            front.offset += static_cast<uint64_t>(taken);
            front.length -= std::min(front.length, static_cast<uint64_t>(taken));
            if (front.length == 0)
                mRanges.pop_front();
        }
        return true;
    }

    case phase::notifying: sendNotify(); return true;

    case phase::done: return false;
    }
    return false;
}

long long streamFeeder::wakeAt() const
{
    switch (mPhase) {
    case phase::notifying: return 0;
    case phase::pushing:
        if (mSpool->size() > mOffset || mSpool->ended())
            return mRetryAt;
        return -1;
    case phase::seeking:
        if (mSpool->failed())
            return 0;
        if (!mRanges.empty() && (mRanges.front().offset < mSpool->size() || mSpool->ended()))
            return mRetryAt;
        return -1;
    case phase::waiting:
    case phase::awaitingFile: return mSpool->ended() || readyToOffer() ? 0 : -1;
    case phase::done: return -1;
    }
    return -1;
}

bool streamFeeder::busy() const
{
    switch (mPhase) {
    case phase::seeking: return !mRanges.empty();
    case phase::done: return false;
    default: return true;
    }
}

void streamFeeder::requestRange(int32_t offset, uint32_t length)
{
    if (mPhase == phase::done || mPhase == phase::notifying || length == 0)
        return;
    uint64_t start = 0;
    if (offset >= 0)
        start = static_cast<uint64_t>(offset);
    else if (static_cast<uint64_t>(-static_cast<int64_t>(offset)) < mSpool->size())
        start = mSpool->size() - static_cast<uint64_t>(-static_cast<int64_t>(offset));
    mRanges.push_back(range{start, length});
}

void streamFeeder::closedByPlugin(int16_t reason)
{
    if (mPhase == phase::done || mPhase == phase::notifying)
        return;
    mRanges.clear();
    finish(reason);
}

void streamFeeder::abort()
{
    if (mPhase == phase::done)
        return;
    if (mPhase != phase::notifying) {
        if (mOffered) {
            uint16_t error = 0;
            mLink.call([&](browserConnection& c) {
                return c.nppDestroyStream(mOrigin.instanceId, mOrigin.streamId, NPRES_USER_BREAK, &error);
            });
        }
        mReason = NPRES_USER_BREAK;
    }
    if (mOrigin.notify && !mLink.broken())
        sendNotify();
    mPhase = phase::done;
}

} // namespace kelvo
