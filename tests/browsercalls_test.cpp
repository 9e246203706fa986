// The plugin's calls to the browser, end to end: the recording plugin makes
// each call inside a real host, and the browser side checks the request
// bytes that came off the pipe, answers with chosen reply payloads and reads
// back in the plugin's log what the call returned.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/bytevectors.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/xserverhold.h"

using namespace kelvo;

namespace {

// Ids whose two bytes differ, so that a swapped or truncated field shows.
const uint16_t kInstance = 0x0102;
// Sent little-endian like every other u16 field here, so a correct payload holds it as the bytes
// 04 03. It differs from kOwnStream so that the request bytes show which of the two streams a call
// addressed.
const uint16_t kBrowserStream = 0x0304; // offered by the browser
// The id that the newStream handler in runActions hands out. Write and destroystream cases expect
// it in their payload, while requestread cases expect kBrowserStream.
const uint16_t kOwnStream = 0x0506;     // made by the plugin with NPN_NewStream
// The plugins write it as 7f0011223344: above 4 GiB where pointers have 64
// bits; a 32-bit plugin keeps the low half.
const unsigned long long kHighPointer = KELVO_HOST_POINTER_BYTES == 4 ? 0x11223344ULL : 0x7f0011223344ULL;

// Payload bytes, little-endian, written field by field.
class payloadBytes {
public:
    // Keeps the low 8 bits of v. Like the other writers it returns the object itself, so a payload
    // reads as one chain in the order of its fields.
    payloadBytes& u8(unsigned v)
    {
        mBytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Takes a plain unsigned and keeps the low 16 bits, so values must stay at or below 65535 to
    // arrive unchanged. The largest count written through it here is 65500.
    payloadBytes& u16(unsigned v)
    {
        put16(mBytes, static_cast<uint16_t>(v));
        return *this;
    }
    payloadBytes& u32(uint32_t v)
    {
        put32(mBytes, v);
        return *this;
    }
    // Appends the characters alone, with neither a NUL nor a length. A message that carries a byte
    // count needs its own u32 before this, as the Write and PostUrl cases do.
    payloadBytes& raw(const std::string& s)
    {
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        return *this;
    }
    payloadBytes& text(const std::string& s) { return raw(s).u8(0); } // with its NUL
    // Implicit, so that a finished chain can stand directly where a table wants a byteVector. It
    // returns a copy, so the result outlives the temporary payloadBytes it was built from.
    operator byteVector() const { return mBytes; }

private:
    byteVector mBytes;
};

// "" when equal, else where the two first differ.
std::string difference(const byteVector& expected, const byteVector& actual)
{
    // Walks both vectors together and stops at the first unequal byte or at the end of the shorter
    // one. With 3 bytes expected and only the first 2 received, i ends at 2 and the text says the
    // expected byte there and "(end)" for what was received.
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        ++i;
    // Equal only if both ends were reached at once. A vector that is a mere prefix of the other
    // has run out alone and must still count as different.
    if (i == expected.size() && i == actual.size())
        return "";
    // Guards the index: when one side is shorter, i is already one past its last byte and v[i]
    // must not be read.
    auto at = [i](const byteVector& v) {
        if (i >= v.size())
            return std::string("(end)");
        char hex[8];
        snprintf(hex, sizeof hex, "%02x", v[i]);
        return std::string(hex);
    };
    return "sizes " + std::to_string(expected.size()) + " expected, " + std::to_string(actual.size()) +
           " got; first difference at offset " + std::to_string(i) + ": expected " + at(expected) + ", got " +
           at(actual);
}

// The bytes the plugin's write:N action passes.
std::string writePattern(size_t n)
{
    // Repeats the alphabet with a period of 26: n = 5 gives "abcde", and the byte at index 26 is
    // 'a' again. Because 26 is not a power of two, a block repeated or dropped at such a boundary
    // shifts the letters and shows up in difference().
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// An action asking for `count` byte ranges: offset k, length k + 1.
std::string rangeAction(int count)
{
    // For a count of 2 this gives "requestread:0:1:1:2". It must stay in step with rangePayload,
    // which writes the same pairs as the bytes expected on the pipe.
    std::string action = "requestread";
    for (int k = 0; k < count; ++k)
        action += ":" + std::to_string(k) + ":" + std::to_string(k + 1);
    return action;
}

// The request that rangeAction(count) should cause: three u16 fields, then two u32 fields for each
// range. That is 6 + 8 * count bytes, so 65500 ranges make a payload of 524006 bytes.
payloadBytes rangePayload(int count)
{
    payloadBytes p;
    p.u16(kInstance).u16(kBrowserStream).u16(count);
    for (int k = 0; k < count; ++k)
        p.u32(k).u32(k + 1);
    return p;
}

::testing::AssertionResult offerStream(browserConnection& b, uint16_t instance, uint16_t stream)
{
    // Needs an instance that has already been created under this id. After success the plugin has
    // a stream under `stream`, which runActions then writes to.
    nppNewStreamRequest request;
    request.instanceId = instance;
    request.streamId = stream;
    request.url = "http://example.test/offered";
    nppNewStreamReply reply;
    // Two things can go wrong and each gets its own message: the call may not complete at all, in
    // which case the reply is not looked at, or it completes and the plugin's side answers with an
    // NPError.
    const callStatus status = b.nppNewStream(request, &reply);
    if (status != callStatus::ok)
        return ::testing::AssertionFailure() << "msgNppNewStream: " << callStatusName(status);
    if (reply.error != NPERR_NO_ERROR)
        return ::testing::AssertionFailure() << "msgNppNewStream answered " << reply.error;
    return ::testing::AssertionSuccess();
}

// Where a row's actions run.
enum class where {
    // In NPP_New: no stream exists, the call's own checks see null streams.
    inNew,
    // In NPP_Write on the browser's stream kBrowserStream (the current
    // stream of requestread), after NPP_New has made the own stream
    // kOwnStream (that of write and destroystream).
    inWrite
};

using interceptFunction = std::function<interceptAction(const hostRequest&, byteVector*)>;

// Runs `actions` in the plugin. The intercept is installed just before the
// call that runs them, and seen() then holds only what they sent.
::testing::AssertionResult runActions(hostSession& s, where w, const std::string& actions,
                                      interceptFunction intercept = nullptr)
{
    browserConnection& b = s.connection();
    b.setTimeout(15000);
    // Set before the instance is created, because with where::inWrite the plugin calls
    // NPN_NewStream while still inside NPP_New. The id given here is the one the later write and
    // destroystream requests must carry.
    b.handlers().newStream = [](const npnNewStream&) { return newStreamAnswer{NPERR_NO_ERROR, kOwnStream}; };
    // The actions run during the creation itself, so the intercept has to be in place before it.
    // Nothing is cleared from seen() on this path: the tests that expect it to be empty count on
    // creating an instance sending no request of its own.
    if (w == where::inNew) {
        b.handlers().intercept = intercept;
        return createInstance(b, kInstance, {{"on_new", actions}});
    }
    // The two parameters split the work: on_new makes the plugin's own stream, and on_write holds
    // the tested actions until the nppWrite below sets them off.
    auto made =
        createInstance(b, kInstance, {{"on_new", "newstream:application/x-own"}, {"on_write", actions}});
    if (!made)
        return made;
    // Comes after the creation, since the stream is offered to that instance. Only then are both
    // streams there: kOwnStream for write and destroystream, kBrowserStream for requestread.
    auto offered = offerStream(b, kInstance, kBrowserStream);
    if (!offered)
        return offered;
    // Drops the NPN_NewStream request of the preparation. Without this, PayloadBytes would find
    // two requests where it asks for exactly one, and its seen()[0] would be the wrong one.
    b.clearSeen();
    // Installed only now, so that a case which intercepts msgNpnNewStream answers the tested call
    // and not the one that made kOwnStream.
    b.handlers().intercept = intercept;
    nppWriteRequest write;
    write.instanceId = kInstance;
    write.streamId = kBrowserStream;
    // A single byte is enough: it is there to get NPP_Write called, and neither its value nor the
    // consumed count is checked.
    write.data = {'x'};
    int32_t consumed = 0;
    // Returns once the host has answered, which is after the plugin's NPP_Write has run the
    // actions. The requests they sent and their log records can therefore be read straight after
    // runActions.
    const callStatus status = b.nppWrite(write, &consumed);
    if (status != callStatus::ok)
        return ::testing::AssertionFailure() << "msgNppWrite: " << callStatusName(status);
    return ::testing::AssertionSuccess();
}

// The last record of `event`, or a failure naming it.
::testing::AssertionResult lastRecord(hostSession& s, const std::string& event, logRecord* out)
{
    // Takes the last record because the preparation may have logged the same event earlier. With
    // where::inWrite there is already an NPN_NewStream record from NPP_New, and a newstream case
    // needs the one after it. On failure *out is left as it was.
    const auto records = s.log().events(event);
    if (records.empty())
        return ::testing::AssertionFailure() << "no " << event << " in the plugin's log";
    *out = records.back();
    return ::testing::AssertionSuccess();
}

// Expected log fields; "~" stands for a null string.
using fieldList = std::vector<std::pair<std::string, std::string>>;

// Checks just the fields listed and ignores others in the record. It returns void because the
// ASSERT inside needs that, and a missing field ends this function but not the calling test, which
// carries on with its next statement.
void expectFields(const logRecord& record, const fieldList& fields)
{
    for (const auto& f : fields) {
        ASSERT_TRUE(record.has(f.first)) << f.first << " missing: " << record.line;
        // A null and an empty string are told apart: "~" asks for a null, while "" asks for a text
        // that is present and empty, as for the url of a new stream.
        if (f.second == "~")
            EXPECT_TRUE(record.isNull(f.first)) << f.first << ": " << record.line;
        else
            EXPECT_EQ(record.text(f.first), f.second) << f.first << ": " << record.line;
    }
}

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// --- request bytes ------------------------------------------------------------

// Each request exactly as it leaves the host. A notify token is the host's
// choice: where one is due its field must be non-zero and is then compared
// as 0.
TEST(BrowserCallRequests, PayloadBytes)
{
    // Position fields do not all count alike. GetUrlNotify has 2 + 4 + 4 bytes before "abc" and
    // its NUL, so the target starts at payload offset 14 and the field says 14. GetUrl has 2 + 4 +
    // 4 = 10 bytes before its target, yet its field says 12, and PostUrl's positions are likewise
    // 2 above the payload offset. PostUrlNotify and NewStream count as GetUrlNotify does. A new
    // case should follow the formula in the name of its own message's case.
    struct {
        const char* name;
        std::string actions;
        int type;
        byteVector payload;
        int tokenOffset; // -1: no issued token in this request
    } cases[] = {
        {"GetUrl with a target: position U + 9 = 12", "geturl:abc:_top", msgNpnGetUrl,
         payloadBytes().u16(kInstance).u32(12).text("abc").text("_top"), -1},
        {"GetUrl without a target: position 0", "geturl:abc", msgNpnGetUrl,
         payloadBytes().u16(kInstance).u32(0).text("abc"), -1},
        {"GetUrlNotify with a target: position U + 11 = 14", "geturlnotify:abc:_top:7f0011223344",
         msgNpnGetUrlNotify, payloadBytes().u16(kInstance).u32(0).u32(14).text("abc").text("_top"), 2},
        {"GetUrlNotify without target and notify pointer", "geturlnotify:abc", msgNpnGetUrlNotify,
         payloadBytes().u16(kInstance).u32(0).u32(0).text("abc"), -1},
        {"PostUrl with a target and file 1: positions U + 18, U + T + 18", "posturl:abc:_top:DATA:1",
         msgNpnPostUrl,
         payloadBytes().u16(kInstance).u8(1).u32(21).u32(26).u32(4).text("abc").text("_top").raw("DATA"), -1},
        {"PostUrl without a target; file 2 is not 1, so flag 0", "posturl:http%3A//h/p:~:k=v:2", msgNpnPostUrl,
         payloadBytes().u16(kInstance).u8(0).u32(0).u32(28).u32(3).text("http://h/p").raw("k=v"), -1},
        {"PostUrl with no data", "posturl:abc:~::0", msgNpnPostUrl,
         payloadBytes().u16(kInstance).u8(0).u32(0).u32(21).u32(0).text("abc"), -1},
        {"PostUrlNotify with a target and file 1: positions U + 20, U + T + 20",
         "posturlnotify:abc:_top:DATA:1:7f0011223344", msgNpnPostUrlNotify,
         payloadBytes().u16(kInstance).u32(0).u32(23).u32(4).u8(1).u32(28).text("abc").text("_top").raw("DATA"),
         2},
        {"PostUrlNotify without target and notify pointer", "posturlnotify:abc:~:DATA:0", msgNpnPostUrlNotify,
         payloadBytes().u16(kInstance).u32(0).u32(0).u32(4).u8(0).u32(23).text("abc").raw("DATA"), -1},
        {"NewStream with a target: position M + 7 = 16", "newstream:text/html:_blank", msgNpnNewStream,
         payloadBytes().u16(kInstance).u32(16).text("text/html").text("_blank"), -1},
        {"NewStream without a target: position 0", "newstream:text/html", msgNpnNewStream,
         payloadBytes().u16(kInstance).u32(0).text("text/html"), -1},
        {"Write of 5 bytes", "write:5", msgNpnWrite,
         payloadBytes().u16(kInstance).u16(kOwnStream).u32(5).raw("abcde"), -1},
        {"Write of 1,000,000 bytes sends 262144", "write:1000000", msgNpnWrite,
         payloadBytes().u16(kInstance).u16(kOwnStream).u32(262144).raw(writePattern(262144)), -1},
        {"Write of 0 bytes: n = 0 and no data", "write:0", msgNpnWrite,
         payloadBytes().u16(kInstance).u16(kOwnStream).u32(0), -1},
        {"DestroyStream", "destroystream:3", msgNpnDestroyStream,
         payloadBytes().u16(kInstance).u16(kOwnStream).u16(3), -1},
        {"RequestRead with two ranges, one offset negative", "requestread:10:20:-5:7", msgNpnRequestRead,
         payloadBytes()
             .u16(kInstance)
             .u16(kBrowserStream)
             .u16(2)
             .u32(10)
             .u32(20)
             .u32(static_cast<uint32_t>(-5))
             .u32(7),
         -1},
        {"RequestRead without ranges: n = 0", "requestread", msgNpnRequestRead,
         payloadBytes().u16(kInstance).u16(kBrowserStream).u16(0), -1},
        {"RequestRead with 65500 ranges, the most", rangeAction(65500), msgNpnRequestRead, rangePayload(65500),
         -1},
        {"Status", "status:Loading%20page", msgNpnStatus, payloadBytes().u16(kInstance).text("Loading page"),
         -1},
        {"Status with a null NPP: instance id 1", "!status:x", msgNpnStatus, payloadBytes().u16(1).text("x"),
         -1},
        {"UAgent", "uagent", msgNpnUserAgent, payloadBytes().u16(kInstance), -1},
        {"UAgent with a null NPP: instance id 1", "!uagent", msgNpnUserAgent, payloadBytes().u16(1), -1},
        {"GetValue of variable 4", "getvalue:4", msgNpnGetValue, payloadBytes().u16(kInstance).u16(4), -1},
        {"GetValue of variable 6", "getvalue:6", msgNpnGetValue, payloadBytes().u16(kInstance).u16(6), -1},
        {"ReloadPlugins(1): one byte, no instance id", "reload:1", msgNpnReloadPlugins, payloadBytes().u8(1),
         -1},
        {"ReloadPlugins(0)", "reload:0", msgNpnReloadPlugins, payloadBytes().u8(0), -1},
        {"ReloadPlugins(5) is sent as 1", "reload:5", msgNpnReloadPlugins, payloadBytes().u8(1), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, so that no stream, token or cached answer of an earlier row
        // can affect the bytes of the next.
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        // Status and ReloadPlugins are never answered: the write that runs
        // them comes back only if the host did not wait for a reply.
        ASSERT_TRUE(runActions(s, where::inWrite, c.actions));
        browserConnection& b = s.connection();
        // Fatal rather than a mere expectation, because the next line takes the first element. It
        // also catches a call that was split into several requests, such as the write of 1,000,000
        // bytes, which must send one block of 262144 and leave the rest to the plugin.
        ASSERT_EQ(b.seen().size(), 1u) << "the actions should send exactly one request";
        const hostRequest& r = b.seen()[0];
        EXPECT_EQ(r.type, c.type) << messageTypeName(r.type);
        // A copy, since the token bytes in it are overwritten below while the recorded request
        // stays as it was received.
        byteVector payload = r.payload;
        // Only the cases with a notify pointer have an offset here. It is 2, just behind the
        // instance id. The cases without a pointer keep -1, so their token field is compared as it
        // came and has to be 0.
        if (c.tokenOffset >= 0) {
            // Makes sure that all four token bytes exist before they are indexed. A truncated
            // request fails here with a clear message.
            ASSERT_GE(payload.size(), static_cast<size_t>(c.tokenOffset + 4));
            bool nonZero = false;
            for (int i = 0; i < 4; ++i) {
                // The test is made before the byte is cleared, and over all four bytes: a token
                // such as 0x00000100 has three zero bytes and is still valid.
                nonZero |= payload[c.tokenOffset + i] != 0;
                payload[c.tokenOffset + i] = 0;
            }
            EXPECT_TRUE(nonZero) << "a non-null notify pointer went out as 0";
        }
        // Compares through the text of difference() so that a mismatch in a payload of 262144
        // bytes is reported as one offset and two byte values, not as a dump of both vectors.
        EXPECT_EQ(difference(c.payload, payload), "");
        quitCleanly(s);
    }
}

// --- reply handling ---------------------------------------------------------------

// Each call answered with a chosen reply payload: its minimum length, the
// default below it, and how the fields are read.
TEST(BrowserCallReplies, ResultOfEachReplyPayload)
{
    // The empty payload. It reads differently from call to call: GetUrl gives 0, most other calls
    // that return an NPError give 1, and Write gives -1 because its result is a byte count.
    const byteVector none;
    // The length rules differ too. GetUrlNotify accepts trailing bytes after its error,
    // RequestRead wants exactly 2 bytes, and GetValue wants more than 4: an error, a length, then
    // at least as many value bytes as the length says. The "value" field shows the plugin's 8-byte
    // variable in hex, where "ee" is a byte the host did not write. A length of 8 with bytes 01 02
    // 03 and so on therefore still gives "01eeeeeeeeeeeeee".
    struct {
        const char* name;
        std::string actions;
        int type;
        byteVector reply;
        const char* event;
        // For a newly made stream, "3" fits the order of the preparation: the stream from NPP_New
        // and the one the browser offered come before it.
        fieldList expected;
    } cases[] = {
        {"GetUrl, empty reply: no minimum, reads 0",
         "geturl:abc",
         msgNpnGetUrl,
         none,
         "NPN_GetUrl",
         {{"result", "0"}}},
        {"GetUrl, error 3", "geturl:abc", msgNpnGetUrl, payloadBytes().u16(3), "NPN_GetUrl", {{"result", "3"}}},
        {"GetUrl, 0xffff is a signed 16-bit NPError",
         "geturl:abc",
         msgNpnGetUrl,
         payloadBytes().u16(0xffff),
         "NPN_GetUrl",
         {{"result", "-1"}}},
        {"GetUrlNotify, empty reply",
         "geturlnotify:abc",
         msgNpnGetUrlNotify,
         none,
         "NPN_GetUrlNotify",
         {{"result", "1"}}},
        {"GetUrlNotify, 1 byte",
         "geturlnotify:abc",
         msgNpnGetUrlNotify,
         payloadBytes().u8(3),
         "NPN_GetUrlNotify",
         {{"result", "1"}}},
        {"GetUrlNotify, error 3 and a trailing byte",
         "geturlnotify:abc",
         msgNpnGetUrlNotify,
         payloadBytes().u16(3).u8(9),
         "NPN_GetUrlNotify",
         {{"result", "3"}}},
        {"PostUrl, 1 byte",
         "posturl:abc:~:D:0",
         msgNpnPostUrl,
         payloadBytes().u8(4),
         "NPN_PostUrl",
         {{"result", "1"}}},
        {"PostUrl, error 4",
         "posturl:abc:~:D:0",
         msgNpnPostUrl,
         payloadBytes().u16(4),
         "NPN_PostUrl",
         {{"result", "4"}}},
        {"PostUrlNotify, empty reply",
         "posturlnotify:abc:~:D:0",
         msgNpnPostUrlNotify,
         none,
         "NPN_PostUrlNotify",
         {{"result", "1"}}},
        {"PostUrlNotify, error 4",
         "posturlnotify:abc:~:D:0",
         msgNpnPostUrlNotify,
         payloadBytes().u16(4),
         "NPN_PostUrlNotify",
         {{"result", "4"}}},
        {"RequestRead, exactly 2 bytes",
         "requestread:0:10",
         msgNpnRequestRead,
         payloadBytes().u16(6),
         "NPN_RequestRead",
         {{"result", "6"}}},
        {"RequestRead, 3 bytes",
         "requestread:0:10",
         msgNpnRequestRead,
         payloadBytes().u16(0).u8(0),
         "NPN_RequestRead",
         {{"result", "1"}}},
        {"RequestRead, 1 byte",
         "requestread:0:10",
         msgNpnRequestRead,
         payloadBytes().u8(0),
         "NPN_RequestRead",
         {{"result", "1"}}},
        {"NewStream, 3 bytes: no stream",
         "newstream:text/plain",
         msgNpnNewStream,
         payloadBytes().u16(0).u8(7),
         "NPN_NewStream",
         {{"result", "1"}, {"stream", "~"}}},
        {"NewStream, error 0 and an id: a stream",
         "newstream:text/plain",
         msgNpnNewStream,
         payloadBytes().u16(0).u16(7),
         "NPN_NewStream",
         {{"result", "0"},
          {"stream", "3"},
          {"url", ""},
          {"end", "0"},
          {"lastmodified", "0"},
          {"notify", "0x0"}}},
        {"NewStream, error 5: returned, no stream",
         "newstream:text/plain",
         msgNpnNewStream,
         payloadBytes().u16(5).u16(7),
         "NPN_NewStream",
         {{"result", "5"}, {"stream", "~"}}},
        {"Write, the browser's count",
         "write:1000000",
         msgNpnWrite,
         payloadBytes().u32(200000),
         "NPN_Write",
         {{"result", "200000"}}},
        {"Write, a negative count",
         "write:10",
         msgNpnWrite,
         payloadBytes().u32(static_cast<uint32_t>(-2)),
         "NPN_Write",
         {{"result", "-2"}}},
        {"Write, 3 bytes",
         "write:10",
         msgNpnWrite,
         payloadBytes().u16(10).u8(0),
         "NPN_Write",
         {{"result", "-1"}}},
        {"Write, empty reply", "write:10", msgNpnWrite, none, "NPN_Write", {{"result", "-1"}}},
        {"DestroyStream, 1 byte",
         "destroystream:0",
         msgNpnDestroyStream,
         payloadBytes().u8(4),
         "NPN_DestroyStream",
         {{"result", "1"}}},
        {"DestroyStream, error 4",
         "destroystream:0",
         msgNpnDestroyStream,
         payloadBytes().u16(4),
         "NPN_DestroyStream",
         {{"result", "4"}}},
        {"GetValue, 3 bytes",
         "getvalue:4",
         msgNpnGetValue,
         payloadBytes().u16(0).u8(0),
         "NPN_GetValue",
         {{"result", "1"}, {"value", "eeeeeeeeeeeeeeee"}}},
        {"GetValue, 4 bytes with length 0: not accepted",
         "getvalue:4",
         msgNpnGetValue,
         payloadBytes().u16(0).u16(0),
         "NPN_GetValue",
         {{"result", "1"}, {"value", "eeeeeeeeeeeeeeee"}}},
        {"GetValue, 5 bytes with length 0: the error, nothing copied",
         "getvalue:4",
         msgNpnGetValue,
         payloadBytes().u16(3).u16(0).u8(0x55),
         "NPN_GetValue",
         {{"result", "3"}, {"value", "eeeeeeeeeeeeeeee"}}},
        {"GetValue, length 1",
         "getvalue:5",
         msgNpnGetValue,
         payloadBytes().u16(0).u16(1).u8(1),
         "NPN_GetValue",
         {{"result", "0"}, {"value", "01eeeeeeeeeeeeee"}}},
        {"GetValue, length 1 with an error: copied and the error returned",
         "getvalue:4",
         msgNpnGetValue,
         payloadBytes().u16(5).u16(1).u8(1),
         "NPN_GetValue",
         {{"result", "5"}, {"value", "01eeeeeeeeeeeeee"}}},
        {"GetValue, length 8: only one byte is copied",
         "getvalue:6",
         msgNpnGetValue,
         payloadBytes().u16(0).u16(8).u32(0x04030201).u32(0x08070605),
         "NPN_GetValue",
         {{"result", "0"}, {"value", "01eeeeeeeeeeeeee"}}},
        {"GetValue, length 2 but 1 value byte: not accepted",
         "getvalue:4",
         msgNpnGetValue,
         payloadBytes().u16(0).u16(2).u8(1),
         "NPN_GetValue",
         {{"result", "1"}, {"value", "eeeeeeeeeeeeeeee"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        int answered = 0;
        // Answers only the request type under test and passes anything else to the usual handlers.
        // The payload goes out as given, so replies that are too short or inconsistent can be
        // tried as well.
        ASSERT_TRUE(runActions(s, where::inWrite, c.actions, [&](const hostRequest& r, byteVector* reply) {
            if (r.type != c.type)
                return interceptAction::useHandler;
            ++answered;
            *reply = c.reply;
            return interceptAction::sendPayload;
        }));
        // Without this, a call that never reached the browser could still pass where its local
        // default equals the expected result, for example 1 for a short reply.
        EXPECT_EQ(answered, 1);
        logRecord record;
        ASSERT_TRUE(lastRecord(s, c.event, &record));
        expectFields(record, c.expected);
        EXPECT_TRUE(s.connection().strayReplies().empty());
        quitCleanly(s);
    }
}

// --- calls that send nothing ----------------------------------------------------------

// Calls refused or answered inside the host: their result, and not one
// message on the pipe.
TEST(BrowserCallRefusals, NothingIsSent)
{
    // An argument left off reaches the call as a null pointer, and a leading "!" makes the NPP
    // null. The results show which check came first: a null URL or MIME type gives 9, a null NPP
    // gives 2. NPN_Write has no error code and gives -1 for both a null NPP and a missing stream.
    // Status and UAgent are not among the null NPP cases because they are sent even then, with
    // instance id 1, as PayloadBytes shows.
    struct {
        const char* name;
        where w;
        // The range limit is tested from both sides: 65500 ranges go out in PayloadBytes, while
        // 65501 are refused here with result 1.
        std::string actions;
        const char* event;
        fieldList expected;
    } cases[] = {
        {"Write with a negative length", where::inWrite, "write:-5", "NPN_Write", {{"result", "-1"}}},
        {"Write without a stream", where::inNew, "write:5", "NPN_Write", {{"result", "-1"}}},
        {"Write with a null NPP", where::inWrite, "!write:5", "NPN_Write", {{"result", "-1"}}},
        {"GetUrl with a null URL", where::inNew, "geturl", "NPN_GetUrl", {{"result", "9"}}},
        {"GetUrl with a null NPP", where::inNew, "!geturl:abc", "NPN_GetUrl", {{"result", "2"}}},
        {"GetUrlNotify with a null URL", where::inNew, "geturlnotify", "NPN_GetUrlNotify", {{"result", "9"}}},
        {"GetUrlNotify with a null NPP",
         where::inNew,
         "!geturlnotify:abc:~:7f0011223344",
         "NPN_GetUrlNotify",
         {{"result", "2"}}},
        {"PostUrl with a null URL", where::inNew, "posturl", "NPN_PostUrl", {{"result", "9"}}},
        {"PostUrl with a null NPP", where::inNew, "!posturl:abc:~:D:0", "NPN_PostUrl", {{"result", "2"}}},
        {"PostUrlNotify with a null URL",
         where::inNew,
         "posturlnotify",
         "NPN_PostUrlNotify",
         {{"result", "9"}}},
        {"PostUrlNotify with a null NPP",
         where::inNew,
         "!posturlnotify:abc:~:D:0",
         "NPN_PostUrlNotify",
         {{"result", "2"}}},
        {"NewStream with a null MIME type",
         where::inNew,
         "newstream",
         "NPN_NewStream",
         {{"result", "9"}, {"stream", "~"}}},
        {"NewStream with a null NPP",
         where::inNew,
         "!newstream:text/plain",
         "NPN_NewStream",
         {{"result", "2"}, {"stream", "~"}}},
        {"Status with a null text", where::inNew, "status", "NPN_Status", {{"text", "~"}}},
        {"DestroyStream without a stream",
         where::inNew,
         "destroystream:0",
         "NPN_DestroyStream",
         {{"result", "0"}}},
        {"DestroyStream with a null NPP",
         where::inWrite,
         "!destroystream:0",
         "NPN_DestroyStream",
         {{"result", "2"}}},
        {"RequestRead without a stream", where::inNew, "requestread:0:1", "NPN_RequestRead", {{"result", "1"}}},
        {"RequestRead with 65501 ranges",
         where::inWrite,
         rangeAction(65501),
         "NPN_RequestRead",
         {{"ranges", "65501"}, {"result", "1"}}},
        // The host writes one pointer; the rest of the plugin's 8 bytes stay.
        {"GetValue of NPNVnetscapeWindow: a null pointer",
         where::inNew,
         "getvalue:3",
         "NPN_GetValue",
         {{"result", "1"}, {"value", KELVO_HOST_POINTER_BYTES == 4 ? "00000000eeeeeeee" : "0000000000000000"}}},
        {"GetValue of an asked variable with a null NPP",
         where::inNew,
         "!getvalue:4",
         "NPN_GetValue",
         {{"result", "2"}, {"value", "eeeeeeeeeeeeeeee"}}},
        {"GetValue of NPNVxDisplay with a null NPP",
         where::inNew,
         "!getvalue:1",
         "NPN_GetValue",
         {{"result", "0"}, {"nonnull", "1"}}},
        {"GetValue of NPNVxtAppContext",
         where::inNew,
         "getvalue:2",
         "NPN_GetValue",
         {{"result", "0"}, {"nonnull", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        ASSERT_TRUE(runActions(s, c.w, c.actions));
        // Reports each unwanted request by its name instead of comparing a count with 0, so that a
        // failure says at once what was sent. In the where::inWrite cases the request that
        // prepared the stream has already been cleared.
        for (const auto& r : s.connection().seen())
            ADD_FAILURE() << "sent " << messageTypeName(r.type);
        logRecord record;
        ASSERT_TRUE(lastRecord(s, c.event, &record));
        expectFields(record, c.expected);
        quitCleanly(s);
    }
}

// Variables answered with an error inside the host: what is stored depends
// on the type of the plugin's variable. Pointer-typed ones get a null
// pointer (all of its bytes), the toolkit's int four (XEmbed's NPBool is
// answered: xembedplugins_test);
// a variable the host does not know gets nothing, as its size is unknown.
// All in one instance, in the order asked; nothing goes to the browser.
TEST(BrowserCallRefusals, GetValueStoresWhatTheVariablesTypeHolds)
{
    // The plugin's variable is 8 bytes long and filled with "ee" beforehand. A host with 4-byte
    // pointers clears the first four and leaves the others, which must not be taken for part of
    // the pointer.
    const char* const kNullPointer = KELVO_HOST_POINTER_BYTES == 8 ? "0000000000000000" : "00000000eeeeeeee";
    const char* const kUntouched = "eeeeeeeeeeeeeeee";
    // Three outcomes are told apart: a whole pointer cleared, four bytes cleared for the int, and
    // nothing written. On a 64-bit host the first two differ only in the last four bytes, which is
    // why the whole 8-byte variable is compared.
    struct {
        const char* name;
        // Some variables carry bit 28 as part of their number, so NPNVDOMElement is asked for as
        // 11 + 268435456 = 268435467. The plain 11 is a different, unknown variable and has to
        // leave the plugin's bytes alone.
        long long variable;
        const char* value;
    } cases[] = {
        {"NPNVnetscapeWindow", 3, kNullPointer},
        {"NPNVserviceManager", 10 | (1 << 28), kNullPointer},
        {"NPNVDOMElement", 11 | (1 << 28), kNullPointer},
        {"NPNVDOMWindow", 12 | (1 << 28), kNullPointer},
        {"NPNVWindowNPObject", 15, kNullPointer},
        {"NPNVPluginElementNPObject", 16, kNullPointer},
        {"NPNVToolkit: an int", 13 | (1 << 28), "00000000eeeeeeee"},
        {"NPNVSupportsWindowless, not answered", 17, kUntouched},
        {"NPNVprivateModeBool, not answered", 18, kUntouched},
        {"NPNVdocumentOrigin, not answered", 22, kUntouched},
        {"no such variable", 7, kUntouched},
        {"the DOM element's number without the ABI bit", 11, kUntouched},
    };
    // Every call goes into one on_new script, joined with ";". The order of the table is the order
    // of the log records, and the loop at the end depends on it.
    std::string actions;
    for (const auto& c : cases)
        actions += "getvalue:" + std::to_string(c.variable) + ";";
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    ASSERT_TRUE(runActions(s, where::inNew, actions));
    for (const auto& r : s.connection().seen())
        ADD_FAILURE() << "sent " << messageTypeName(r.type);
    const auto calls = s.log().events("NPN_GetValue");
    // Has to hold before the loop, which uses the same index for the records and the table. A call
    // that was skipped or logged twice would otherwise pair the remaining records with the wrong
    // rows.
    ASSERT_EQ(calls.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Confirms the pairing of record and row, and also that a number with bit 28 set reached
        // the plugin whole.
        EXPECT_EQ(calls[i].num("var"), cases[i].variable) << calls[i].line;
        expectFields(calls[i], {{"result", "1"}, {"value", cases[i].value}});
    }
    quitCleanly(s);
}

// --- streams the plugin makes ---------------------------------------------------------

// The stream id of the NewStream reply is the one the host sends in the
// plugin's NPN_Write. The browser's own stream requests never reach a stream
// the plugin made, even under the same id: its NPP_WriteReady is not asked.
TEST(BrowserCallStreams, NewStreamLinksTheBrowsersStreamId)
{
    // Both rows answer with stream id 7. In the second the error is 5, so the id must be ignored
    // and no stream may come of it.
    struct {
        const char* name;
        NPError error;
        bool made;
    } cases[] = {{"error 0: a stream with id 7", NPERR_NO_ERROR, true}, {"error 5: no stream", 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(15000);
        b.handlers().newStream = [&](const npnNewStream&) { return newStreamAnswer{c.error, 7}; };
        // Not done through runActions, whose newStream handler always answers with success and
        // kOwnStream. The writeready value of 777 is a marker: if the browser's question further
        // down reached the plugin, it would come back as 777 instead of 0.
        ASSERT_TRUE(
            createInstance(b, kInstance, {{"on_new", "newstream:text/plain;write:5"}, {"writeready", "777"}}));
        logRecord made;
        ASSERT_TRUE(lastRecord(s, "NPN_NewStream", &made));
        EXPECT_EQ(made.num("result"), c.error) << made.line;

        // Complete at this point, because both actions ran inside NPP_New and createInstance
        // returns only after that.
        const auto writes = b.seenOfType(msgNpnWrite);
        logRecord written;
        ASSERT_TRUE(lastRecord(s, "NPN_Write", &written));
        // With a stream, id 7 has to appear in the request and the count of 5 comes back from the
        // browser side. Without one, the plugin's write has no stream to name, so the host answers
        // -1 itself and sends nothing.
        if (c.made) {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(difference(payloadBytes().u16(kInstance).u16(7).u32(5).raw("abcde"), writes[0].payload),
                      "");
            EXPECT_EQ(written.num("result"), 5) << written.line;
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(written.num("result"), -1) << written.line;
        }

        // Starts at -1 so that the 0 checked below can only have come from the reply.
        int32_t ready = -1;
        // Asks about id 7 as if it were a stream of the browser's. The call itself succeeds, but
        // the host answers 0 without asking the plugin, in the row with a stream as in the row
        // without.
        ASSERT_EQ(b.nppWriteReady(kInstance, 7, &ready), callStatus::ok);
        EXPECT_EQ(ready, 0);
        EXPECT_EQ(s.log().count("NPP_WriteReady"), 0u);
        quitCleanly(s);
    }
}

// The result of NPN_DestroyStream is the reply's error; a reply shorter than
// 2 bytes is a generic error. (Whether the stream stays is not for the
// browser to see: its requests never reach the plugin's own streams.)
TEST(BrowserCallStreams, DestroyStreamReplyDecidesWhetherTheStreamGoes)
{
    // The last two rows separate a real error 0 from a reply too short to hold one: a single zero
    // byte must give 1, not be read as success.
    struct {
        const char* name;
        byteVector reply;
        int result;
    } cases[] = {
        {"error 0", payloadBytes().u16(0), 0},
        {"error 4", payloadBytes().u16(4), 4},
        {"1 byte", payloadBytes().u8(0), 1},
        {"empty reply", byteVector(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(15000);
        b.handlers().newStream = [](const npnNewStream&) { return newStreamAnswer{NPERR_NO_ERROR, 7}; };
        // Takes over the destroy request alone. The NPN_NewStream before it still goes to the
        // handler above, so there is a stream with id 7 to destroy.
        b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
            if (r.type != msgNpnDestroyStream)
                return interceptAction::useHandler;
            *reply = c.reply;
            return interceptAction::sendPayload;
        };
        ASSERT_TRUE(createInstance(
            b, kInstance, {{"on_new", "newstream:text/plain;destroystream:2"}, {"writeready", "777"}}));
        logRecord destroyed;
        ASSERT_TRUE(lastRecord(s, "NPN_DestroyStream", &destroyed));
        EXPECT_EQ(destroyed.num("result"), c.result) << destroyed.line;

        // The answer has to be 0 in every row, whichever reply the destroy request got. A result
        // of 777 would mean that the browser's question had reached the plugin's own stream.
        int32_t ready = -1;
        ASSERT_EQ(b.nppWriteReady(kInstance, 7, &ready), callStatus::ok);
        EXPECT_EQ(ready, 0);
        EXPECT_EQ(s.log().count("NPP_WriteReady"), 0u);
        quitCleanly(s);
    }
}

// --- user agent ---------------------------------------------------------------------

// Two calls in a row, each answered with its own payload. A usable answer
// replaces the cached text; any other gives the empty string, never the
// cached text.
TEST(BrowserCallUserAgent, EachAnswerDecidesItsOwnResult)
{
    // The second row is the one that exposes a wrong use of the cache: after "cached/1.0" an empty
    // reply has to give "", not the earlier text. In the third, the bytes "ab", NUL, "cd" are cut
    // to "ab", while "xyz" without a NUL is still accepted in full.
    struct {
        const char* name;
        byteVector first, second;
        const char* firstText;
        const char* secondText;
    } cases[] = {
        {"two usable answers: the second text", payloadBytes().text("first/1.0"),
         payloadBytes().text("second/2.0"), "first/1.0", "second/2.0"},
        {"empty reply after a usable one: the empty string", payloadBytes().text("cached/1.0"), byteVector(),
         "cached/1.0", ""},
        {"the text ends at its first NUL; a text without NUL is taken whole",
         payloadBytes().text("ab").raw("cd"), payloadBytes().raw("xyz"), "ab", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        // Counts the requests and also selects the payload: the first gets c.first and later ones
        // get c.second.
        int asked = 0;
        ASSERT_TRUE(runActions(s, where::inNew, "uagent;uagent", [&](const hostRequest& r, byteVector* reply) {
            if (r.type != msgNpnUserAgent)
                return interceptAction::useHandler;
            *reply = asked++ == 0 ? c.first : c.second;
            return interceptAction::sendPayload;
        }));
        // Two calls must cause two requests. If the second were answered from the cached text, the
        // count would stay at 1.
        EXPECT_EQ(asked, 2);
        const auto calls = s.log().events("NPN_UAgent");
        ASSERT_EQ(calls.size(), 2u);
        expectFields(calls[0], {{"result", c.firstText}});
        expectFields(calls[1], {{"result", c.secondText}});
        quitCleanly(s);
    }
}

// --- notify pointers ------------------------------------------------------------------

// The plugin's notify pointer (above 4 GiB on a 64-bit host) travels as the
// host's 32-bit token; the browser's notifications give it back only for the
// token of a live request of the same instance.
TEST(BrowserCallNotifyTokens, OnlyTheIssuedTokenOfTheSameInstanceGivesThePointerBack)
{
    // Created after kInstance, so the plugin's log numbers it as instance 2.
    const uint16_t kOther = 0x0203; // a second instance
    // One message from the browser that carries a token, and the notify pointer the plugin should
    // see with it. An expected value of 0 stands for a null pointer: the message still reaches the
    // plugin, only without its pointer.
    struct delivery {
        uint16_t instance;
        bool issuedToken; // else a token the host never issued
        bool asNewStream; // msgNppNewStream, else msgNppUrlNotify
        unsigned long long expected;
    };
    // The rows follow the life of a token. A refused request (answer 1) ends it at once, and the
    // first URL notification to its own instance ends it too. A new stream hands the pointer over
    // without ending it, so the notification that follows still has it. A notification to the
    // other instance gets null and must not use the token up.
    struct {
        const char* name;
        std::string action;
        NPError answer; // to the notify request
        std::vector<delivery> deliveries;
    } cases[] = {
        {"GetUrlNotify: the echoed token",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         0,
         {{kInstance, true, false, kHighPointer}}},
        {"PostUrlNotify: the echoed token",
         "posturlnotify:http%3A//a/:~:D:0:7f0011223344",
         0,
         {{kInstance, true, false, kHighPointer}}},
        {"a token the host never issued",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         0,
         {{kInstance, false, false, 0}}},
        {"the token of a refused request",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         1,
         {{kInstance, true, false, 0}}},
        {"another instance's token, then the own instance's",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         0,
         {{kOther, true, false, 0}, {kInstance, true, false, kHighPointer}}},
        {"a notification ends the request: a second one gets null",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         0,
         {{kInstance, true, false, kHighPointer}, {kInstance, true, false, 0}}},
        {"the stream of the request carries the pointer",
         "geturlnotify:http%3A//a/:~:7f0011223344",
         0,
         {{kInstance, true, true, kHighPointer}, {kInstance, true, false, kHighPointer}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(s.start()) << s.failure();
        browserConnection& b = s.connection();
        b.setTimeout(15000);
        uint32_t token = 0;
        // Reads the token from the request itself, since the host chooses it. Both request types
        // put it at offset 2, behind the instance id, so 2 + 4 = 6 bytes must be there before it
        // is read.
        b.handlers().intercept = [&](const hostRequest& r, byteVector* reply) {
            if (r.type != msgNpnGetUrlNotify && r.type != msgNpnPostUrlNotify)
                return interceptAction::useHandler;
            if (r.payload.size() >= 6)
                token = get32(r.payload, 2);
            *reply = payloadBytes().u16(c.answer);
            return interceptAction::sendPayload;
        };
        // The notify request is sent during this call, so the token is known as soon as it
        // returns. The order of the two creations also fixes the instance numbers 1 and 2 that are
        // checked in the log.
        ASSERT_TRUE(createInstance(b, kInstance, {{"on_new", c.action}}));
        ASSERT_TRUE(createInstance(b, kOther, {}));
        // Has to stop the case. With a token of 0 the deliveries would carry no token at all, and
        // the rows that expect a null pointer would pass without testing anything.
        ASSERT_NE(token, 0u);

        // Counts up so that each stream offered in a case has an id of its own.
        uint16_t streamId = 40;
        for (const auto& d : c.deliveries) {
            // The session has issued just one token, so adding 1000 gives one that the host does
            // not know.
            const uint32_t sent = d.issuedToken ? token : token + 1000;
            if (d.asNewStream) {
                nppNewStreamRequest request;
                request.instanceId = d.instance;
                request.streamId = streamId++;
                request.notifyData = sent;
                request.url = "http://a/";
                nppNewStreamReply reply;
                ASSERT_EQ(b.nppNewStream(request, &reply), callStatus::ok);
            } else {
                nppUrlNotifyRequest request;
                request.instanceId = d.instance;
                request.notifyData = sent;
                request.url = "http://a/";
                // Unlike nppNewStream this gives no reply to look at, so its return does not show
                // that the plugin has been notified yet.
                ASSERT_TRUE(b.nppUrlNotify(request));
            }
        }
        // Waits for the host to answer a message sent after all the deliveries. By then the
        // earlier notifications have been handled, and the log can be read without a race.
        ASSERT_EQ(b.roundTrip(), callStatus::ok);

        recordingLog& log = s.log();
        const auto notified = log.events("NPP_URLNotify");
        const auto offered = log.events("NPP_NewStream");
        // Notifications and stream offers are separate events in the log, so each kind has its own
        // position. In the last row the stream is matched with the first NPP_NewStream record and
        // the notification with the first NPP_URLNotify record.
        size_t nextNotify = 0, nextOffer = 0;
        for (const auto& d : c.deliveries) {
            const auto& list = d.asNewStream ? offered : notified;
            size_t& next = d.asNewStream ? nextOffer : nextNotify;
            // Checked before the index is used. Deliveries that expect a null pointer are
            // included: they too must have produced a record.
            ASSERT_LT(next, list.size()) << "a delivery did not reach the plugin";
            const logRecord& r = list[next++];
            EXPECT_EQ(r.num("inst"), d.instance == kInstance ? 1 : 2) << r.line;
            // The pointer is compared as unsigned because kHighPointer is. On a 32-bit host only
            // its low half, 0x11223344, can come back.
            EXPECT_EQ(static_cast<unsigned long long>(r.num("notify")), d.expected) << r.line;
        }
        // Every notification in the log must have been matched by a delivery, so one that reached
        // the plugin twice is caught here.
        EXPECT_EQ(nextNotify, notified.size());
        quitCleanly(s);
    }
}

} // namespace
