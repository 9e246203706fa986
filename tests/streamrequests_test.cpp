// The browser's stream requests, end to end: offering a stream, asking how
// much the plugin takes, writing, handing over a file, ending the stream, and
// the notification that ends a URL request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iterator>

#include "testing/bytevectors.h"
#include "testing/hostrequests.h"
#include "testing/hostsession.h"
#include "testing/hostsessiontest.h"
#include "testing/transporttest.h"
#include "testing/xserverhold.h"
#include "wire/littleendian.h"
#include "wire/messagetransceiver.h"

using namespace kelvo;

namespace {

// The ids the helpers below use by default. Tests that need an unknown target pick other numbers,
// such as instance 9 or stream 2, so these two must stay different from those.
const uint16_t kInstance = 1;
const uint16_t kStream = 1;

// A reply's leading field; a reply too short for it throws, which fails
// the test.
int16_t get16(const byteVector& p)
{
    // at(1) demands two bytes and throws when they are not there; stepping back by one then points
    // at byte 0, where the field starts. The cast makes the value signed, so bytes FF FF read as
    // -1.
    return static_cast<int16_t>(loadLe16(&p.at(1) - 1));
}

// The same for a four-byte field. The sign matters here, because -1 is a reply to a write that the
// tests tell apart from 0.
int32_t get32(const byteVector& p)
{
    // Asking for index 3 rather than 0 is what checks that all four bytes are present before any
    // of them is read.
    return static_cast<int32_t>(loadLe32(&p.at(3) - 3));
}

// Builds a plain offer that the tests then alter. Only the ids, the type and the URL are set; the
// other fields keep the defaults of the request struct, so a test that depends on one of them must
// set it itself.
nppNewStreamRequest streamRequest(uint16_t instanceId = kInstance, uint16_t streamId = kStream)
{
    nppNewStreamRequest r;
    r.instanceId = instanceId;
    r.streamId = streamId;
    r.mimeType = "text/plain";
    r.url = "http://kelvo.test/data";
    return r;
}

// Checks only that the call itself went through. The plugin's or host's verdict stays in the
// reply's error field for the caller to judge, so refused offers can pass through here too. It
// uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
nppNewStreamReply offer(browserConnection& b, const nppNewStreamRequest& request)
{
    nppNewStreamReply reply;
    const callStatus status = b.nppNewStream(request, &reply);
    EXPECT_EQ(status, callStatus::ok) << callStatusName(status);
    return reply;
}

// Offers a stream that the plugin must accept.
void openStream(browserConnection& b, uint16_t instanceId = kInstance, uint16_t streamId = kStream)
{
    const nppNewStreamReply reply = offer(b, streamRequest(instanceId, streamId));
    EXPECT_EQ(reply.error, NPERR_NO_ERROR);
}

int32_t writeReady(browserConnection& b, uint16_t instanceId, uint16_t streamId)
{
    // A starting value that no test expects, so a call that reports ok without filling in the
    // answer shows up as a mismatch instead of passing as 0.
    int32_t ready = 12345;
    EXPECT_EQ(b.nppWriteReady(instanceId, streamId, &ready), callStatus::ok);
    return ready;
}

int32_t writeData(browserConnection& b, const nppWriteRequest& request)
{
    // Neither a byte count nor one of the answers 0 and -1 that the tests look for, so an answer
    // left unset cannot pass for a real one.
    int32_t consumed = 12345;
    EXPECT_EQ(b.nppWrite(request, &consumed), callStatus::ok);
    return consumed;
}

// Every request sent so far has been handled, and none of them was answered.
void expectNothingAnswered(browserConnection& b)
{
    // The round trip is what makes the empty check below mean something: without it, a reply could
    // still be on its way. ASSERT leaves only this helper when it fails; the calling test goes on.
    ASSERT_EQ(b.roundTrip(), callStatus::ok);
    EXPECT_TRUE(b.strayReplies().empty()) << "a reply for request " << b.strayReplies()[0].id;
}

// Holds one X connection for the whole program (see support/xserverhold.h).
const ::testing::Environment* const gXServerHold = ::testing::AddGlobalTestEnvironment(new xServerHold);

// --- msgNppNewStream -----------------------------------------------------------

TEST(StreamNew, TypeCodeFollowsTheTypeThePluginSets)
{
    // The reply's code does not follow the numbering of the NPAPI types: 2 becomes 3, 3 becomes 2
    // and 4 becomes 1. Values outside the four types, here 0 and 9, are answered like NP_NORMAL,
    // with code 0.
    struct {
        const char* name;
        const char* stype; // newstream_stype, null: left untouched
        int code;
    } cases[] = {
        {"left untouched", nullptr, 0}, {"NP_NORMAL", "1", 0}, {"NP_SEEK", "2", 3}, {"NP_ASFILE", "3", 2},
        {"NP_ASFILEONLY", "4", 1},      {"0", "0", 0},         {"9", "9", 0},
    };
    hostSession s;
    ASSERT_TRUE(s.start()) << s.failure();
    browserConnection& b = s.connection();
    // Each case gets an instance of its own, from id 10 upwards, because the plugin takes its
    // setting from the parameters given when the instance is made. One host session can then serve
    // the whole table.
    uint16_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nppNewRequest r;
        r.instanceId = id;
        if (c.stype)
            r.parameters = {{std::string("newstream_stype"), std::string(c.stype)}};
        // Starts out as an error, so the check for 0 below also fails if the call never writes its
        // result.
        uint16_t made = 1;
        ASSERT_EQ(b.nppNew(r, &made), callStatus::ok);
        ASSERT_EQ(made, 0);
        const nppNewStreamReply reply = offer(b, streamRequest(id, 1));
        EXPECT_EQ(reply.error, NPERR_NO_ERROR);
        EXPECT_EQ(reply.typeCode, c.code);
        // The log covers the whole session, so earlier cases are in it as well; the last record is
        // the one for the offer just made.
        const auto offered = s.log().events("NPP_NewStream");
        ASSERT_FALSE(offered.empty());
        // The expected value is the same in every row, even where the plugin goes on to choose
        // another type: the record shows what the host passed in, while the reply's code shows
        // what came out.
        EXPECT_EQ(offered.back().num("stype"), NP_NORMAL) << "the type the plugin starts from";
        ++id;
    }
    expectCleanQuit(s);
}

// The NPStream carries the request's fields; a notify value the host never
// issued reaches the plugin as null.
TEST(StreamNew, RecordThePluginSees)
{
    // The first row uses numbers above 0x7FFFFFFF on purpose. 0x80000005 must reach the log as
    // 2147483653; a detour through a signed 32-bit value would turn it negative and fail the
    // comparison. The rows use stream ids 1, 2 and 3, since all three streams stay open in the
    // same instance.
    struct {
        const char* name;
        nppNewStreamRequest request;
    } cases[] = {
        {"seekable, high bits set",
         {kInstance, 1, 0x80000005u, 0xFFFFFFFEu, true, 0x1234, "text/html", "http://kelvo.test/a?b=c"}},
        {"not seekable, zeros", {kInstance, 2, 0, 0, false, 0, "", "file:///tmp/x y"}},
        {"notify value 0xFFFFFFFF", {kInstance, 3, 7, 8, false, 0xFFFFFFFFu, "a/b", "ftp://z/"}},
    };
    hostSession s;
    ASSERT_TRUE(startWithInstance(s, kInstance));
    browserConnection& b = s.connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nppNewStreamReply reply = offer(b, c.request);
        ASSERT_EQ(reply.error, NPERR_NO_ERROR);
        const auto offered = s.log().events("NPP_NewStream");
        ASSERT_FALSE(offered.empty());
        const logRecord& got = offered.back();
        SCOPED_TRACE(got.line);
        EXPECT_EQ(got.num("inst"), 1);
        EXPECT_EQ(got.text("url"), c.request.url);
        EXPECT_EQ(got.text("mime"), c.request.mimeType);
        EXPECT_EQ(got.num("end"), c.request.end);
        EXPECT_EQ(got.num("lastmodified"), c.request.lastModified);
        EXPECT_EQ(got.num("seekable"), c.request.seekable ? 1 : 0);
        EXPECT_EQ(got.num("notify"), 0);
        EXPECT_TRUE(got.isNull("headers"));
    }
    expectCleanQuit(s);
}

// The value the host sent with the plugin's own notify request comes back as
// the plugin's pointer, for that instance only, and until its notification.
TEST(StreamNew, NotifyValueOfTheHostsOwnRequest)
{
    hostSession s;
    // The parameter makes the plugin ask for a URL while its instance is being created. Colons
    // separate the parts of the value, so the one inside the URL is written %3A. The last part is
    // the plugin's notify pointer in hexadecimal, which the checks below expect back as 0xabc123.
    ASSERT_TRUE(startWithInstance(s, kInstance, {{"on_new", "geturlnotify:http%3A//kelvo.test/n:~:abc123"}}));
    browserConnection& b = s.connection();
    nppNewRequest other;
    other.instanceId = 2;
    other.parameters = {{std::string("on_new"), std::string("geturlnotify:http%3A//kelvo.test/o:~:def")}};
    uint16_t made = 1;
    ASSERT_EQ(b.nppNew(other, &made), callStatus::ok);
    ASSERT_EQ(made, 0);
    // The requests are listed in the order they came in, so the first belongs to instance 1 and
    // the second to instance 2, following the order in which the instances were made.
    const auto sent = b.seenOfType(msgNpnGetUrlNotify);
    ASSERT_EQ(sent.size(), 2u);
    npnGetUrlNotify first, second;
    ASSERT_TRUE(parseNpnGetUrlNotify(sent[0].payload, &first));
    ASSERT_TRUE(parseNpnGetUrlNotify(sent[1].payload, &second));
    const uint32_t token = first.notifyData;
    const uint32_t otherToken = second.notifyData;
    // With equal values, the check that one instance cannot use the other's token would prove
    // nothing.
    ASSERT_NE(token, otherToken);

    // Offers a stream with the given notify value and returns what the plugin was handed for it.
    // Each call needs a stream id not yet open in that instance, which is why the calls below vary
    // it.
    auto streamNotify = [&](uint16_t instanceId, uint16_t streamId, uint32_t value) {
        nppNewStreamRequest r = streamRequest(instanceId, streamId);
        r.notifyData = value;
        EXPECT_EQ(offer(b, r).error, NPERR_NO_ERROR);
        return s.log().events("NPP_NewStream").back().num("notify");
    };
    // These offers have to come before the first notification below, since that ends the token's
    // life. Offering a stream with the token does not use it up: the notification afterwards still
    // finds it.
    EXPECT_EQ(streamNotify(kInstance, 1, token), 0xabc123);
    EXPECT_EQ(streamNotify(2, 1, token), 0) << "another instance's token";
    EXPECT_EQ(streamNotify(2, 2, otherToken), 0xdef);

    // Sends the notification for instance 1 and returns the pointer the plugin saw. The message
    // has no reply, so the round trip in expectNothingAnswered must come before the log is read;
    // otherwise the host might not have handled it yet.
    auto urlNotify = [&](uint32_t value) {
        EXPECT_TRUE(b.nppUrlNotify({kInstance, 0, value, "http://kelvo.test/n"}));
        expectNothingAnswered(b);
        return s.log().events("NPP_URLNotify").back().num("notify");
    };
    // The first notification delivers the pointer and retires the token. A second one with the
    // same value, and a new stream offered with it, both reach the plugin with null.
    EXPECT_EQ(urlNotify(token), 0xabc123);
    EXPECT_EQ(urlNotify(token), 0) << "the token outlived its notification";
    EXPECT_EQ(streamNotify(kInstance, 2, token), 0);
    expectCleanQuit(s);
}

// Offers the host turns down before the plugin sees them.
TEST(StreamNew, UnservableOffers)
{
    // Where the URL position starts in the payload. It takes bytes 17 to 20, so a payload cut to
    // 20 bytes lacks its last byte.
    const size_t kUrlField = 17;
    // The rows also fix the order of the checks. An unknown instance is reported even when the
    // payload is too short, so the instance is looked up first, and one byte is too little for an
    // instance id at all. Position 0 lies inside the payload, unlike the other patched positions,
    // and is answered with a different error.
    struct {
        const char* name;
        uint16_t instanceId;
        int cutTo;           // payload bytes sent, -1 all
        int64_t urlPosition; // patched URL position; -1 as built, -2 the payload length
        NPError error;
    } cases[] = {
        {"20 payload bytes", kInstance, 20, -1, NPERR_INVALID_PARAM},
        {"URL position equal to the payload length", kInstance, -1, -2, NPERR_INVALID_PARAM},
        {"URL position far outside", kInstance, -1, 0xFFFFFFFFu, NPERR_INVALID_PARAM},
        {"URL position 0", kInstance, -1, 0, NPERR_GENERIC_ERROR},
        {"unknown instance", 9, -1, -1, NPERR_INVALID_INSTANCE_ERROR},
        {"unknown instance, 20 bytes", 9, 20, -1, NPERR_INVALID_INSTANCE_ERROR},
        {"no instance id", kInstance, 1, -1, NPERR_INVALID_INSTANCE_ERROR},
    };
    hostSession s;
    ASSERT_TRUE(startWithInstance(s, kInstance));
    browserConnection& b = s.connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a well-formed message and damages one thing at a time. The position is
        // patched before the payload is cut, so the value -2 stands for the full length as built.
        wireMessage m = buildNppNewStream(streamRequest(c.instanceId));
        if (c.urlPosition == -2)
            set32(m.payload, kUrlField, static_cast<uint32_t>(m.payload.size()));
        else if (c.urlPosition >= 0)
            set32(m.payload, kUrlField, static_cast<uint32_t>(c.urlPosition));
        if (c.cutTo >= 0)
            m.payload.resize(static_cast<size_t>(c.cutTo));
        const byteVector reply = rawCall(b, m.type, m.payload);
        // Two bytes of error and one of stream type code; refused offers are answered at full
        // length too.
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(get16(reply), c.error);
        EXPECT_EQ(reply[2], 0) << "stream type code";
    }
    EXPECT_EQ(s.log().count("NPP_NewStream"), 0u);
    expectCleanQuit(s);
}

// A stream the plugin refuses is not kept: its id reaches no plugin call.
TEST(StreamNew, RefusedStreamIsNotKept)
{
    // The error is set by a parameter of the instance, so each value runs in a session of its own.
    // This also keeps the call counts below down to a single offer.
    for (NPError error : {NPERR_GENERIC_ERROR, NPERR_OUT_OF_MEMORY_ERROR, NPERR_INVALID_URL}) {
        SCOPED_TRACE(error);
        hostSession s;
        ASSERT_TRUE(startWithInstance(s, kInstance, {{"newstream", "error:" + std::to_string(error)}}));
        browserConnection& b = s.connection();
        const nppNewStreamReply reply = offer(b, streamRequest());
        EXPECT_EQ(reply.error, error);
        EXPECT_EQ(reply.typeCode, 0);
        EXPECT_EQ(s.log().count("NPP_NewStream"), 1u);

        // What the host answers for a stream it does not hold: -1 to a write, 0 to the question of
        // how much fits, and success to the end of the stream. Handing over a file has no reply,
        // so there only the sending can be checked.
        EXPECT_EQ(writeData(b, {kInstance, kStream, 0, {'a', 'b'}, std::nullopt}), -1);
        EXPECT_EQ(writeReady(b, kInstance, kStream), 0);
        EXPECT_TRUE(b.nppStreamAsFile(kInstance, kStream, "/tmp/f"));
        // Not zero, so that NPERR_NO_ERROR below must really have been written by the call.
        uint16_t destroyed = 0xFFFF;
        EXPECT_EQ(b.nppDestroyStream(kInstance, kStream, NPRES_DONE, &destroyed), callStatus::ok);
        EXPECT_EQ(destroyed, NPERR_NO_ERROR);
        recordingLog& log = s.log();
        EXPECT_EQ(log.count("NPP_Write"), 0u);
        EXPECT_EQ(log.count("NPP_WriteReady"), 0u);
        EXPECT_EQ(log.count("NPP_StreamAsFile"), 0u);
        EXPECT_EQ(log.count("NPP_DestroyStream"), 0u);
        expectCleanQuit(s);
    }
}

// --- msgNppWriteReady ------------------------------------------------------------

class StreamWriteReady : public hostSessionTest {};

// Only the upper end is limited. Anything up to 204800 passes unchanged, including zero and
// negative answers, so 204801 becomes 204800 while -5 stays -5.
TEST_F(StreamWriteReady, AnswerIsCappedAt204800)
{
    struct {
        long long ready; // what NPP_WriteReady returns
        int32_t reply;
    } cases[] = {
        {1000000, 204800}, {204801, 204800},           {204800, 204800}, {4096, 4096}, {0, 0},
        {-5, -5},          {-2147483647, -2147483647},
    };
    ASSERT_TRUE(startHost());
    browserConnection& b = s.connection();
    // The plugin's answer is a parameter of the instance, hence a new instance for every row.
    // Stream id 3 can be used again each time because stream ids count per instance.
    uint16_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready);
        nppNewRequest r;
        r.instanceId = id;
        r.parameters = {{std::string("writeready"), std::to_string(c.ready)}};
        uint16_t made = 1;
        ASSERT_EQ(b.nppNew(r, &made), callStatus::ok);
        openStream(b, id, 3);
        EXPECT_EQ(writeReady(b, id, 3), c.reply);
        ++id;
    }
    // The plugin was asked once per row: the limit is applied to its answer and does not replace
    // the call.
    EXPECT_EQ(s.log().count("NPP_WriteReady"), std::size(cases));
    expectCleanQuit(s);
}

// The plugin is set to answer 4096, so a 0 cannot have come from it. The requests are sent raw
// because two of them are too short to be built by the normal call.
TEST_F(StreamWriteReady, WithoutAStreamTheAnswerIs0)
{
    ASSERT_TRUE(startWithInstance(kInstance, {{"writeready", "4096"}}));
    browserConnection& b = s.connection();
    openStream(b);
    // The payloads are two little-endian ids, instance first. Three bytes end in the middle of the
    // stream id, although its low byte already matches the open stream; that must not be enough.
    struct {
        const char* name;
        byteVector payload;
    } cases[] = {
        {"unknown stream", {kInstance, 0, 2, 0}},
        {"unknown instance", {9, 0, kStream, 0}},
        {"3 payload bytes", {kInstance, 0, kStream}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rawCall(b, msgNppWriteReady, c.payload), (byteVector{0, 0, 0, 0}));
    }
    EXPECT_EQ(s.log().count("NPP_WriteReady"), 0u);
    // The open stream still answers after the bad requests, which shows that the zeros came from
    // the payloads and not from a broken stream. This call reaches the plugin, so it has to follow
    // the count above.
    EXPECT_EQ(writeReady(b, kInstance, kStream), 4096);
    expectCleanQuit(s);
}

// --- msgNppWrite -------------------------------------------------------------------

// The 12 bytes of fields, then at least one data byte: anything shorter
// reaches no plugin call.
class StreamWrite : public hostSessionTest {};

TEST_F(StreamWrite, PayloadLength)
{
    // Instance, stream and length each have their own answer. With a known instance, 11 bytes give
    // 0, because the fields are incomplete, and 12 bytes give -1, because the fields are there but
    // no data is. With an unknown instance the answer is -1 even at 11 bytes, so the instance is
    // checked before the length.
    struct {
        const char* name;
        uint16_t instanceId;
        uint16_t streamId;
        size_t length;
        int32_t reply;
    } cases[] = {
        {"13 bytes", kInstance, kStream, 13, 1},  {"12 bytes", kInstance, kStream, 12, -1},
        {"11 bytes", kInstance, kStream, 11, 0},  {"unknown stream", kInstance, 2, 13, -1},
        {"unknown instance", 9, kStream, 13, -1}, {"unknown instance, 11 bytes", 9, kStream, 11, -1},
        {"empty", kInstance, kStream, 0, -1},
    };
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    openStream(b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One data byte after the 12 bytes of fields makes 13, and shortening the payload cuts
        // from the end. The 12-byte message therefore still claims a count of 1 with no data
        // behind it.
        wireMessage m = buildNppWrite({c.instanceId, c.streamId, 0, {'Z'}, 1});
        m.payload.resize(c.length);
        const size_t before = s.log().count("NPP_Write");
        const byteVector reply = rawCall(b, m.type, m.payload);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(get32(reply), c.reply);
        const auto writes = s.log().events("NPP_Write");
        // In this table only a successful write has a positive reply, so the sign is enough to
        // tell whether the plugin must have been called.
        const bool called = c.reply > 0;
        ASSERT_EQ(writes.size(), before + (called ? 1 : 0));
        if (called) {
            EXPECT_EQ(writes.back().num("len"), 1) << writes.back().line;
            EXPECT_EQ(writes.back().text("data"), "Z") << writes.back().line;
        }
    }
    expectCleanQuit(s);
}

// The plugin is offered the bytes the count field names, but never more
// than the message holds.
TEST_F(StreamWrite, CountFieldAgainstTheDataPresent)
{
    // The number offered is the smaller of the count and the 10 bytes present: 1000 gives 10, and
    // 3 gives 3. The largest positive 32-bit count checks that adding it to a position does not
    // upset the limit.
    struct {
        const char* name;
        int32_t count;
        size_t offered;
    } cases[] = {
        {"count as present", 10, 10},
        {"count larger", 1000, 10},
        {"count far larger", 0x7FFFFFFF, 10},
        {"count smaller", 3, 3},
    };
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    openStream(b);
    const byteVector data = pattern(10, 7);
    // Starts above 65535, so an offset cut to 16 bits would show. It goes up by a fixed 1000 per
    // write, not by the bytes taken: the host passes the offset on as sent.
    int32_t offset = 70000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeData(b, {kInstance, kStream, offset, data, c.count}), static_cast<int32_t>(c.offered));
        const auto writes = s.log().events("NPP_Write");
        ASSERT_FALSE(writes.empty());
        const logRecord& got = writes.back();
        EXPECT_EQ(got.num("len"), static_cast<long long>(c.offered)) << got.line;
        EXPECT_EQ(got.num("offset"), offset) << got.line;
        // The hash covers only the bytes that should have been offered, so for a count of 3 it
        // must match the first three bytes of the data.
        EXPECT_EQ(got.num("fnv"), recordingLog::fnv1a(data.data(), c.offered)) << got.line;
        offset += 1000;
    }
    expectCleanQuit(s);
}

// A write far larger than one chunk reaches the plugin in one call, byte for
// byte, whatever carries it.
class StreamWriteTransfer : public transportTest {};
// Makes gtest run the suite's tests once for each transport; without it the TEST_P below would
// have no parameters to run with.
KELVO_ON_EVERY_TRANSPORT(StreamWriteTransfer);

TEST_P(StreamWriteTransfer, LargeWriteArrivesWhole)
{
    hostSession s(transport());
    ASSERT_TRUE(startWithInstance(s, kInstance));
    browserConnection& b = s.connection();
    openStream(b);
    // Big enough to need many chunks, yet below the 204800 that the answer to NPP_WriteReady is
    // limited to.
    const byteVector data = pattern(200000, 99);
    EXPECT_EQ(writeData(b, {kInstance, kStream, 0, data, std::nullopt}), 200000);
    const auto writes = s.log().events("NPP_Write");
    // Exactly one call: the host puts the message together before it hands over the data, and does
    // not pass on chunks as they arrive.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].num("len"), 200000);
    EXPECT_EQ(writes[0].num("fnv"), recordingLog::fnv1a(data.data(), data.size()));
    expectCleanQuit(s);
}

// Chunk headers that announce less than they bring make the host keep the
// payload in two pieces; the data of a write must lie in one of them.
TEST_F(StreamWrite, DataMustLieInOnePieceOfTheMessage)
{
    // The payload is 12 bytes of fields and 10 of data. A split at 16 leaves 4 data bytes in the
    // first piece and 6 in the second, which is refused with -1. A split at 12 puts all 10 in the
    // second piece, and the write succeeds even though its fields lie in the other one.
    struct {
        const char* name;
        size_t firstChunk; // payload bytes in the first chunk, of 22
        int32_t reply;
    } cases[] = {
        {"pieces split inside the data", 16, -1},
        {"pieces split where the data starts", 12, 10},
    };
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    openStream(b);
    const byteVector data = pattern(10, 3);
    // The chunks go straight to the host's descriptor, past the connection's own sending, so the
    // test has to choose the request ids itself and wait for the reply to the same id.
    int id = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const byteVector payload = buildNppWrite({kInstance, kStream, 0, data, std::nullopt}).payload;
        ASSERT_EQ(payload.size(), 22u);
        // Writes one chunk by hand: the four magic bytes, the request id, the payload bytes still
        // to come, the chunk's length, its type, then the data. The length counts the two bytes of
        // the type as well, hence the + 2: 16 payload bytes are announced as 18.
        auto chunk = [&](int type, size_t from, size_t to, uint32_t remaining) {
            byteVector out = {'K', 'E', 'L', 'V'};
            put16(out, static_cast<uint16_t>(id));
            put32(out, remaining);
            put16(out, static_cast<uint16_t>(to - from + 2));
            put16(out, static_cast<uint16_t>(type));
            out.insert(out.end(), payload.begin() + from, payload.begin() + to);
            return out;
        };
        // The first header promises a single byte more than it carries.
        byteVector wire = chunk(msgNppWrite, 0, c.firstChunk, 1);
        // The continuation repeats the request id, which ties it to the first chunk. It brings 6
        // or 10 bytes where the first header announced 1, and with 0 remaining it ends the
        // message.
        const byteVector second = chunk(msgContinuation, c.firstChunk, payload.size(), 0);
        wire.insert(wire.end(), second.begin(), second.end());
        // Both chunks go out in a single write: two headers of 14 bytes and 22 bytes of payload,
        // 50 in all.
        ASSERT_EQ(::write(b.toHostFd(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        byteVector reply;
        ASSERT_EQ(b.awaitReply(id, &reply), callStatus::ok);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(get32(reply), c.reply);
        ++id;
    }
    // Only the second row may have reached the plugin, so one call is expected in total, and its
    // hash shows that the data came through complete.
    const auto writes = s.log().events("NPP_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].num("fnv"), recordingLog::fnv1a(data.data(), data.size()));
    expectCleanQuit(s);
}

// --- msgNppUrlNotify -----------------------------------------------------------------

class StreamUrlNotify : public hostSessionTest {};

TEST_F(StreamUrlNotify, ReasonCodes)
{
    // The codes in the message are not the NPAPI numbers: 1 means a user break, which NPAPI
    // numbers 2, and 2 means a network error, which NPAPI numbers 1. Unknown codes such as 7 and
    // 0xFFFF also arrive as network errors.
    struct {
        uint16_t code;
        NPReason reason;
    } cases[] = {
        {0, NPRES_DONE},        {1, NPRES_USER_BREAK},       {2, NPRES_NETWORK_ERR},
        {7, NPRES_NETWORK_ERR}, {0xFFFF, NPRES_NETWORK_ERR},
    };
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Putting the code into the URL ties each logged call to its own row, so a record left
        // over from the row before cannot pass.
        const std::string url = "http://kelvo.test/" + std::to_string(c.code);
        EXPECT_TRUE(b.nppUrlNotify({kInstance, c.code, 0x4242, url}));
        expectNothingAnswered(b);
        const auto calls = s.log().events("NPP_URLNotify");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().text("url"), url) << calls.back().line;
        EXPECT_EQ(calls.back().num("reason"), c.reason) << calls.back().line;
        EXPECT_EQ(calls.back().num("notify"), 0) << "a value the host never issued";
    }
    EXPECT_EQ(s.log().count("NPP_URLNotify"), std::size(cases));
    expectCleanQuit(s);
}

TEST_F(StreamUrlNotify, NotServedWithoutInstanceOrUrl)
{
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    // The shortest request that is still complete: three fields of 2, 2 and 4 bytes, then an empty
    // URL. Cutting it to 8 bytes keeps the fields and drops even the URL's terminator.
    const byteVector full = buildNppUrlNotify({kInstance, 0, 0, ""}).payload;
    struct {
        const char* name;
        byteVector payload;
    } cases[] = {
        {"unknown instance", buildNppUrlNotify({9, 0, 0, "http://kelvo.test/"}).payload},
        {"8 payload bytes", byteVector(full.begin(), full.begin() + 8)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(b.sendRaw(msgNppUrlNotify, c.payload), transferOk);
        expectNothingAnswered(b);
    }
    EXPECT_EQ(s.log().count("NPP_URLNotify"), 0u);
    // An empty URL is served as long as its terminator is there, so the cut request above was
    // turned down for its length and not for having no URL text. It is sent last, because it adds
    // the one call that the count before it must not see.
    ASSERT_EQ(b.sendRaw(msgNppUrlNotify, full), transferOk);
    expectNothingAnswered(b);
    EXPECT_EQ(s.log().count("NPP_URLNotify"), 1u) << "the shortest full request";
    expectCleanQuit(s);
}

// --- msgNppDestroyStream ---------------------------------------------------------------

TEST(StreamDestroy, Answers)
{
    // Ending a stream that is not there counts as success, whether the instance or the stream is
    // unknown. Only a short message for a known instance is answered with an error, 1. An unknown
    // instance gives 0 even at 5 bytes, so here too the instance is checked before the length.
    struct {
        const char* name;
        uint16_t instanceId;
        uint16_t streamId;
        size_t length; // payload bytes sent, of 6
        uint16_t reason;
        const char* pluginError; // destroystream=error:N, or null
        uint16_t reply;
        bool pluginCalled;
    } cases[] = {
        {"unknown instance", 9, kStream, 6, 0, nullptr, 0, false},
        {"unknown instance, 5 bytes", 9, kStream, 5, 0, nullptr, 0, false},
        {"5 bytes", kInstance, kStream, 5, 0, nullptr, 1, false},
        {"unknown stream", kInstance, 2, 6, 0, nullptr, 0, false},
        {"reason 0", kInstance, kStream, 6, 0, nullptr, 0, true},
        {"reason 3", kInstance, kStream, 6, 3, nullptr, 0, true},
        {"reason 0x8001", kInstance, kStream, 6, 0x8001, nullptr, 0, true},
        {"reason 0xFFFF", kInstance, kStream, 6, 0xFFFF, nullptr, 0, true},
        {"the plugin's error", kInstance, kStream, 6, 2, "error:7", 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs the stream open at the start and may set its own plugin error, so
        // nothing can be shared between rows.
        hostSession s;
        std::vector<embedParameter> parameters;
        if (c.pluginError)
            parameters.push_back({std::string("destroystream"), std::string(c.pluginError)});
        ASSERT_TRUE(startWithInstance(s, kInstance, parameters));
        browserConnection& b = s.connection();
        openStream(b);
        wireMessage m = buildNppDestroyStream(c.instanceId, c.streamId, c.reason);
        m.payload.resize(c.length);
        const byteVector reply = rawCall(b, m.type, m.payload);
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(static_cast<uint16_t>(get16(reply)), c.reply);
        const auto calls = s.log().events("NPP_DestroyStream");
        ASSERT_EQ(calls.size(), c.pluginCalled ? 1u : 0u);
        if (c.pluginCalled) {
            // The reason goes through unchanged as a signed 16-bit number, with no translation
            // like that of the URL notification: 0x8001 arrives as -32767 and 0xFFFF as -1.
            EXPECT_EQ(calls[0].num("reason"), static_cast<int16_t>(c.reason)) << calls[0].line;
            EXPECT_EQ(calls[0].text("url"), "http://kelvo.test/data") << calls[0].line;
        }
        // The stream is there exactly when the plugin was not told of its end.
        EXPECT_EQ(writeData(b, {kInstance, kStream, 0, {'q'}, std::nullopt}), c.pluginCalled ? -1 : 1);
        expectCleanQuit(s);
    }
}

// --- msgNppStreamAsFile ------------------------------------------------------------------

class StreamAsFile : public hostSessionTest {};

TEST_F(StreamAsFile, OnlyAKnownStreamReachesThePlugin)
{
    const std::string file = "/tmp/kelvo cache/file.dat";
    // Two ids of 2 bytes each, then the file name and its terminator. The first 4 bytes alone
    // therefore hold both ids but no name, which is not the same as an empty name: that still has
    // its terminator and does reach the plugin.
    const byteVector full = buildNppStreamAsFile(kInstance, kStream, file).payload;
    struct {
        const char* name;
        byteVector payload;
        bool pluginCalled;
    } cases[] = {
        {"unknown stream", buildNppStreamAsFile(kInstance, 2, file).payload, false},
        {"unknown instance", buildNppStreamAsFile(9, kStream, file).payload, false},
        {"4 payload bytes", byteVector(full.begin(), full.begin() + 4), false},
        {"known stream", full, true},
        {"known stream, empty name", buildNppStreamAsFile(kInstance, kStream, "").payload, true},
    };
    ASSERT_TRUE(startWithInstance(kInstance));
    browserConnection& b = s.connection();
    openStream(b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing through the table, so each row compares against the count taken
        // just before its own message.
        const size_t before = s.log().count("NPP_StreamAsFile");
        ASSERT_EQ(b.sendRaw(msgNppStreamAsFile, c.payload), transferOk);
        expectNothingAnswered(b);
        const auto calls = s.log().events("NPP_StreamAsFile");
        ASSERT_EQ(calls.size(), before + (c.pluginCalled ? 1 : 0));
        if (c.pluginCalled) {
            // Takes the expected name from the payload itself by leaving out the 4 bytes of ids
            // and the terminator. For the empty name the two ends meet and the result is an empty
            // string.
            std::string name(c.payload.begin() + 4, c.payload.end() - 1);
            EXPECT_EQ(calls.back().text("fname"), name) << calls.back().line;
            EXPECT_EQ(calls.back().num("stream"), 1) << calls.back().line;
        }
    }
    expectCleanQuit(s);
}

// --- streams and their instance ----------------------------------------------------------

// An instance's streams end with it, without NPP_DestroyStream; a later
// instance with the same id does not inherit them.
TEST(StreamLifetime, StreamsGoWithTheirInstance)
{
    struct {
        const char* name;
        bool quit; // end by quitting, else by msgNppDestroy
    } cases[] = {{"msgNppDestroy", false}, {"msgQuit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostSession s;
        ASSERT_TRUE(startWithInstance(s, kInstance));
        browserConnection& b = s.connection();
        openStream(b, kInstance, 1);
        openStream(b, kInstance, 2);
        if (c.quit) {
            // Quitting comes before the counts at the end are read, so whatever the host does with
            // open streams while shutting down is already in the log.
            expectCleanQuit(s);
        } else {
            byteVector saved;
            ASSERT_EQ(b.nppDestroy(kInstance, &saved), callStatus::ok);
            uint16_t made = 1;
            nppNewRequest again;
            again.instanceId = kInstance;
            ASSERT_EQ(b.nppNew(again, &made), callStatus::ok);
            ASSERT_EQ(made, 0);
            // Uses the same instance and stream ids as before. If the streams had outlived the old
            // instance, the plugin would be called for these requests; instead they get the
            // answers for an unknown stream.
            for (uint16_t stream : {1, 2}) {
                EXPECT_EQ(writeData(b, {kInstance, stream, 0, {'x'}, std::nullopt}), -1);
                EXPECT_EQ(writeReady(b, kInstance, stream), 0);
            }
            expectCleanQuit(s);
        }
        recordingLog& log = s.log();
        // Quitting also destroys the instances that are still alive. That makes one call when the
        // session simply quits, and two in the other row: the instance destroyed by message and
        // its successor at the end.
        EXPECT_EQ(log.count("NPP_Destroy"), c.quit ? 1u : 2u);
        EXPECT_EQ(log.count("NPP_DestroyStream"), 0u);
        EXPECT_EQ(log.count("NPP_Write"), 0u);
        EXPECT_EQ(log.count("NPP_WriteReady"), 0u);
    }
}

} // namespace
