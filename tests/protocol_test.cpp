// The message layouts of both ends: the exact bytes of every browser
// request, the parsers of the host's replies (short and odd ones included),
// the strict parsers of the host's own requests, and the host's half: what
// one end writes the other reads back, and the host's lenient reading of
// payloads that are short or lie.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "testing/bytevectors.h"
#include "wire/protocol.h"

using namespace kelvo;

namespace {

std::string hex(const byteVector& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// ---------------------------------------------------------------------------
// Browser requests: exact bytes

struct requestCase {
    const char* name;
    wireMessage built;
    int type;
    byteVector expected;
};

std::vector<requestCase> requestCases()
{
    nppNewRequest plain;
    plain.mode = NP_EMBED;
    plain.instanceId = 7;
    plain.mimeType = "a/b";

    nppNewRequest full;
    full.mode = NP_FULL;
    full.instanceId = 0x0102;
    full.mimeType = "m";
    full.parameters = {{"a", "1"}, {"bb", std::nullopt}};
    full.savedData = text("xyz", false);

    nppNewRequest nullName;
    nullName.instanceId = 5;
    nullName.mimeType = "m";
    nullName.parameters = {{std::nullopt, "v"}};

    nppNewStreamRequest stream;
    stream.instanceId = 1;
    stream.streamId = 7;
    stream.end = 1000;
    stream.lastModified = 0x11223344;
    stream.seekable = true;
    stream.notifyData = 0xAABBCCDD;
    stream.mimeType = "t/p";
    stream.url = "u";

    nppWriteRequest write;
    write.instanceId = 1;
    write.streamId = 2;
    write.offset = 300;
    write.data = bytes({0xaa, 0xbb, 0xcc});

    nppWriteRequest overcount = write;
    overcount.offset = -1;
    overcount.count = 10;

    return {
        {"quit", buildQuit(), msgQuit, {}},
        // Fixed part of 18 bytes: the MIME type sits at payload offset 18,
        // position 20; no saved data gives length 0 and position 0.
        {"new, no parameters", buildNppNew(plain), msgNppNew,
         bytes({1, 0, 7, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0}) + text("a/b")},
        // 34 fixed bytes; then "m" at 34 (position 36), names "a" at 36 and
        // "bb" at 38, value "1" at 41, a null value, saved "xyz" at 43.
        {"new, parameters and saved data", buildNppNew(full), msgNppNew,
         bytes({2, 0,  2, 1, 2, 0,  3, 0, 0, 0, 36, 0, 0, 0,  38, 0, 0,
                0, 40, 0, 0, 0, 43, 0, 0, 0, 0, 0,  0, 0, 45, 0,  0, 0}) +
             text("m") + text("a") + text("bb") + text("1") + text("xyz", false)},
        {"new, null name", buildNppNew(nullName), msgNppNew,
         bytes({1, 0, 5, 0, 1, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0}) + text("m") +
             text("v")},
        {"destroy", buildNppDestroy(0x1234), msgNppDestroy, bytes({0x34, 0x12})},
        {"set window", buildNppSetWindow({3, 0x01020304, 300, 200}), msgNppSetWindow,
         bytes({3, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x2c, 1, 0, 0, 0xc8, 0, 0, 0})},
        {"set window, no window", buildNppSetWindow({9, 0, 0, 0}), msgNppSetWindow,
         bytes({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        // The MIME type at 21; the URL after it at 25, position 27.
        {"new stream", buildNppNewStream(stream), msgNppNewStream,
         bytes({1, 0, 7, 0, 0xe8, 3, 0, 0, 0x44, 0x33, 0x22, 0x11, 1, 0xdd, 0xcc, 0xbb, 0xaa, 27, 0, 0, 0}) +
             text("t/p") + text("u")},
        {"write ready", buildNppWriteReady(2, 9), msgNppWriteReady, bytes({2, 0, 9, 0})},
        {"write", buildNppWrite(write), msgNppWrite,
         bytes({1, 0, 2, 0, 0x2c, 1, 0, 0, 3, 0, 0, 0, 0xaa, 0xbb, 0xcc})},
        {"write, count not the data's", buildNppWrite(overcount), msgNppWrite,
         bytes({1, 0, 2, 0, 0xff, 0xff, 0xff, 0xff, 10, 0, 0, 0, 0xaa, 0xbb, 0xcc})},
        {"stream as file", buildNppStreamAsFile(1, 2, "/tmp/f"), msgNppStreamAsFile,
         bytes({1, 0, 2, 0}) + text("/tmp/f")},
        {"destroy stream", buildNppDestroyStream(1, 2, NPRES_USER_BREAK), msgNppDestroyStream,
         bytes({1, 0, 2, 0, 2, 0})},
        {"url notify", buildNppUrlNotify({1, 1, 0x01020304, "u"}), msgNppUrlNotify,
         bytes({1, 0, 1, 0, 4, 3, 2, 1}) + text("u")},
    };
}

TEST(BrowserRequestLayout, EveryRequestHasItsExactBytes)
{
    for (const requestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built.type, c.type);
        EXPECT_EQ(hex(c.built.payload), hex(c.expected));
    }
}

// Reads a new-instance request the way the host does (positions minus 2)
// and gives back what the plugin would see.
struct decodedNew {
    std::string mime;
    std::vector<std::optional<std::string>> names, values;
    std::string saved;
};

uint32_t le32(const byteVector& p, size_t at)
{
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (uint32_t(p[at + 3]) << 24);
}

std::optional<std::string> stringAtPosition(const byteVector& p, uint32_t position)
{
    if (position == 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p.data()) + position - 2);
}

decodedNew decodeNew(const byteVector& p)
{
    decodedNew d;
    const int argc = static_cast<int16_t>(p[4] | (p[5] << 8));
    const uint32_t savedLength = le32(p, 6);
    d.mime = *stringAtPosition(p, le32(p, 10));
    for (int i = 0; i < argc; ++i) {
        d.names.push_back(stringAtPosition(p, le32(p, 14 + 4 * i)));
        d.values.push_back(stringAtPosition(p, le32(p, 14 + 4 * argc + 4 * i)));
    }
    const uint32_t savedPosition = le32(p, 14 + 8 * argc);
    if (savedPosition)
        d.saved.assign(reinterpret_cast<const char*>(p.data()) + savedPosition - 2, savedLength);
    return d;
}

TEST(BrowserRequestLayout, NewInstancePositionsLeadToEveryString)
{
    nppNewRequest r;
    r.mimeType = "application/x-kelvo-test";
    r.savedData = text("saved\x01\x02", false);
    for (int i = 0; i < 12; ++i) {
        embedParameter p;
        p.name = "name" + std::to_string(i);
        if (i % 3 != 1)
            p.value = std::string(i * 7, static_cast<char>('a' + i));
        r.parameters.push_back(p);
    }
    const decodedNew d = decodeNew(buildNppNew(r).payload);
    EXPECT_EQ(d.mime, r.mimeType);
    ASSERT_EQ(d.names.size(), r.parameters.size());
    for (size_t i = 0; i < r.parameters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.names[i], r.parameters[i].name);
        EXPECT_EQ(d.values[i], r.parameters[i].value);
    }
    EXPECT_EQ(d.saved, "saved\x01\x02");
}

TEST(BrowserRequestLayout, NewStreamUrlPositionFollowsTheMimeType)
{
    nppNewStreamRequest r;
    r.mimeType = "application/octet-stream";
    r.url = "http://example.test/some/where";
    const byteVector p = buildNppNewStream(r).payload;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()) + 21), r.mimeType);
    EXPECT_EQ(*stringAtPosition(p, le32(p, 17)), r.url);
    EXPECT_EQ(p.size(), 21 + r.mimeType.size() + 1 + r.url.size() + 1);
}

// ---------------------------------------------------------------------------
// Replies to browser requests

TEST(BrowserReplyParsing, InstanceReplies)
{
    struct {
        byteVector reply;
        bool ok;
        uint16_t result;
    } cases[] = {
        {bytes({0, 0}), true, 0}, {bytes({1, 0}), true, 1},     {bytes({}), false, 0},
        {bytes({0}), false, 0},   {bytes({0, 0, 0}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        uint16_t result = 0xEEEE;
        EXPECT_EQ(parseNppNewReply(c.reply, &result), c.ok);
        if (c.ok) {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST(BrowserReplyParsing, DestroyReplyCarriesExactlyTheSavedBytes)
{
    struct {
        byteVector reply;
        bool ok;
        std::string saved;
    } cases[] = {
        {bytes({0, 0, 0, 0}), true, ""},
        {bytes({5, 0, 0, 0}) + text("hello", false), true, "hello"},
        {bytes({3, 0, 0, 0}) + text("ab", false), false, ""},  // fewer bytes than announced
        {bytes({2, 0, 0, 0}) + text("abc", false), false, ""}, // more
        {bytes({0xff, 0xff, 0xff, 0xff}), false, ""},          // negative length
        {bytes({0, 0, 0}), false, ""},
        {bytes({}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        byteVector saved = bytes({9});
        EXPECT_EQ(parseNppDestroyReply(c.reply, &saved), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(saved.begin(), saved.end()), c.saved);
        }
    }
}

// The session keeps each instance's last msgNppSetWindow payload; a restart
// and the viewer read the window and its size back from it.
TEST(BrowserRequestParsing, SetWindowReadsBackWhatWasBuilt)
{
    nppSetWindowRequest sent;
    ASSERT_TRUE(parseNppSetWindow(buildNppSetWindow({3, 0x01020304, 300, 200}).payload, &sent));
    EXPECT_EQ(sent.instanceId, 3);
    EXPECT_EQ(sent.window, 0x01020304u);
    EXPECT_EQ(sent.width, 300u);
    EXPECT_EQ(sent.height, 200u);

    byteVector shortPayload = buildNppSetWindow({3, 7, 300, 200}).payload;
    shortPayload.pop_back();
    EXPECT_FALSE(parseNppSetWindow(shortPayload, &sent));
    EXPECT_FALSE(parseNppSetWindow(byteVector(), &sent));
}

TEST(BrowserReplyParsing, ErrorAndCountReplies)
{
    NPError error = 0;
    EXPECT_TRUE(parseNppSetWindowReply(bytes({2, 0}), &error));
    EXPECT_EQ(error, NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_TRUE(parseNppSetWindowReply(bytes({0xff, 0xff}), &error));
    EXPECT_EQ(error, -1);
    EXPECT_FALSE(parseNppSetWindowReply(bytes({0}), &error));
    EXPECT_FALSE(parseNppSetWindowReply(bytes({0, 0, 0}), &error));

    uint16_t destroyed = 0;
    EXPECT_TRUE(parseNppDestroyStreamReply(bytes({1, 0}), &destroyed));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(parseNppDestroyStreamReply(bytes({}), &destroyed));
    EXPECT_FALSE(parseNppDestroyStreamReply(bytes({1, 0, 0, 0}), &destroyed));

    struct {
        byteVector reply;
        bool ok;
        int32_t value;
    } counts[] = {
        {bytes({0, 0x20, 3, 0}), true, 204800},
        {bytes({0xfb, 0xff, 0xff, 0xff}), true, -5},
        {bytes({0, 0, 0}), false, 0},
        {bytes({0, 0, 0, 0, 0}), false, 0},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(hex(c.reply));
        int32_t value = 0x7eeeeeee;
        EXPECT_EQ(parseInt32Reply(c.reply, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(BrowserReplyParsing, NewStreamReplyAndTypeCodes)
{
    nppNewStreamReply r;
    EXPECT_TRUE(parseNppNewStreamReply(bytes({9, 0, 2}), &r));
    EXPECT_EQ(r.error, NPERR_INVALID_PARAM);
    EXPECT_EQ(r.typeCode, 2);
    EXPECT_FALSE(parseNppNewStreamReply(bytes({0, 0}), &r));
    EXPECT_FALSE(parseNppNewStreamReply(bytes({0, 0, 0, 0}), &r));

    const std::pair<uint8_t, int> codes[] = {{0, NP_NORMAL}, {1, NP_ASFILEONLY}, {2, NP_ASFILE},
                                             {3, NP_SEEK},   {4, NP_NORMAL},     {255, NP_NORMAL}};
    for (const auto& c : codes)
        EXPECT_EQ(streamTypeFromCode(c.first), c.second) << int(c.first);
}

TEST(BrowserRequestLayout, UrlNotifyReasonCodesBothWays)
{
    // The reason travels as a code of its own, not as the NPReason value.
    const std::pair<NPReason, uint16_t> codes[] = {
        {NPRES_DONE, 0}, {NPRES_USER_BREAK, 1}, {NPRES_NETWORK_ERR, 2}};
    for (const auto& c : codes) {
        EXPECT_EQ(urlNotifyCode(c.first), c.second) << c.first;
        EXPECT_EQ(urlNotifyReason(c.second), c.first) << c.second;
    }
    EXPECT_EQ(urlNotifyReason(7), NPRES_NETWORK_ERR);
    EXPECT_EQ(urlNotifyCode(static_cast<NPReason>(9)), 2);
}

// ---------------------------------------------------------------------------
// Host requests: well-formed payloads read field by field

TEST(HostRequestParsing, UrlRequestsWithTargets)
{
    // 3-letter URL: target position U + 9 = 12 (counted from the type field).
    npnGetUrl get;
    ASSERT_TRUE(parseNpnGetUrl(bytes({5, 0, 12, 0, 0, 0}) + text("a.b") + text("_t"), &get));
    EXPECT_EQ(get.instanceId, 5);
    EXPECT_EQ(get.url, "a.b");
    EXPECT_EQ(get.target, std::optional<std::string>("_t"));

    ASSERT_TRUE(parseNpnGetUrl(bytes({5, 0, 0, 0, 0, 0}) + text("a.b"), &get));
    EXPECT_FALSE(get.target);

    // Same URL with notification: a plain offset, U + 11 = 14.
    npnGetUrlNotify notify;
    ASSERT_TRUE(parseNpnGetUrlNotify(
        bytes({1, 0, 0xef, 0xbe, 0xad, 0xde, 14, 0, 0, 0}) + text("a.b") + text("_t"), &notify));
    EXPECT_EQ(notify.notifyData, 0xdeadbeefu);
    EXPECT_EQ(notify.url, "a.b");
    EXPECT_EQ(notify.target, std::optional<std::string>("_t"));

    // URL "u", target "t": target U + 18 = 19, data U + T + 18 = 21.
    npnPostUrl post;
    ASSERT_TRUE(parseNpnPostUrl(bytes({1, 0, 1, 19, 0, 0, 0, 21, 0, 0, 0, 3, 0, 0, 0}) + text("u") + text("t") +
                                    text("abc", false),
                                &post));
    EXPECT_EQ(post.fileFlag, 1);
    EXPECT_EQ(post.target, std::optional<std::string>("t"));
    EXPECT_EQ(std::string(post.data.begin(), post.data.end()), "abc");

    ASSERT_TRUE(parseNpnPostUrl(
        bytes({1, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 1, 0, 0, 0}) + text("u") + text("z", false), &post));
    EXPECT_FALSE(post.target);
    EXPECT_EQ(std::string(post.data.begin(), post.data.end()), "z");

    // Plain offsets: target U + 20 = 21, data U + T + 20 = 23.
    npnPostUrlNotify postNotify;
    ASSERT_TRUE(parseNpnPostUrlNotify(bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 2, 0, 0, 0, 0, 23, 0, 0, 0}) +
                                          text("u") + text("t") + text("xy", false),
                                      &postNotify));
    EXPECT_EQ(postNotify.notifyData, 7u);
    EXPECT_EQ(postNotify.fileFlag, 0);
    EXPECT_EQ(std::string(postNotify.data.begin(), postNotify.data.end()), "xy");

    // 9-letter MIME type: target M + 7 = 16.
    npnNewStream stream;
    ASSERT_TRUE(parseNpnNewStream(bytes({1, 0, 16, 0, 0, 0}) + text("text/html") + text("_new"), &stream));
    EXPECT_EQ(stream.mimeType, "text/html");
    EXPECT_EQ(stream.target, std::optional<std::string>("_new"));
}

TEST(HostRequestParsing, FixedLayoutRequests)
{
    npnRequestRead read;
    ASSERT_TRUE(parseNpnRequestRead(
        bytes({1, 0, 2, 0, 2, 0, 0xf6, 0xff, 0xff, 0xff, 5, 0, 0, 0, 100, 0, 0, 0, 20, 0, 0, 0}), &read));
    ASSERT_EQ(read.ranges.size(), 2u);
    EXPECT_EQ(read.ranges[0].offset, -10);
    EXPECT_EQ(read.ranges[0].length, 5u);
    EXPECT_EQ(read.ranges[1].offset, 100);
    ASSERT_TRUE(parseNpnRequestRead(bytes({1, 0, 2, 0, 0, 0}), &read));
    EXPECT_TRUE(read.ranges.empty());

    npnWrite write;
    ASSERT_TRUE(parseNpnWrite(bytes({1, 0, 2, 0, 3, 0, 0, 0}) + text("abc", false), &write));
    EXPECT_EQ(write.streamId, 2);
    EXPECT_EQ(write.count, 3);
    ASSERT_TRUE(parseNpnWrite(bytes({1, 0, 2, 0, 0, 0, 0, 0}), &write));
    EXPECT_TRUE(write.data.empty());
    npnWrite fields;
    fields.data = {1};
    ASSERT_TRUE(parseNpnWriteFields(bytes({1, 0, 2, 0, 3, 0, 0, 0}) + text("abc", false), &fields));
    EXPECT_EQ(fields.instanceId, 1);
    EXPECT_EQ(fields.streamId, 2);
    EXPECT_EQ(fields.count, 3);
    EXPECT_TRUE(fields.data.empty()) << "the data is not copied";

    npnDestroyStream destroy;
    ASSERT_TRUE(parseNpnDestroyStream(bytes({1, 0, 2, 0, 0xfe, 0xff}), &destroy));
    EXPECT_EQ(destroy.reason, -2);

    npnStatus status;
    ASSERT_TRUE(parseNpnStatus(bytes({1, 0}) + text("hi"), &status));
    EXPECT_EQ(status.message, "hi");

    npnGetValue value;
    ASSERT_TRUE(parseNpnGetValue(bytes({3, 0, 5, 0}), &value));
    EXPECT_EQ(value.instanceId, 3);
    EXPECT_EQ(value.variable, NPNVasdEnabledBool);

    npnUserAgent agent;
    ASSERT_TRUE(parseNpnUserAgent(bytes({1, 0}), &agent));
    EXPECT_EQ(agent.instanceId, 1);

    npnReloadPlugins reload;
    ASSERT_TRUE(parseNpnReloadPlugins(bytes({1}), &reload));
    EXPECT_TRUE(reload.reloadPages);
}

// Each payload breaks its type's layout in one way; the parser must notice.
TEST(HostRequestParsing, EveryLayoutBreakIsRejected)
{
    using parser = std::function<bool(const byteVector&)>;
    auto getUrl = [](const byteVector& p) {
        npnGetUrl r;
        return parseNpnGetUrl(p, &r);
    };
    auto getUrlNotify = [](const byteVector& p) {
        npnGetUrlNotify r;
        return parseNpnGetUrlNotify(p, &r);
    };
    auto postUrl = [](const byteVector& p) {
        npnPostUrl r;
        return parseNpnPostUrl(p, &r);
    };
    auto postNotify = [](const byteVector& p) {
        npnPostUrlNotify r;
        return parseNpnPostUrlNotify(p, &r);
    };
    auto newStream = [](const byteVector& p) {
        npnNewStream r;
        return parseNpnNewStream(p, &r);
    };
    auto requestRead = [](const byteVector& p) {
        npnRequestRead r;
        return parseNpnRequestRead(p, &r);
    };
    auto write = [](const byteVector& p) {
        npnWrite r;
        return parseNpnWrite(p, &r);
    };
    auto writeFields = [](const byteVector& p) {
        npnWrite r;
        return parseNpnWriteFields(p, &r);
    };
    auto destroy = [](const byteVector& p) {
        npnDestroyStream r;
        return parseNpnDestroyStream(p, &r);
    };
    auto status = [](const byteVector& p) {
        npnStatus r;
        return parseNpnStatus(p, &r);
    };
    auto agent = [](const byteVector& p) {
        npnUserAgent r;
        return parseNpnUserAgent(p, &r);
    };
    auto value = [](const byteVector& p) {
        npnGetValue r;
        return parseNpnGetValue(p, &r);
    };
    auto reload = [](const byteVector& p) {
        npnReloadPlugins r;
        return parseNpnReloadPlugins(p, &r);
    };

    struct {
        const char* name;
        parser parse;
        byteVector payload;
    } cases[] = {
        {"get url: target position as a plain offset", getUrl,
         bytes({5, 0, 10, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url: target bytes without a position", getUrl,
         bytes({5, 0, 0, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url: URL without its NUL", getUrl, bytes({5, 0, 0, 0, 0, 0}) + text("a.b", false)},
        {"get url: target without its NUL", getUrl,
         bytes({5, 0, 12, 0, 0, 0}) + text("a.b") + text("_t", false)},
        {"get url: too short", getUrl, bytes({5, 0, 0})},
        {"get url notify: position counted from the type field", getUrlNotify,
         bytes({1, 0, 0, 0, 0, 0, 16, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url notify: byte after the URL", getUrlNotify,
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + text("a.b") + bytes({0})},
        {"post url: data position one off", postUrl,
         bytes({1, 0, 0, 19, 0, 0, 0, 22, 0, 0, 0, 3, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url: length larger than the data", postUrl,
         bytes({1, 0, 0, 19, 0, 0, 0, 21, 0, 0, 0, 4, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url: file flag 2", postUrl,
         bytes({1, 0, 2, 19, 0, 0, 0, 21, 0, 0, 0, 3, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url notify: data position counted from the type field", postNotify,
         bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 2, 0, 0, 0, 0, 25, 0, 0, 0}) + text("u") + text("t") +
             text("xy", false)},
        {"post url notify: length smaller than the data", postNotify,
         bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 0, 23, 0, 0, 0}) + text("u") + text("t") +
             text("xy", false)},
        {"new stream: target position off", newStream,
         bytes({1, 0, 17, 0, 0, 0}) + text("text/html") + text("_new")},
        {"request read: fewer ranges than counted", requestRead,
         bytes({1, 0, 2, 0, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0})},
        {"request read: bytes after the ranges", requestRead, bytes({1, 0, 2, 0, 0, 0, 0})},
        {"write: count above the data", write, bytes({1, 0, 2, 0, 4, 0, 0, 0}) + text("abc", false)},
        {"write: negative count", write, bytes({1, 0, 2, 0, 0xff, 0xff, 0xff, 0xff})},
        {"write fields: count above the data", writeFields,
         bytes({1, 0, 2, 0, 4, 0, 0, 0}) + text("abc", false)},
        {"write fields: count below the data", writeFields,
         bytes({1, 0, 2, 0, 2, 0, 0, 0}) + text("abc", false)},
        {"write fields: negative count", writeFields, bytes({1, 0, 2, 0, 0xff, 0xff, 0xff, 0xff})},
        {"write fields: too short", writeFields, bytes({1, 0, 2, 0, 0, 0, 0})},
        {"destroy stream: 5 bytes", destroy, bytes({1, 0, 2, 0, 0})},
        {"destroy stream: 7 bytes", destroy, bytes({1, 0, 2, 0, 0, 0, 0})},
        {"status: text without NUL", status, bytes({1, 0}) + text("hi", false)},
        {"status: bytes after the NUL", status, bytes({1, 0}) + text("hi") + bytes({1})},
        {"user agent: extra byte", agent, bytes({1, 0, 0})},
        {"get value: variable cut", value, bytes({1, 0, 4})},
        {"reload: flag 2", reload, bytes({2})},
        {"reload: empty", reload, bytes({})},
        {"reload: two bytes", reload, bytes({1, 0})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(c.parse(c.payload)) << c.name;
}

TEST(HostReplyLayout, RepliesToTheHostsRequests)
{
    EXPECT_EQ(hex(buildNpErrorReply(NPERR_INVALID_INSTANCE_ERROR)), hex(bytes({2, 0})));
    EXPECT_EQ(hex(buildNpErrorReply(-1)), hex(bytes({0xff, 0xff})));
    EXPECT_EQ(hex(buildNpnNewStreamReply(NPERR_NO_ERROR, 0x0107)), hex(bytes({0, 0, 7, 1})));
    EXPECT_EQ(hex(buildNpnWriteReply(-1)), hex(bytes({0xff, 0xff, 0xff, 0xff})));
    EXPECT_EQ(hex(buildNpnWriteReply(262144)), hex(bytes({0, 0, 4, 0})));
    EXPECT_EQ(hex(buildNpnUserAgentReply("ab")), hex(bytes({'a', 'b', 0})));
    EXPECT_EQ(hex(buildNpnGetValueReply(NPERR_NO_ERROR, bytes({1}))), hex(bytes({0, 0, 1, 0, 1})));
    EXPECT_EQ(hex(buildNpnGetValueReply(NPERR_GENERIC_ERROR, {})), hex(bytes({1, 0, 0, 0})));
}

// ---------------------------------------------------------------------------
// The host's half: what one end writes, the other reads back

// A payload as the host receives it: in one piece (or cut into two pieces at
// `split`), with zero guard bytes after it as the receive buffer has.
class received {
public:
    explicit received(const byteVector& payload, size_t split = 0) : mStorage(payload)
    {
        mStorage.resize(payload.size() + 8, 0);
        if (split == 0 || split >= payload.size()) {
            message.appendDataPtr(mStorage.data(), static_cast<int>(payload.size()));
        } else {
            message.appendDataPtr(mStorage.data(), static_cast<int>(split));
            message.appendDataPtr(mStorage.data() + split, static_cast<int>(payload.size() - split));
        }
    }
    const uint8_t* at(size_t offset) const { return mStorage.data() + offset; }
    pluginMessage message;

private:
    byteVector mStorage;
};

// The bytes a message written by the host would put on the wire.
byteVector flatten(pluginMessage& message)
{
    byteVector out;
    const int length = message.getDataLength();
    while (static_cast<int>(out.size()) < length) {
        int available = 0;
        const unsigned char* p = message.getDataPtrOffset(static_cast<unsigned int>(out.size()), &available);
        if (!p)
            break;
        out.insert(out.end(), p, p + available);
    }
    return out;
}

struct browserToHostCase {
    const char* name;
    wireMessage built;
    std::function<void(received&)> check;
};

TEST(HostReadsBrowserRequests, WhatTheBrowserBuildsTheHostReadsBack)
{
    nppNewRequest full;
    full.mode = NP_FULL;
    full.instanceId = 0x0102;
    full.mimeType = "a/b";
    full.parameters = {{"src", "x.bin"}, {std::nullopt, "v"}, {"flag", std::nullopt}};
    full.savedData = text("xyz", false);

    nppNewStreamRequest stream;
    stream.instanceId = 3;
    stream.streamId = 0x0203;
    stream.end = 0xfffffff0;
    stream.lastModified = 0x11223344;
    stream.seekable = true;
    stream.notifyData = 0xaabbccdd;
    stream.mimeType = "text/html";
    stream.url = "http://h/p";

    nppWriteRequest write;
    write.instanceId = 4;
    write.streamId = 9;
    write.offset = -5;
    write.data = text("0123456789", false);

    const browserToHostCase cases[] = {
        {"new instance", buildNppNew(full),
         [](received& r) {
             nppNewView v;
             ASSERT_TRUE(readNppNew(r.message, &v));
             EXPECT_EQ(v.mode, NP_FULL);
             EXPECT_EQ(v.instanceId, 0x0102);
             ASSERT_EQ(v.argc, 3);
             EXPECT_STREQ(v.mimeType, "a/b");
             ASSERT_EQ(v.savedLength, 3);
             EXPECT_EQ(memcmp(v.savedData, "xyz", 3), 0);
             const char* expected[3][2] = {{"src", "x.bin"}, {nullptr, "v"}, {"flag", nullptr}};
             for (int i = 0; i < 3; ++i) {
                 const char* name = "unset";
                 const char* value = "unset";
                 readNppNewParameter(r.message, v.argc, i, &name, &value);
                 if (expected[i][0])
                     EXPECT_STREQ(name, expected[i][0]) << i;
                 else
                     EXPECT_EQ(name, nullptr) << i;
                 if (expected[i][1])
                     EXPECT_STREQ(value, expected[i][1]) << i;
                 else
                     EXPECT_EQ(value, nullptr) << i;
             }
         }},
        {"new instance without saved data", buildNppNew(nppNewRequest{}),
         [](received& r) {
             nppNewView v;
             ASSERT_TRUE(readNppNew(r.message, &v));
             EXPECT_EQ(v.argc, 0);
             EXPECT_STREQ(v.mimeType, "application/x-kelvo-test");
             EXPECT_EQ(v.savedData, nullptr);
             EXPECT_EQ(v.savedLength, 0);
         }},
        {"set window", buildNppSetWindow({7, 0x04000001, 640, 480}),
         [](received& r) {
             nppSetWindowRequest v;
             ASSERT_TRUE(readNppSetWindow(r.message, &v));
             EXPECT_EQ(v.instanceId, 7);
             EXPECT_EQ(v.window, 0x04000001u);
             EXPECT_EQ(v.width, 640u);
             EXPECT_EQ(v.height, 480u);
         }},
        {"new stream", buildNppNewStream(stream),
         [](received& r) {
             nppNewStreamView v;
             ASSERT_EQ(readNppNewStream(r.message, &v), hostReadComplete);
             EXPECT_EQ(v.instanceId, 3);
             EXPECT_EQ(v.streamId, 0x0203);
             EXPECT_EQ(v.end, 0xfffffff0u);
             EXPECT_EQ(v.lastModified, 0x11223344u);
             EXPECT_TRUE(v.seekable);
             EXPECT_EQ(v.notifyData, 0xaabbccddu);
             EXPECT_STREQ(v.mimeType, "text/html");
             EXPECT_STREQ(v.url, "http://h/p");
         }},
        {"write ready", buildNppWriteReady(2, 0x0304),
         [](received& r) {
             uint16_t id = 0;
             ASSERT_TRUE(readNppWriteReady(r.message, &id));
             EXPECT_EQ(readInstanceId(r.message), 2);
             EXPECT_EQ(id, 0x0304);
         }},
        {"write", buildNppWrite(write),
         [](received& r) {
             nppWriteView v;
             ASSERT_TRUE(readNppWrite(r.message, &v));
             EXPECT_EQ(v.instanceId, 4);
             EXPECT_EQ(v.streamId, 9);
             EXPECT_EQ(v.offset, -5);
             EXPECT_EQ(v.count, 10);
             // A view of the received bytes, not a copy of them.
             EXPECT_EQ(v.data, r.at(12));
         }},
        {"stream as file", buildNppStreamAsFile(5, 6, "/tmp/f"),
         [](received& r) {
             nppStreamAsFileView v;
             ASSERT_TRUE(readNppStreamAsFile(r.message, &v));
             EXPECT_EQ(v.instanceId, 5);
             EXPECT_EQ(v.streamId, 6);
             EXPECT_STREQ(v.fileName, "/tmp/f");
             EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.fileName), r.at(4));
         }},
        {"destroy stream", buildNppDestroyStream(5, 6, 0xfffe),
         [](received& r) {
             nppDestroyStreamView v;
             ASSERT_TRUE(readNppDestroyStream(r.message, &v));
             EXPECT_EQ(v.streamId, 6);
             EXPECT_EQ(v.reason, -2);
         }},
        {"url notify", buildNppUrlNotify({8, 2, 0x01020304, "http://n"}),
         [](received& r) {
             nppUrlNotifyView v;
             ASSERT_TRUE(readNppUrlNotify(r.message, &v));
             EXPECT_EQ(v.instanceId, 8);
             EXPECT_EQ(v.reasonCode, 2);
             EXPECT_EQ(v.notifyData, 0x01020304u);
             EXPECT_STREQ(v.url, "http://n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received r(c.built.payload);
        c.check(r);
    }
}

struct hostToBrowserCase {
    const char* name;
    int type;
    std::function<bool(pluginMessage&)> write;
    std::function<void(const byteVector&)> check;
};

TEST(HostWritesItsRequests, WhatTheHostWritesTheBrowserParsesStrictly)
{
    static const char data[] = "k=v&w";
    static const NPByteRange second = {100, 20, nullptr};
    static const NPByteRange first = {-4, 8, const_cast<NPByteRange*>(&second)};
    const hostToBrowserCase cases[] = {
        {"get url with target", msgNpnGetUrl,
         [](pluginMessage& m) { return writeNpnGetUrl(m, 5, "http://a", "_blank"); },
         [](const byteVector& p) {
             npnGetUrl r;
             ASSERT_TRUE(parseNpnGetUrl(p, &r));
             EXPECT_EQ(r.instanceId, 5);
             EXPECT_EQ(r.url, "http://a");
             EXPECT_EQ(r.target, std::optional<std::string>("_blank"));
         }},
        {"get url without target", msgNpnGetUrl,
         [](pluginMessage& m) { return writeNpnGetUrl(m, 5, "http://a", nullptr); },
         [](const byteVector& p) {
             npnGetUrl r;
             ASSERT_TRUE(parseNpnGetUrl(p, &r));
             EXPECT_FALSE(r.target);
         }},
        {"post url", msgNpnPostUrl,
         [](pluginMessage& m) { return writeNpnPostUrl(m, 6, "http://p", "t", 5, data, true); },
         [](const byteVector& p) {
             npnPostUrl r;
             ASSERT_TRUE(parseNpnPostUrl(p, &r));
             EXPECT_EQ(r.instanceId, 6);
             EXPECT_EQ(r.fileFlag, 1);
             EXPECT_EQ(r.url, "http://p");
             EXPECT_EQ(r.target, std::optional<std::string>("t"));
             EXPECT_EQ(r.data, text("k=v&w", false));
         }},
        {"post url without target or data", msgNpnPostUrl,
         [](pluginMessage& m) { return writeNpnPostUrl(m, 6, "http://p", nullptr, 0, nullptr, false); },
         [](const byteVector& p) {
             npnPostUrl r;
             ASSERT_TRUE(parseNpnPostUrl(p, &r));
             EXPECT_EQ(r.fileFlag, 0);
             EXPECT_FALSE(r.target);
             EXPECT_TRUE(r.data.empty());
         }},
        {"get url notify", msgNpnGetUrlNotify,
         [](pluginMessage& m) { return writeNpnGetUrlNotify(m, 7, 0xdeadbeef, "http://n", "_t"); },
         [](const byteVector& p) {
             npnGetUrlNotify r;
             ASSERT_TRUE(parseNpnGetUrlNotify(p, &r));
             EXPECT_EQ(r.notifyData, 0xdeadbeefu);
             EXPECT_EQ(r.url, "http://n");
             EXPECT_EQ(r.target, std::optional<std::string>("_t"));
         }},
        {"post url notify", msgNpnPostUrlNotify,
         [](pluginMessage& m) { return writeNpnPostUrlNotify(m, 8, 42, "http://q", nullptr, 5, data, false); },
         [](const byteVector& p) {
             npnPostUrlNotify r;
             ASSERT_TRUE(parseNpnPostUrlNotify(p, &r));
             EXPECT_EQ(r.notifyData, 42u);
             EXPECT_EQ(r.fileFlag, 0);
             EXPECT_FALSE(r.target);
             EXPECT_EQ(r.data, text("k=v&w", false));
         }},
        {"request read", msgNpnRequestRead,
         [](pluginMessage& m) { return writeNpnRequestRead(m, 9, 3, 2, &first); },
         [](const byteVector& p) {
             npnRequestRead r;
             ASSERT_TRUE(parseNpnRequestRead(p, &r));
             EXPECT_EQ(r.streamId, 3);
             ASSERT_EQ(r.ranges.size(), 2u);
             EXPECT_EQ(r.ranges[0].offset, -4);
             EXPECT_EQ(r.ranges[0].length, 8u);
             EXPECT_EQ(r.ranges[1].offset, 100);
             EXPECT_EQ(r.ranges[1].length, 20u);
         }},
        {"new stream", msgNpnNewStream,
         [](pluginMessage& m) { return writeNpnNewStream(m, 1, "text/plain", "_self"); },
         [](const byteVector& p) {
             npnNewStream r;
             ASSERT_TRUE(parseNpnNewStream(p, &r));
             EXPECT_EQ(r.mimeType, "text/plain");
             EXPECT_EQ(r.target, std::optional<std::string>("_self"));
         }},
        {"write", msgNpnWrite, [](pluginMessage& m) { return writeNpnWrite(m, 2, 4, 5, data); },
         [](const byteVector& p) {
             npnWrite r;
             ASSERT_TRUE(parseNpnWrite(p, &r));
             EXPECT_EQ(r.streamId, 4);
             EXPECT_EQ(r.count, 5);
             EXPECT_EQ(r.data, text("k=v&w", false));
         }},
        {"destroy stream", msgNpnDestroyStream,
         [](pluginMessage& m) { return writeNpnDestroyStream(m, 2, 4, NPRES_USER_BREAK); },
         [](const byteVector& p) {
             npnDestroyStream r;
             ASSERT_TRUE(parseNpnDestroyStream(p, &r));
             EXPECT_EQ(r.reason, NPRES_USER_BREAK);
         }},
        {"status", msgNpnStatus, [](pluginMessage& m) { return writeNpnStatus(m, 1, "Loading"); },
         [](const byteVector& p) {
             npnStatus r;
             ASSERT_TRUE(parseNpnStatus(p, &r));
             EXPECT_EQ(r.instanceId, 1);
             EXPECT_EQ(r.message, "Loading");
         }},
        {"user agent", msgNpnUserAgent, [](pluginMessage& m) { return writeNpnUserAgent(m, 3); },
         [](const byteVector& p) {
             npnUserAgent r;
             ASSERT_TRUE(parseNpnUserAgent(p, &r));
             EXPECT_EQ(r.instanceId, 3);
         }},
        {"get value", msgNpnGetValue,
         [](pluginMessage& m) { return writeNpnGetValue(m, 3, NPNVjavascriptEnabledBool); },
         [](const byteVector& p) {
             npnGetValue r;
             ASSERT_TRUE(parseNpnGetValue(p, &r));
             EXPECT_EQ(r.variable, NPNVjavascriptEnabledBool);
         }},
        {"reload plugins", msgNpnReloadPlugins, [](pluginMessage& m) { return writeNpnReloadPlugins(m, true); },
         [](const byteVector& p) {
             npnReloadPlugins r;
             ASSERT_TRUE(parseNpnReloadPlugins(p, &r));
             EXPECT_TRUE(r.reloadPages);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pluginMessage m;
        ASSERT_TRUE(c.write(m));
        EXPECT_EQ(m.mType, c.type);
        c.check(flatten(m));
    }
}

TEST(HostReplies, WhatOneEndAnswersTheOtherReads)
{
    // The host's replies to browser requests.
    {
        pluginMessage m;
        writeNppNewReply(m, false);
        uint16_t made = 0;
        ASSERT_TRUE(parseNppNewReply(flatten(m), &made));
        EXPECT_EQ(made, 1);
    }
    {
        pluginMessage m;
        writeNppDestroyReply(m, "abc", 3);
        byteVector saved;
        ASSERT_TRUE(parseNppDestroyReply(flatten(m), &saved));
        EXPECT_EQ(saved, text("abc", false));
        pluginMessage none;
        writeNppDestroyReply(none, "abc", 0);
        ASSERT_TRUE(parseNppDestroyReply(flatten(none), &saved));
        EXPECT_TRUE(saved.empty());
    }
    {
        pluginMessage m;
        writeNppSetWindowReply(m, NPERR_INVALID_INSTANCE_ERROR);
        NPError error = 0;
        ASSERT_TRUE(parseNppSetWindowReply(flatten(m), &error));
        EXPECT_EQ(error, NPERR_INVALID_INSTANCE_ERROR);
    }
    for (uint16_t stype : {NP_NORMAL, NP_SEEK, NP_ASFILE, NP_ASFILEONLY}) {
        pluginMessage m;
        writeNppNewStreamReply(m, NPERR_NO_ERROR, streamTypeCode(stype));
        nppNewStreamReply reply;
        ASSERT_TRUE(parseNppNewStreamReply(flatten(m), &reply));
        EXPECT_EQ(streamTypeFromCode(reply.typeCode), stype);
    }
    {
        pluginMessage m;
        writeInt32Reply(m, -7);
        int32_t value = 0;
        ASSERT_TRUE(parseInt32Reply(flatten(m), &value));
        EXPECT_EQ(value, -7);
        pluginMessage d;
        writeNppDestroyStreamReply(d, NPERR_GENERIC_ERROR);
        uint16_t error = 0;
        ASSERT_TRUE(parseNppDestroyStreamReply(flatten(d), &error));
        EXPECT_EQ(error, NPERR_GENERIC_ERROR);
    }

    // The browser's replies to host requests.
    {
        received r(buildNpErrorReply(NPERR_INVALID_URL));
        NPError error = 0;
        ASSERT_TRUE(readNpErrorReply(r.message, &error));
        EXPECT_EQ(error, NPERR_INVALID_URL);
        EXPECT_EQ(readNpnGetUrlReply(r.message), NPERR_INVALID_URL);
        error = 0;
        ASSERT_TRUE(readNpnRequestReadReply(r.message, &error));
        EXPECT_EQ(error, NPERR_INVALID_URL);
    }
    {
        received r(buildNpnNewStreamReply(NPERR_NO_ERROR, 0x0107));
        NPError error = -1;
        uint16_t id = 0;
        ASSERT_TRUE(readNpnNewStreamReply(r.message, &error, &id));
        EXPECT_EQ(error, NPERR_NO_ERROR);
        EXPECT_EQ(id, 0x0107);
    }
    {
        received r(buildNpnWriteReply(262144));
        int32_t taken = 0;
        ASSERT_TRUE(readNpnWriteReply(r.message, &taken));
        EXPECT_EQ(taken, 262144);
    }
    {
        received r(buildNpnUserAgentReply("Agent/1"));
        const char* agent = nullptr;
        size_t n = 0;
        ASSERT_TRUE(readNpnUserAgentReply(r.message, &agent, &n));
        EXPECT_EQ(std::string(agent, n), "Agent/1");
    }
    {
        received r(buildNpnGetValueReply(NPERR_NO_ERROR, bytes({1})));
        NPError error = -1;
        const unsigned char* value = nullptr;
        int n = 0;
        ASSERT_TRUE(readNpnGetValueReply(r.message, &error, &value, &n));
        EXPECT_EQ(error, NPERR_NO_ERROR);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(value, r.at(4));
        EXPECT_EQ(*value, 1);
    }
}

// ---------------------------------------------------------------------------
// The host's reading of payloads that are short or lie: what is left out,
// and what is still read (strings that the guard bytes end).

TEST(HostLenientReading, ShortPayloadsLeaveOutWhatIsMissing)
{
    const byteVector setWindow = buildNppSetWindow({1, 2, 3, 4}).payload;
    const byteVector write = buildNppWrite({1, 2, 0, text("abcd", false), std::nullopt}).payload;
    const byteVector asFile = buildNppStreamAsFile(1, 2, "f").payload;
    const byteVector notify = buildNppUrlNotify({1, 0, 0, "u"}).payload;
    const byteVector destroy = buildNppDestroyStream(1, 2, 3).payload;

    struct cut {
        const char* name;
        const byteVector* payload;
        size_t shortest; // the first length that is read
        std::function<bool(pluginMessage&)> read;
    };
    const cut cases[] = {
        {"instance id", &destroy, 2, [](pluginMessage& m) { return readInstanceId(m) >= 0; }},
        {"set window runs past the height", &setWindow, 22,
         [](pluginMessage& m) {
             nppSetWindowRequest v;
             return readNppSetWindow(m, &v);
         }},
        {"write ready", &destroy, 4,
         [](pluginMessage& m) {
             uint16_t id;
             return readNppWriteReady(m, &id);
         }},
        {"write", &write, 12,
         [](pluginMessage& m) {
             nppWriteView v;
             return readNppWrite(m, &v);
         }},
        {"stream as file", &asFile, 5,
         [](pluginMessage& m) {
             nppStreamAsFileView v;
             return readNppStreamAsFile(m, &v);
         }},
        {"destroy stream runs past the reason", &destroy, 6,
         [](pluginMessage& m) {
             nppDestroyStreamView v;
             return readNppDestroyStream(m, &v);
         }},
        {"url notify", &notify, 9,
         [](pluginMessage& m) {
             nppUrlNotifyView v;
             return readNppUrlNotify(m, &v);
         }},
    };
    for (const auto& c : cases) {
        // Padded so that one byte past the shortest is tried for each.
        byteVector padded = *c.payload;
        padded.resize(std::max(padded.size(), c.shortest + 1), 0);
        for (size_t n = 0; n <= c.shortest + 1; ++n) {
            received r(byteVector(padded.begin(), padded.begin() + static_cast<long>(n)));
            EXPECT_EQ(c.read(r.message), n >= c.shortest) << c.name << ", " << n << " bytes";
        }
    }
}

TEST(HostLenientReading, StringsAndDataThatLie)
{
    // New instance: a negative argc, a MIME position 0 or past the end make
    // no instance; saved data are cut to what is there.
    nppNewRequest plain;
    plain.mimeType = "m";
    plain.savedData = text("xyz", false);
    const byteVector good = buildNppNew(plain).payload;
    {
        byteVector p = good;
        set16(p, 4, 0xffff);
        received r(p);
        nppNewView v;
        EXPECT_FALSE(readNppNew(r.message, &v));
    }
    for (uint32_t mimePosition : {0u, 1u, static_cast<uint32_t>(good.size() + 2), 0xffffffffu}) {
        byteVector p = good;
        set32(p, 10, mimePosition);
        received r(p);
        nppNewView v;
        EXPECT_FALSE(readNppNew(r.message, &v)) << mimePosition;
    }
    {
        byteVector p = good;
        set32(p, 6, 1000);
        received r(p);
        nppNewView v;
        ASSERT_TRUE(readNppNew(r.message, &v));
        EXPECT_EQ(v.savedLength, 3);
        set32(p, 6, 2);
        received two(p);
        ASSERT_TRUE(readNppNew(two.message, &v));
        EXPECT_EQ(v.savedLength, 2);
        set32(p, 14, static_cast<uint32_t>(p.size() + 2));
        received past(p);
        ASSERT_TRUE(readNppNew(past.message, &v));
        EXPECT_EQ(v.savedData, nullptr);
        EXPECT_EQ(v.savedLength, 0);
    }
    {
        // The MIME type unterminated at the end of the payload: the guard
        // bytes end it. Unterminated in a piece before the end: unreadable.
        nppNewRequest bare;
        bare.mimeType = "mm";
        byteVector p = buildNppNew(bare).payload;
        p.pop_back();
        received atEnd(p);
        nppNewView v;
        ASSERT_TRUE(readNppNew(atEnd.message, &v));
        EXPECT_STREQ(v.mimeType, "mm");
        received split(buildNppNew(bare).payload, buildNppNew(bare).payload.size() - 2);
        EXPECT_FALSE(readNppNew(split.message, &v));
    }

    // New stream: a URL position past the end is a short request; strings
    // that cannot be read where they lie are a different answer.
    nppNewStreamRequest s;
    s.mimeType = "t/p";
    s.url = "http://u";
    const byteVector stream = buildNppNewStream(s).payload;
    {
        // The URL position is held against the payload length, so a URL of
        // one character reads as a short request.
        nppNewStreamRequest one = s;
        one.url = "u";
        received r(buildNppNewStream(one).payload);
        nppNewStreamView v;
        EXPECT_EQ(readNppNewStream(r.message, &v), hostReadTooShort);
        one.url = "uv";
        received two(buildNppNewStream(one).payload);
        EXPECT_EQ(readNppNewStream(two.message, &v), hostReadComplete);
    }
    {
        byteVector p = stream;
        set32(p, 17, static_cast<uint32_t>(p.size()));
        received r(p);
        nppNewStreamView v;
        EXPECT_EQ(readNppNewStream(r.message, &v), hostReadTooShort);
        set32(p, 17, 1);
        received before(p);
        EXPECT_EQ(readNppNewStream(before.message, &v), hostReadBadStrings);
        received split(stream, 22);
        EXPECT_EQ(readNppNewStream(split.message, &v), hostReadBadStrings);
    }

    // Write: the count never exceeds the bytes present; data not in one
    // piece are not handed on.
    {
        nppWriteRequest w;
        w.data = text("abcd", false);
        w.count = 100;
        received r(buildNppWrite(w).payload);
        nppWriteView v;
        ASSERT_TRUE(readNppWrite(r.message, &v));
        EXPECT_EQ(v.count, 4);
        EXPECT_EQ(v.data, r.at(12));
        received split(buildNppWrite(w).payload, 14);
        ASSERT_TRUE(readNppWrite(split.message, &v));
        EXPECT_EQ(v.data, nullptr);
        w.data.clear();
        w.count = 0;
        received empty(buildNppWrite(w).payload);
        ASSERT_TRUE(readNppWrite(empty.message, &v));
        EXPECT_EQ(v.data, nullptr);
    }

    // File name and notify URL: read when the guard bytes end them, left out
    // when they are cut by a piece boundary.
    {
        byteVector p = buildNppStreamAsFile(1, 2, "name").payload;
        p.pop_back();
        received atEnd(p);
        nppStreamAsFileView v;
        ASSERT_TRUE(readNppStreamAsFile(atEnd.message, &v));
        EXPECT_STREQ(v.fileName, "name");
        received split(buildNppStreamAsFile(1, 2, "name").payload, 6);
        ASSERT_TRUE(readNppStreamAsFile(split.message, &v));
        EXPECT_EQ(v.fileName, nullptr);

        received notify(buildNppUrlNotify({1, 1, 9, "http://u"}).payload, 10);
        nppUrlNotifyView n;
        ASSERT_TRUE(readNppUrlNotify(notify.message, &n));
        EXPECT_EQ(n.url, nullptr);
    }
}

TEST(HostLenientReading, RepliesTheHostCannotUse)
{
    struct replyCase {
        const char* name;
        byteVector reply;
        std::function<bool(pluginMessage&)> read;
        bool used;
    };
    auto error = [](pluginMessage& m) {
        NPError e;
        return readNpErrorReply(m, &e);
    };
    auto requestRead = [](pluginMessage& m) {
        NPError e;
        return readNpnRequestReadReply(m, &e);
    };
    auto newStream = [](pluginMessage& m) {
        NPError e;
        uint16_t id;
        return readNpnNewStreamReply(m, &e, &id);
    };
    auto write = [](pluginMessage& m) {
        int32_t n;
        return readNpnWriteReply(m, &n);
    };
    auto agent = [](pluginMessage& m) {
        const char* t;
        size_t n;
        return readNpnUserAgentReply(m, &t, &n);
    };
    auto value = [](pluginMessage& m) {
        NPError e;
        const unsigned char* v;
        int n;
        return readNpnGetValueReply(m, &e, &v, &n);
    };
    const replyCase cases[] = {
        {"error: one byte", bytes({0}), error, false},
        {"error: three bytes", bytes({0, 0, 0}), error, true},
        {"request read: three bytes", bytes({0, 0, 0}), requestRead, false},
        {"request read: one byte", bytes({0}), requestRead, false},
        {"new stream: three bytes", bytes({0, 0, 1}), newStream, false},
        {"write: three bytes", bytes({1, 0, 0}), write, false},
        {"user agent: empty", {}, agent, false},
        {"user agent: no NUL", text("ab", false), agent, true},
        {"get value: fixed fields cut", bytes({0, 0, 0}), value, false},
        {"get value: fewer bytes than announced", bytes({0, 0, 2, 0, 1}), value, false},
        {"get value: more bytes than announced", bytes({0, 0, 1, 0, 1, 1}), value, true},
    };
    for (const auto& c : cases) {
        received r(c.reply);
        EXPECT_EQ(c.read(r.message), c.used) << c.name;
    }
    // Any reply at all answers a URL request: a short one reads as 0.
    received empty(byteVector{});
    EXPECT_EQ(readNpnGetUrlReply(empty.message), NPERR_NO_ERROR);
    received odd(bytes({5}));
    EXPECT_EQ(readNpnGetUrlReply(odd.message), NPERR_NO_ERROR);
    // The user agent stops at its NUL or at the end.
    received agentText(text("ab", false));
    const char* t = nullptr;
    size_t n = 0;
    ASSERT_TRUE(readNpnUserAgentReply(agentText.message, &t, &n));
    EXPECT_EQ(n, 2u);
}

} // namespace
