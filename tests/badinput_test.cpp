// Malformed browser requests, end to end: every request type with payloads
// of every short length and a few long ones, filled with zeros or with 0xFF,
// and a table of payloads that point before, at and past their own end,
// strings without their NUL, counts larger than the data, impossible argc
// values and ids of no instance or stream. Each request gets the reply its
// type gives for that case, or none for the types that are never answered,
// and the host serves the next request after it.
//
// The host under test has one live instance, id 0, with one browser stream,
// id 0, so that an all-zero payload names both; an all-0xFF payload names
// instance 0xFFFF, which does not exist. The instance's embed parameters give
// every plugin answer a value of its own, so that a reply tells which path
// the host took.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/bytevectors.h"
#include "testing/hostsession.h"

using namespace kelvo;

namespace {

const uint16_t kLive = 0; // the live instance, and its stream
const uint16_t kNoInstance = 0x7777;
const uint16_t kNoStream = 0x6666;
const int32_t kWriteReady = 4242; // what the plugin's NPP_WriteReady answers
const int32_t kWriteResult = 77;  // what its NPP_Write answers
const uint16_t kDestroyStreamError = 5;
const char kSaved[] = "SAVED"; // the saved data its NPP_Destroy returns
const int kTimeoutMs = 15000;

// --- payload helpers -------------------------------------------------------

void putText(byteVector& p, const std::string& text, bool nul = true)
{
    p.insert(p.end(), text.begin(), text.end());
    if (nul)
        p.push_back(0);
}

byteVector i16Reply(int v)
{
    byteVector r;
    put16(r, static_cast<uint32_t>(v));
    return r;
}

byteVector i32Reply(int32_t v)
{
    byteVector r;
    put32(r, static_cast<uint32_t>(v));
    return r;
}

byteVector newStreamReply(int error, uint8_t code = 0)
{
    byteVector r = i16Reply(error);
    r.push_back(code);
    return r;
}

byteVector destroyReply(const std::string& saved)
{
    byteVector r = i32Reply(static_cast<int32_t>(saved.size()));
    r.insert(r.end(), saved.begin(), saved.end());
    return r;
}

// --- the host under test -----------------------------------------------------

class liveHost {
public:
    bool start()
    {
        if (!mSession.start())
            return false;
        mSession.connection().setTimeout(kTimeoutMs);
        return restore();
    }

    browserConnection& b() { return mSession.connection(); }
    hostSession& session() { return mSession; }

    // What the live records are; a request may take them away.
    bool instanceLive = false;
    bool streamLive = false;

    // Makes instance 0 and its stream 0 again where a request destroyed them.
    bool restore()
    {
        if (!instanceLive) {
            nppNewRequest r;
            r.instanceId = kLive;
            r.parameters = {{"writeready", std::to_string(kWriteReady)},
                            {"write_ret", std::to_string(kWriteResult)},
                            {"destroystream", "error:" + std::to_string(kDestroyStreamError)},
                            {"destroy_saved", kSaved}};
            uint16_t result = 1;
            if (b().nppNew(r, &result) != callStatus::ok || result != 0)
                return false;
            instanceLive = true;
            streamLive = false;
        }
        if (!streamLive) {
            nppNewStreamRequest r;
            r.instanceId = kLive;
            r.streamId = kLive;
            r.url = "http://example.test/live";
            nppNewStreamReply reply;
            if (b().nppNewStream(r, &reply) != callStatus::ok || reply.error != NPERR_NO_ERROR)
                return false;
            streamLive = true;
        }
        return true;
    }

private:
    hostSession mSession;
};

// The host quits with status 0; under the sanitizer build that also says it
// met no memory error and leaked nothing.
void expectCleanQuit(liveHost& host)
{
    ASSERT_TRUE(host.b().quit());
    hostExit e;
    ASSERT_TRUE(host.session().process().waitForExit(kTimeoutMs, &e)) << "the host is still running";
    EXPECT_TRUE(e.exited && e.code == 0) << e.describe();
}

// --- the protocol's answers ----------------------------------------------------
//
// For a payload p of length L sent to the live host: the reply (nullopt for
// the types that are never answered), which plugin call the host makes for
// the unanswered types, and what the request takes away. "Instance" is the
// live one when L >= 2 and the id at 0 is 0; "stream" likewise with the
// stream id at 2.

struct outcome {
    std::optional<byteVector> reply;
    const char* pluginCall = nullptr; // an unanswered type's plugin call
    bool instanceGone = false;
    bool streamGone = false;
};

struct view {
    const byteVector& p;
    const liveHost& host;
    size_t size() const { return p.size(); }
    bool instance() const { return host.instanceLive && p.size() >= 2 && get16(p, 0) == kLive; }
    bool stream() const { return host.streamLive && p.size() >= 4 && get16(p, 2) == kLive; }
};

outcome answer(int type, const view& v)
{
    const size_t L = v.size();
    outcome o;
    switch (type) {
    case msgNppDestroy:
        // 0 and no saved data without an instance.
        if (v.instance()) {
            o.reply = destroyReply(kSaved);
            o.instanceGone = o.streamGone = true;
        } else {
            o.reply = destroyReply("");
        }
        break;
    case msgNppDestroyStream:
        // 0 without an instance (not 2); 1 when L <= 5; the plugin's error
        // for a known stream, 0 for an unknown one.
        if (!v.instance())
            o.reply = i16Reply(0);
        else if (L <= 5)
            o.reply = i16Reply(1);
        else if (v.stream()) {
            o.reply = i16Reply(kDestroyStreamError);
            o.streamGone = true;
        } else
            o.reply = i16Reply(0);
        break;
    case msgNppNew: {
        // 1 unless argc >= 0 and the MIME type starts inside the payload.
        const int argc = static_cast<int16_t>(get16(v.p, 4));
        const long mime = static_cast<long>(get32(v.p, 10)) - 2;
        o.reply = i16Reply(argc < 0 || mime < 0 || mime >= static_cast<long>(L) ? 1 : 0);
        break;
    }
    case msgNppNewStream: {
        // 2 without an instance; 9 when L < 21 or the URL position is not
        // below L; 1 when the URL starts before the payload or there is no
        // MIME type at 21; else the plugin's answer (it takes the stream).
        const uint32_t url = get32(v.p, 17);
        if (!v.instance())
            o.reply = newStreamReply(2);
        else if (L < 21 || url >= L)
            o.reply = newStreamReply(9);
        else if (url < 2 || L == 21)
            o.reply = newStreamReply(1);
        else
            o.reply = newStreamReply(0);
        break;
    }
    case msgNppSetWindow:
        // 2 without an instance; 1 when L <= 21; else 0.
        o.reply = i16Reply(!v.instance() ? 2 : L <= 21 ? 1 : 0);
        break;
    case msgNppStreamAsFile:
        // Never answered; the plugin hears of it with an instance, L > 4
        // and a stream.
        if (v.instance() && L > 4 && v.stream())
            o.pluginCall = "NPP_StreamAsFile";
        break;
    case msgNppUrlNotify:
        // Never answered; the plugin hears of it with an instance and L >= 9.
        if (v.instance() && L >= 9)
            o.pluginCall = "NPP_URLNotify";
        break;
    case msgNppWrite:
        // -1 without an instance; 0 when L <= 11; -1 without a stream or
        // without a data byte (L == 12); else the plugin's answer.
        if (!v.instance())
            o.reply = i32Reply(-1);
        else if (L <= 11)
            o.reply = i32Reply(0);
        else if (!v.stream() || L == 12)
            o.reply = i32Reply(-1);
        else
            o.reply = i32Reply(kWriteResult);
        break;
    case msgNppWriteReady:
        // 0 without an instance, with L <= 3 or without a stream; else the
        // plugin's answer, at most 204800.
        o.reply = i32Reply(v.instance() && L > 3 && v.stream() ? kWriteReady : 0);
        break;
    default:
        // Codes the host does not serve: dropped without a reply.
        break;
    }
    return o;
}

// Sends one request and checks its reply (or that none comes) and that the
// host serves a request after it.
void expectServed(liveHost& host, int type, const byteVector& payload,
                  const std::optional<byteVector>& expected)
{
    browserConnection& b = host.b();
    if (expected) {
        byteVector reply;
        const callStatus status = b.callRaw(type, payload, &reply);
        ASSERT_EQ(status, callStatus::ok) << callStatusName(status);
        EXPECT_EQ(reply, *expected);
    } else {
        int id = -1;
        ASSERT_EQ(b.sendRaw(type, payload, -1, &id), 0);
    }
    ASSERT_EQ(b.roundTrip(), callStatus::ok) << "the host no longer serves";
    EXPECT_TRUE(b.strayReplies().empty()) << "an answer to a request that gets none";
    EXPECT_TRUE(b.seen().empty()) << "the host asked " << messageTypeName(b.seen()[0].type);
    b.clearSeen();
}

const int kRequestTypes[] = {msgNppDestroy,   msgNppDestroyStream, msgNppNew,
                             msgNppNewStream, msgNppSetWindow,     msgNppStreamAsFile,
                             msgNppUrlNotify, msgNppWrite,         msgNppWriteReady};
// Codes nobody serves: a reply no wait claims, the continuation type in a
// first chunk, host-to-browser codes, codes outside the table.
const int kUnservedTypes[] = {0,   msgReturnValue, 2,      msgContinuation, 5, 31, 34, 64, 68, 85,
                              100, msgUnset,       0x7fff, 0xffff};

std::vector<size_t> sweepLengths()
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 30; ++n)
        lengths.push_back(n);
    // 65501 bytes travel in two chunks.
    for (size_t n : {40, 64, 300, 65501})
        lengths.push_back(n);
    return lengths;
}

void sweep(int type)
{
    liveHost host;
    ASSERT_TRUE(host.start()) << host.session().failure();
    size_t pluginCalls = 0;
    const char* callName = nullptr;
    for (uint8_t filler : {0x00, 0xff}) {
        for (size_t length : sweepLengths()) {
            SCOPED_TRACE("length " + std::to_string(length) + ", filler " + std::to_string(filler));
            const byteVector payload(length, filler);
            const outcome o = answer(type, view{payload, host});
            if (o.pluginCall) {
                callName = o.pluginCall;
                ++pluginCalls;
            }
            expectServed(host, type, payload, o.reply);
            if (::testing::Test::HasFatalFailure())
                return;
            host.instanceLive = host.instanceLive && !o.instanceGone;
            host.streamLive = host.streamLive && !o.streamGone;
            ASSERT_TRUE(host.restore());
        }
    }
    if (type == msgNppStreamAsFile || type == msgNppUrlNotify) {
        ASSERT_TRUE(callName);
        EXPECT_EQ(host.session().log().count(callName), pluginCalls);
    }
    expectCleanQuit(host);
}

TEST(BadInput, EveryRequestTypeWithEveryShortLength)
{
    for (int type : kRequestTypes) {
        SCOPED_TRACE(messageTypeName(type));
        sweep(type);
    }
}

TEST(BadInput, UnservedTypesAreDroppedWithoutAReply)
{
    for (int type : kUnservedTypes) {
        SCOPED_TRACE(messageTypeName(type));
        sweep(type);
    }
}

// --- payloads that lie about themselves ----------------------------------------

// msgNppNew for instance id 9 with the given argc, MIME position, name
// positions, value positions and saved-data length and position, followed by
// `tail` (the strings). Positions count from the type field.
byteVector newPayload(int argc, uint32_t mime, std::vector<uint32_t> names, std::vector<uint32_t> values,
                      uint32_t savedLength, uint32_t savedPosition, const byteVector& tail)
{
    byteVector p;
    put16(p, NP_EMBED);
    put16(p, 9);
    put16(p, static_cast<uint32_t>(argc));
    put32(p, savedLength);
    put32(p, mime);
    for (uint32_t n : names)
        put32(p, n);
    for (uint32_t v : values)
        put32(p, v);
    put32(p, savedPosition);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

byteVector text(const std::string& s, bool nul = true)
{
    byteVector p;
    putText(p, s, nul);
    return p;
}

// msgNppNewStream on the live instance: stream id, then the URL position
// and the bytes from 21 on.
byteVector newStreamPayload(uint16_t instance, uint16_t stream, uint32_t urlPosition, const byteVector& tail)
{
    byteVector p;
    put16(p, instance);
    put16(p, stream);
    put32(p, 0);    // end
    put32(p, 0);    // last modified
    p.push_back(0); // seekable
    put32(p, 0);    // notify value
    put32(p, urlPosition);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

byteVector ids(uint16_t instance, uint16_t stream)
{
    byteVector p;
    put16(p, instance);
    put16(p, stream);
    return p;
}

byteVector writePayload(uint16_t instance, uint16_t stream, int32_t count, const std::string& data)
{
    byteVector p = ids(instance, stream);
    put32(p, 0);
    put32(p, static_cast<uint32_t>(count));
    putText(p, data, false);
    return p;
}

byteVector urlNotifyPayload(uint16_t instance, uint32_t notify, const std::string& url, bool nul)
{
    byteVector p;
    put16(p, instance);
    put16(p, 0);
    put32(p, notify);
    putText(p, url, nul);
    return p;
}

byteVector setWindowPayload(uint16_t instance, uint32_t window, uint32_t width, uint32_t height)
{
    byteVector p;
    put16(p, instance);
    put32(p, window);
    p.resize(p.size() + 8);
    put32(p, width);
    put32(p, height);
    return p;
}

// Positions of a msgNppNew with argc 0: fixed fields end at 18 (position 20).
const uint32_t kNew0Strings = 20;
// With argc 1: 26 (position 28).
const uint32_t kNew1Strings = 28;
// msgNppNewStream: the MIME type starts at 21 (position 23).
const uint32_t kStreamStrings = 23;

struct logExpectation {
    const char* event;
    const char* key;
    std::optional<std::string> value; // nullopt: a null string
};

struct lyingCase {
    const char* name;
    int type;
    byteVector payload;
    std::optional<byteVector> reply;
    // What the plugin's last call of `event` got; no event: no check.
    std::optional<logExpectation> logged = std::nullopt;
    // For unanswered types: whether the plugin is called at all.
    const char* calledEvent = nullptr;
    bool called = false;
};

TEST(BadInput, PositionsCountsAndStringsThatLie)
{
    const byteVector mime = text("application/x-kelvo-test");
    const byteVector url = text("http://example.test/u");
    byteVector mimeAndUrl = text("text/plain");
    const uint32_t urlAfterMime = kStreamStrings + static_cast<uint32_t>(mimeAndUrl.size());
    mimeAndUrl.insert(mimeAndUrl.end(), url.begin(), url.end());

    const lyingCase cases[] = {
        // msgNppNew
        {"new: well formed", msgNppNew, newPayload(0, kNew0Strings, {}, {}, 0, 0, mime),
         i16Reply(0), logExpectation{"NPP_New", "mime", std::string("application/x-kelvo-test")}},
        {"new: argc -1", msgNppNew, newPayload(-1, kNew0Strings, {}, {}, 0, 0, mime), i16Reply(1)},
        {"new: argc -32768", msgNppNew, newPayload(-32768, kNew0Strings, {}, {}, 0, 0, mime),
         i16Reply(1)},
        {"new: argc 32767, positions past the end read as null names", msgNppNew,
         newPayload(32767, kNew0Strings, {}, {}, 0, 0, mime), i16Reply(0),
         logExpectation{"NPP_New", "argc", std::string("32767")}},
        {"new: MIME position 0", msgNppNew, newPayload(0, 0, {}, {}, 0, 0, mime), i16Reply(1)},
        {"new: MIME position 1, before the payload", msgNppNew, newPayload(0, 1, {}, {}, 0, 0, mime),
         i16Reply(1)},
        {"new: MIME position at the end", msgNppNew,
         newPayload(0, kNew0Strings + static_cast<uint32_t>(mime.size()), {}, {}, 0, 0, mime),
         i16Reply(1)},
        {"new: MIME position far past the end", msgNppNew,
         newPayload(0, 0xffffffffu, {}, {}, 0, 0, mime), i16Reply(1)},
        {"new: MIME type on the last byte, no NUL", msgNppNew,
         newPayload(0, kNew0Strings, {}, {}, 0, 0, text("x", false)), i16Reply(0),
         logExpectation{"NPP_New", "mime", std::string("x")}},
        {"new: MIME type without NUL at the end", msgNppNew,
         newPayload(0, kNew0Strings, {}, {}, 0, 0, text("application/x-open", false)),
         i16Reply(0), logExpectation{"NPP_New", "mime", std::string("application/x-open")}},
        {"new: name position past the end", msgNppNew,
         newPayload(1, kNew1Strings, {0xfffffff0u}, {0}, 0, 0, mime), i16Reply(0),
         logExpectation{"NPP_New", "argn0", std::nullopt}},
        {"new: value position past the end", msgNppNew,
         newPayload(1, kNew1Strings, {kNew1Strings}, {0x10000u}, 0, 0, mime), i16Reply(0),
         logExpectation{"NPP_New", "argv0", std::nullopt}},
        {"new: saved-data length larger than the data", msgNppNew,
         newPayload(0, kNew0Strings, {}, {}, 1000, kNew0Strings + static_cast<uint32_t>(mime.size()),
                    [&] {
                        byteVector t = mime;
                        putText(t, "abc", false);
                        return t;
                    }()),
         i16Reply(0), logExpectation{"NPP_New", "saved_len", std::string("3")}},
        {"new: saved-data position past the end", msgNppNew,
         newPayload(0, kNew0Strings, {}, {}, 4, 0x7fffffffu, mime), i16Reply(0),
         logExpectation{"NPP_New", "saved_len", std::string("0")}},

        // msgNppNewStream
        {"new stream: well formed", msgNppNewStream,
         newStreamPayload(kLive, 21, urlAfterMime, mimeAndUrl), newStreamReply(0),
         logExpectation{"NPP_NewStream", "url", std::string("http://example.test/u")}},
        {"new stream: URL position 0", msgNppNewStream, newStreamPayload(kLive, 22, 0, mimeAndUrl),
         newStreamReply(1)},
        {"new stream: URL position 1, before the payload", msgNppNewStream,
         newStreamPayload(kLive, 22, 1, mimeAndUrl), newStreamReply(1)},
        {"new stream: URL position inside the fixed fields", msgNppNewStream,
         newStreamPayload(kLive, 23, 10, mimeAndUrl), newStreamReply(0)},
        {"new stream: URL position L - 1", msgNppNewStream,
         newStreamPayload(kLive, 24, 21 + static_cast<uint32_t>(mimeAndUrl.size()) - 1, mimeAndUrl),
         newStreamReply(0)},
        {"new stream: URL position L", msgNppNewStream,
         newStreamPayload(kLive, 25, 21 + static_cast<uint32_t>(mimeAndUrl.size()), mimeAndUrl),
         newStreamReply(9)},
        {"new stream: URL position far past the end", msgNppNewStream,
         newStreamPayload(kLive, 25, 0xffffffffu, mimeAndUrl), newStreamReply(9)},
        {"new stream: URL without NUL at the end", msgNppNewStream,
         newStreamPayload(kLive, 26, urlAfterMime,
                          [&] {
                              byteVector t = text("text/plain");
                              putText(t, "http://example.test/open", false);
                              return t;
                          }()),
         newStreamReply(0), logExpectation{"NPP_NewStream", "url", std::string("http://example.test/open")}},
        {"new stream: no instance", msgNppNewStream,
         newStreamPayload(kNoInstance, 27, urlAfterMime, mimeAndUrl), newStreamReply(2)},

        // msgNppSetWindow
        {"set window: width and height 0xFFFFFFFF into a window nobody has", msgNppSetWindow,
         setWindowPayload(kLive, 0x0badf00d, 0xffffffffu, 0xffffffffu), i16Reply(0)},
        {"set window: no instance", msgNppSetWindow, setWindowPayload(kNoInstance, 0, 1, 1),
         i16Reply(2)},

        // msgNppWrite, msgNppWriteReady, msgNppDestroyStream
        {"write: count larger than the data", msgNppWrite, writePayload(kLive, kLive, 1000, "abc"),
         i32Reply(kWriteResult), logExpectation{"NPP_Write", "len", std::string("3")}},
        {"write: negative count", msgNppWrite, writePayload(kLive, kLive, -5, "abc"),
         i32Reply(kWriteResult), logExpectation{"NPP_Write", "len", std::string("-5")}},
        {"write: no stream", msgNppWrite, writePayload(kLive, kNoStream, 3, "abc"), i32Reply(-1)},
        {"write: no instance", msgNppWrite, writePayload(kNoInstance, kLive, 3, "abc"), i32Reply(-1)},
        {"write ready: no stream", msgNppWriteReady, ids(kLive, kNoStream), i32Reply(0)},
        {"write ready: no instance", msgNppWriteReady, ids(kNoInstance, kLive), i32Reply(0)},
        {"destroy stream: no stream", msgNppDestroyStream,
         [] {
             byteVector p = ids(kLive, kNoStream);
             put16(p, 0);
             return p;
         }(),
         i16Reply(0)},
        {"destroy stream: no instance", msgNppDestroyStream,
         [] {
             byteVector p = ids(kNoInstance, kLive);
             put16(p, 0);
             return p;
         }(),
         i16Reply(0)},
        {"destroy: no instance", msgNppDestroy, ids(kNoInstance, 0), destroyReply("")},

        // The two that are never answered.
        {"as file: name without NUL", msgNppStreamAsFile,
         [] {
             byteVector p = ids(kLive, kLive);
             putText(p, "/tmp/open-name", false);
             return p;
         }(),
         std::nullopt, logExpectation{"NPP_StreamAsFile", "fname", std::string("/tmp/open-name")},
         "NPP_StreamAsFile", true},
        {"as file: no stream", msgNppStreamAsFile,
         [] {
             byteVector p = ids(kLive, kNoStream);
             putText(p, "/tmp/name");
             return p;
         }(),
         std::nullopt, std::nullopt, "NPP_StreamAsFile", false},
        {"url notify: URL without NUL, a notify value never handed out", msgNppUrlNotify,
         urlNotifyPayload(kLive, 0x12345678, "http://example.test/n", false), std::nullopt,
         logExpectation{"NPP_URLNotify", "notify", std::string("0x0")}, "NPP_URLNotify", true},
        {"url notify: eight bytes, no URL", msgNppUrlNotify, urlNotifyPayload(kLive, 0, "", false),
         std::nullopt, std::nullopt, "NPP_URLNotify", false},
        {"url notify: no instance", msgNppUrlNotify,
         urlNotifyPayload(kNoInstance, 0, "http://example.test/n", true), std::nullopt,
         std::nullopt, "NPP_URLNotify", false},
    };

    liveHost host;
    ASSERT_TRUE(host.start()) << host.session().failure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t callsBefore = c.calledEvent ? host.session().log().count(c.calledEvent) : 0;
        expectServed(host, c.type, c.payload, c.reply);
        if (::testing::Test::HasFatalFailure())
            return;
        recordingLog& log = host.session().log();
        if (c.calledEvent) {
            EXPECT_EQ(log.count(c.calledEvent), callsBefore + (c.called ? 1 : 0));
        }
        if (c.logged) {
            const auto records = log.events(c.logged->event);
            ASSERT_FALSE(records.empty()) << "no " << c.logged->event;
            const logRecord& last = records.back();
            if (c.logged->value)
                EXPECT_EQ(last.text(c.logged->key), *c.logged->value) << last.line.substr(0, 300);
            else
                EXPECT_TRUE(last.isNull(c.logged->key)) << last.line.substr(0, 300);
        }
    }
    expectCleanQuit(host);
}

} // namespace
