#include "tools/replay/recordingreplayer.h"

#include "clientbase/monotonicclock.h"
#include "wire/framing.h"
#include "wire/messagelayout.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kelvo {

namespace {

const size_t kReadChunk = 64 * 1024;

std::string hexByte(uint8_t b)
{
    static const char hex[] = "0123456789abcdef";
    return std::string{hex[b >> 4], hex[b & 15]};
}

std::string hexBytes(const byteVector& p, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < p.size(); ++i) {
        if (!out.empty())
            out += ' ';
        out += hexByte(p[i]);
    }
    return out.empty() ? "(none)" : out;
}

std::string typeText(int type)
{
    return messageTypeName(type) + " (" + std::to_string(type) + ")";
}

struct fieldSpan {
    size_t from;
    size_t to; // 0: to the end of the payload
    const char* name;
};

// The fixed fields of a layout as the message list gives them, then one span
// for what follows them. The replies described are those of the browser's
// requests, the requests those of the host.
std::vector<fieldSpan> layoutOf(int type, int answers, const byteVector& p)
{
    using namespace messageTable;
    const bool reply = type == msgReturnValue;
    const int layoutType = reply ? answers : type;
    const messageRow* row = find(layoutType);
    if (!row || row->way != (reply ? toHost : toBrowser))
        return {};
    std::vector<fieldSpan> spans;
    for (size_t i = 0; i < kFieldCount; ++i) {
        const fieldRow& f = kFields[i];
        if (f.type != layoutType || f.reply != reply)
            continue;
        const size_t at = offsetOf(i);
        if (at == kVaries || bytesOf(f.kind) == kVaries)
            break;
        spans.push_back({at, at + bytesOf(f.kind), f.label});
    }
    const char* rest = reply ? row->replyRest : row->rest;
    if (*rest)
        spans.push_back({fixedBytesOf(layoutType, reply), 0, rest});
    if (type == msgNpnRequestRead) {
        for (size_t at = layout::msgNpnRequestRead::ranges; at + kRangeBytes <= p.size() && spans.size() < 2000;
             at += kRangeBytes) {
            spans.push_back({at + kRangeOffset, at + kRangeLength, "offset of a range"});
            spans.push_back({at + kRangeLength, at + kRangeBytes, "length of a range"});
        }
    }
    return spans;
}

} // namespace

std::string recordingReplayer::fieldName(int type, int answers, size_t offset, const byteVector& payload)
{
    for (const fieldSpan& f : layoutOf(type, answers, payload)) {
        if (offset >= f.from && (f.to == 0 || offset < f.to))
            return f.name;
    }
    return "";
}

recordingReplayer::recordingReplayer(const replayOptions& options)
    : mOptions(options), mFromHost(-1), mToHost(-1), mEof(false), mCurrent(0), mLiveMessages(0)
{
}

recordingReplayer::outcome recordingReplayer::fail(const std::string& why)
{
    mReport += "cannot replay: " + why + "\n";
    return failed;
}

std::string recordingReplayer::where(const recordedEntry& e) const
{
    std::string text;
    auto n = mMessageNumber.find(static_cast<int>(mCurrent));
    if (n != mMessageNumber.end())
        text = "message " + std::to_string(n->second) + " ";
    text += "(line " + std::to_string(e.line);
    if (e.what != recordedEntry::event) {
        text += e.what == recordedEntry::fromHost ? ", host to browser, " : ", browser to host, ";
        text += messageTypeName(e.type);
        if (e.type == msgReturnValue && e.what == recordedEntry::fromHost) {
            auto r = mRequestType.find(e.id);
            if (r != mRequestType.end())
                text += " answering " + messageTypeName(r->second);
        }
        text += " id " + std::to_string(e.id);
    }
    return text + ")";
}

recordingReplayer::outcome recordingReplayer::differ(const recordedEntry& e, const std::string& what)
{
    mReport += "difference at " + where(e) + ": " + what + "\n";
    return differs;
}

bool recordingReplayer::pump(int waitMs)
{
    if (mEof || mDecoder.isBroken())
        return false;
    struct pollfd p = {mFromHost, POLLIN, 0};
    const int r = poll(&p, 1, std::max(waitMs, 0));
    if (r <= 0)
        return false;
    uint8_t buffer[kReadChunk];
    const size_t want = std::min(std::max<size_t>(mDecoder.wanted(), 1), sizeof buffer);
    ssize_t n;
    do {
        n = read(mFromHost, buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n == 0 || errno != EAGAIN)
            mEof = true;
        return n != 0;
    }
    mDecoder.feed(buffer, static_cast<size_t>(n));
    for (;;) {
        hostRequest m;
        if (mDecoder.next(&m) != frameDecoder::message)
            break;
        mInbox.push_back(std::move(m));
        ++mLiveMessages;
    }
    return true;
}

bool recordingReplayer::nextLive(liveMessage* out)
{
    const long long deadline = nowMs() + mOptions.timeoutMs;
    for (;;) {
        if (!mInbox.empty()) {
            out->ended = false;
            out->message = std::move(mInbox.front());
            mInbox.erase(mInbox.begin());
            return true;
        }
        if (mDecoder.isBroken())
            return false;
        if (mEof) {
            out->ended = true;
            return true;
        }
        const long long left = deadline - nowMs();
        if (left <= 0)
            return false;
        pump(static_cast<int>(std::min(left, 100LL)));
    }
}

bool recordingReplayer::sendAll(const byteVector& bytes)
{
    size_t done = 0;
    long long deadline = nowMs() + mOptions.timeoutMs;
    while (done < bytes.size()) {
        const ssize_t n = write(mToHost, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = nowMs() + mOptions.timeoutMs;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (nowMs() >= deadline)
            return false;
        // The host may be writing to us as it reads: take that in meanwhile.
        struct pollfd p[2] = {{mToHost, POLLOUT, 0}, {mFromHost, POLLIN, 0}};
        if (poll(p, mEof ? 1 : 2, 100) > 0 && !mEof && (p[1].revents & (POLLIN | POLLHUP)))
            pump(0);
    }
    return true;
}

bool recordingReplayer::readHandshake(std::string* got)
{
    const long long deadline = nowMs() + mOptions.timeoutMs;
    char bytes[sizeof kHandshake];
    size_t have = 0;
    while (have < sizeof bytes && nowMs() < deadline) {
        struct pollfd p = {mFromHost, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(mFromHost, bytes + have, sizeof bytes - have);
        if (n == 0)
            break;
        if (n > 0)
            have += static_cast<size_t>(n);
    }
    got->assign(bytes, have);
    return have == sizeof bytes;
}

recordingReplayer::outcome recordingReplayer::compare(const recordedEntry& e, const hostRequest& got)
{
    if (got.type != e.type)
        return differ(e, "type: expected " + typeText(e.type) + ", got " + typeText(got.type));
    if (got.id != e.id)
        return differ(e, "message id: expected " + std::to_string(e.id) + ", got " + std::to_string(got.id));
    const int answers = e.type == msgReturnValue && mRequestType.count(e.id) ? mRequestType[e.id] : 0;
    const size_t common = std::min(e.payload.size(), got.payload.size());
    for (size_t i = 0; i < common; ++i) {
        if (e.payload[i] == got.payload[i])
            continue;
        std::string text = "payload byte " + std::to_string(i);
        const std::string field = fieldName(e.type, answers, i, e.payload);
        if (!field.empty())
            text += " (" + field + ")";
        text += ": expected " + hexByte(e.payload[i]) + ", got " + hexByte(got.payload[i]);
        const size_t from = i >= 4 ? i - 4 : 0;
        text += "; bytes " + std::to_string(from) + " on: expected " + hexBytes(e.payload, from, i + 4) +
                ", got " + hexBytes(got.payload, from, i + 4);
        return differ(e, text);
    }
    if (e.payload.size() != got.payload.size())
        return differ(e, "payload length: expected " + std::to_string(e.payload.size()) + ", got " +
                             std::to_string(got.payload.size()) + " (bytes " + std::to_string(common) +
                             " on: expected " + hexBytes(e.payload, common, common + 8) + ", got " +
                             hexBytes(got.payload, common, common + 8) + ")");
    return same;
}

recordingReplayer::outcome recordingReplayer::expectEnd(const recordedEntry& e)
{
    const std::string expected = e.eventText.substr(0, e.eventText.find(' '));
    liveMessage live;
    if (!nextLive(&live))
        return differ(e, "expected the host to end (" + expected + "), it did not within " +
                             std::to_string(mOptions.timeoutMs) + " ms");
    if (!live.ended)
        return differ(e, "expected the host to end (" + expected + "), got " + typeText(live.message.type) +
                             " id " + std::to_string(live.message.id));
    hostExit status;
    if (!mProcess.waitForExit(mOptions.timeoutMs, &status))
        return differ(e, "the host closed its end but did not exit");
    if (!expected.empty() && expected != "unknown" && status.brief() != expected)
        return differ(e, "end: expected " + expected + ", got " + status.brief());
    return same;
}

recordingReplayer::outcome recordingReplayer::run(std::string* report)
{
    mReport.clear();
    outcome result = same;
    std::string error;
    std::vector<recordedEntry> all;
    if (!messageRecorder::load(mOptions.recording, &all, &error)) {
        result = fail(error);
        *report = mReport;
        return result;
    }
    // The first host session.
    bool messages = false;
    for (const recordedEntry& e : all) {
        if (e.what == recordedEntry::event && e.eventName == "restart")
            break;
        if (e.what == recordedEntry::event && e.eventName == "start") {
            if (messages)
                break;
            continue;
        }
        messages = messages || e.what != recordedEntry::event;
        mEntries.push_back(e);
        if (e.what == recordedEntry::event && e.eventName == "end")
            break;
    }
    // Without its end line the recording stopped before the host did (the
    // browser was killed, the disk filled): what the host did at the end is
    // not known, and a replay of the rest would call it the same.
    if (std::none_of(mEntries.begin(), mEntries.end(), [](const recordedEntry& e) {
            return e.what == recordedEntry::event && e.eventName == "end";
        })) {
        result = fail("the recording is cut short: its first host has no end line");
        *report = mReport;
        return result;
    }
    int number = 0;
    for (size_t i = 0; i < mEntries.size(); ++i) {
        if (mEntries[i].what != recordedEntry::event)
            mMessageNumber[static_cast<int>(i)] = ++number;
    }

    hostLaunch launch;
    launch.hostPath = mOptions.hostPath;
    launch.pluginPath = mOptions.pluginPath;
    if (!mProcess.start(launch)) {
        *report = "cannot replay: the host " + mOptions.hostPath + " could not be started\n";
        return failed;
    }
    mProcess.releaseDescriptors(&mFromHost, &mToHost);
    fcntl(mToHost, F_SETFL, fcntl(mToHost, F_GETFL) | O_NONBLOCK);
    std::string greeting;
    const bool greeted = readHandshake(&greeting);
    const std::string standard(kHandshake, sizeof kHandshake);

    int sent = 0, compared = 0;
    for (mCurrent = 0; mCurrent < mEntries.size() && result == same; ++mCurrent) {
        const recordedEntry& e = mEntries[mCurrent];
        switch (e.what) {
        case recordedEntry::event:
            if (e.eventName == "handshake") {
                std::string hex;
                for (unsigned char c : greeting)
                    hex += hexByte(c);
                if (hex.empty())
                    hex = "-";
                if (hex != e.eventText)
                    result = differ(e, "handshake: expected " + e.eventText + ", got " + hex);
            } else if (e.eventName == "end") {
                result = expectEnd(e);
            }
            break;
        case recordedEntry::toHost: {
            int id = e.id;
            if (e.type == msgReturnValue) {
                // The answer to the k-th recorded request of its type goes
                // to the k-th live request of that type.
                for (const auto& recorded : mRecordedRequests) {
                    const auto& ids = recorded.second;
                    auto at = std::find(ids.begin(), ids.end(), e.id);
                    if (at == ids.end())
                        continue;
                    const auto& live = mLiveRequests[recorded.first];
                    const size_t k = static_cast<size_t>(at - ids.begin());
                    if (k < live.size())
                        id = live[k];
                }
            } else {
                mRequestType[e.id] = e.type;
            }
            if (!sendAll(encodeMessage(e.type, id, e.payload))) {
                liveMessage live;
                std::string why = "the host took no more input";
                if (mEof || (nextLive(&live) && live.ended))
                    why = "the host had closed its end";
                result = differ(e, "could not send: " + why);
            }
            ++sent;
            break;
        }
        case recordedEntry::fromHost: {
            liveMessage live;
            if (!nextLive(&live)) {
                result =
                    differ(e, mDecoder.isBroken() ? "the host's stream broke: " + mDecoder.error()
                                                  : "expected " + typeText(e.type) + ", got nothing within " +
                                                        std::to_string(mOptions.timeoutMs) + " ms");
                break;
            }
            if (live.ended) {
                hostExit status;
                mProcess.waitForExit(2000, &status);
                result =
                    differ(e, "expected " + typeText(e.type) + ", the host ended (" + status.brief() + ")");
                break;
            }
            result = compare(e, live.message);
            if (result == same && e.type != msgReturnValue) {
                mRecordedRequests[e.type].push_back(e.id);
                mLiveRequests[e.type].push_back(live.message.id);
            }
            ++compared;
            break;
        }
        }
    }
    if (result == same && !greeted)
        result = fail("no handshake from the host");
    else if (result == same && greeting != standard &&
             std::none_of(mEntries.begin(), mEntries.end(), [](const recordedEntry& e) {
                 return e.what == recordedEntry::event && e.eventName == "handshake";
             }))
        result = fail("the host greeted with something else than the handshake");
    // One descriptor on a socket pair.
    closeDescriptorPair(&mFromHost, &mToHost);
    if (mProcess.isRunning() && !mProcess.waitForExit(1000)) {
        mProcess.kill(SIGKILL);
        mProcess.waitForExit(5000);
    }
    if (result == same)
        mReport +=
            std::to_string(sent) + " messages sent, " + std::to_string(compared) + " compared: no difference\n";
    *report = mReport;
    return result;
}

} // namespace kelvo
