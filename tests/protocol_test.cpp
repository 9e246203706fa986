// The browser library's message layouts: the exact bytes of every browser
// request, the parsers of the host's replies (short and odd ones included)
// and the strict parsers of the host's own requests.
#include <gtest/gtest.h>

#include <functional>

#include "wire/protocol.h"
#include "testing/bytevectors.h"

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
         bytes({2, 0, 2, 1, 2, 0, 3, 0, 0, 0, 36, 0, 0, 0, 38, 0, 0, 0, 40, 0, 0, 0, 43, 0, 0, 0,
                0, 0, 0, 0, 45, 0, 0, 0}) +
             text("m") + text("a") + text("bb") + text("1") + text("xyz", false)},
        {"new, null name", buildNppNew(nullName), msgNppNew,
         bytes({1, 0, 5, 0, 1, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0}) +
             text("m") + text("v")},
        {"destroy", buildNppDestroy(0x1234), msgNppDestroy, bytes({0x34, 0x12})},
        {"set window", buildNppSetWindow({3, 0x01020304, 300, 200}), msgNppSetWindow,
         bytes({3, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x2c, 1, 0, 0, 0xc8, 0, 0, 0})},
        {"set window, no window", buildNppSetWindow({9, 0, 0, 0}), msgNppSetWindow,
         bytes({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        // The MIME type at 21; the URL after it at 25, position 27.
        {"new stream", buildNppNewStream(stream), msgNppNewStream,
         bytes({1, 0, 7, 0, 0xe8, 3, 0, 0, 0x44, 0x33, 0x22, 0x11, 1, 0xdd, 0xcc, 0xbb, 0xaa, 27, 0,
                0, 0}) +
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
        {bytes({0, 0}), true, 0},
        {bytes({1, 0}), true, 1},
        {bytes({}), false, 0},
        {bytes({0}), false, 0},
        {bytes({0, 0, 0}), false, 0},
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
        {bytes({3, 0, 0, 0}) + text("ab", false), false, ""},   // fewer bytes than announced
        {bytes({2, 0, 0, 0}) + text("abc", false), false, ""},  // more
        {bytes({0xff, 0xff, 0xff, 0xff}), false, ""},           // negative length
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

    const std::pair<uint8_t, int> codes[] = {
        {0, NP_NORMAL}, {1, NP_ASFILEONLY}, {2, NP_ASFILE}, {3, NP_SEEK}, {4, NP_NORMAL}, {255, NP_NORMAL}};
    for (const auto& c : codes)
        EXPECT_EQ(streamTypeFromCode(c.first), c.second) << int(c.first);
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
    ASSERT_TRUE(parseNpnPostUrl(bytes({1, 0, 1, 19, 0, 0, 0, 21, 0, 0, 0, 3, 0, 0, 0}) + text("u") +
                                    text("t") + text("abc", false),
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
    ASSERT_TRUE(parseNpnPostUrlNotify(bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 2, 0, 0, 0, 0, 23, 0,
                                             0, 0}) +
                                          text("u") + text("t") + text("xy", false),
                                      &postNotify));
    EXPECT_EQ(postNotify.notifyData, 7u);
    EXPECT_EQ(postNotify.fileFlag, 0);
    EXPECT_EQ(std::string(postNotify.data.begin(), postNotify.data.end()), "xy");

    // 9-letter MIME type: target M + 7 = 16.
    npnNewStream stream;
    ASSERT_TRUE(parseNpnNewStream(bytes({1, 0, 16, 0, 0, 0}) + text("text/html") + text("_new"),
                                  &stream));
    EXPECT_EQ(stream.mimeType, "text/html");
    EXPECT_EQ(stream.target, std::optional<std::string>("_new"));
}

TEST(HostRequestParsing, FixedLayoutRequests)
{
    npnRequestRead read;
    ASSERT_TRUE(parseNpnRequestRead(
        bytes({1, 0, 2, 0, 2, 0, 0xf6, 0xff, 0xff, 0xff, 5, 0, 0, 0, 100, 0, 0, 0, 20, 0, 0, 0}),
        &read));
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
    auto getUrl = [](const byteVector& p) { npnGetUrl r; return parseNpnGetUrl(p, &r); };
    auto getUrlNotify = [](const byteVector& p) { npnGetUrlNotify r; return parseNpnGetUrlNotify(p, &r); };
    auto postUrl = [](const byteVector& p) { npnPostUrl r; return parseNpnPostUrl(p, &r); };
    auto postNotify = [](const byteVector& p) { npnPostUrlNotify r; return parseNpnPostUrlNotify(p, &r); };
    auto newStream = [](const byteVector& p) { npnNewStream r; return parseNpnNewStream(p, &r); };
    auto requestRead = [](const byteVector& p) { npnRequestRead r; return parseNpnRequestRead(p, &r); };
    auto write = [](const byteVector& p) { npnWrite r; return parseNpnWrite(p, &r); };
    auto writeFields = [](const byteVector& p) { npnWrite r; return parseNpnWriteFields(p, &r); };
    auto destroy = [](const byteVector& p) { npnDestroyStream r; return parseNpnDestroyStream(p, &r); };
    auto status = [](const byteVector& p) { npnStatus r; return parseNpnStatus(p, &r); };
    auto agent = [](const byteVector& p) { npnUserAgent r; return parseNpnUserAgent(p, &r); };
    auto value = [](const byteVector& p) { npnGetValue r; return parseNpnGetValue(p, &r); };
    auto reload = [](const byteVector& p) { npnReloadPlugins r; return parseNpnReloadPlugins(p, &r); };

    struct {
        const char* name;
        parser parse;
        byteVector payload;
    } cases[] = {
        {"get url: target position as a plain offset", getUrl,
         bytes({5, 0, 10, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url: target bytes without a position", getUrl, bytes({5, 0, 0, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url: URL without its NUL", getUrl, bytes({5, 0, 0, 0, 0, 0}) + text("a.b", false)},
        {"get url: target without its NUL", getUrl, bytes({5, 0, 12, 0, 0, 0}) + text("a.b") + text("_t", false)},
        {"get url: too short", getUrl, bytes({5, 0, 0})},
        {"get url notify: position counted from the type field", getUrlNotify,
         bytes({1, 0, 0, 0, 0, 0, 16, 0, 0, 0}) + text("a.b") + text("_t")},
        {"get url notify: byte after the URL", getUrlNotify, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + text("a.b") + bytes({0})},
        {"post url: data position one off", postUrl,
         bytes({1, 0, 0, 19, 0, 0, 0, 22, 0, 0, 0, 3, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url: length larger than the data", postUrl,
         bytes({1, 0, 0, 19, 0, 0, 0, 21, 0, 0, 0, 4, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url: file flag 2", postUrl,
         bytes({1, 0, 2, 19, 0, 0, 0, 21, 0, 0, 0, 3, 0, 0, 0}) + text("u") + text("t") + text("abc", false)},
        {"post url notify: data position counted from the type field", postNotify,
         bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 2, 0, 0, 0, 0, 25, 0, 0, 0}) + text("u") + text("t") + text("xy", false)},
        {"post url notify: length smaller than the data", postNotify,
         bytes({1, 0, 7, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0, 0, 0, 23, 0, 0, 0}) + text("u") + text("t") + text("xy", false)},
        {"new stream: target position off", newStream, bytes({1, 0, 17, 0, 0, 0}) + text("text/html") + text("_new")},
        {"request read: fewer ranges than counted", requestRead,
         bytes({1, 0, 2, 0, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0})},
        {"request read: bytes after the ranges", requestRead, bytes({1, 0, 2, 0, 0, 0, 0})},
        {"write: count above the data", write, bytes({1, 0, 2, 0, 4, 0, 0, 0}) + text("abc", false)},
        {"write: negative count", write, bytes({1, 0, 2, 0, 0xff, 0xff, 0xff, 0xff})},
        {"write fields: count above the data", writeFields, bytes({1, 0, 2, 0, 4, 0, 0, 0}) + text("abc", false)},
        {"write fields: count below the data", writeFields, bytes({1, 0, 2, 0, 2, 0, 0, 0}) + text("abc", false)},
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

} // namespace
